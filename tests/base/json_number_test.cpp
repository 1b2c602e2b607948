// JSON number text: the grammar and the float32 conversion.
#include "base/json_number.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace base {
namespace {

TEST(JsonNumber, Float32RoundsOnceFromDecimalText) {
  struct Case {
    const char* text;
    float want;
  };
  const Case kCases[] = {
      {"0.1", 0.1f},
      {"-0.5", -0.5f},
      {"0.70710677", 0.70710677f},
      {"1E2", 100.0f},
      {"1e+2", 100.0f},
      {"12345678", 12345678.0f},
      // 1 + 2^-24 + 1e-29: just above the midpoint between 1 and the next
      // float. Going through double first lands exactly on the midpoint and
      // then rounds down to 1; one rounding gives the upper neighbour.
      {"1.00000005960464477539062500001", 1.00000012f},
      {"1.000000059604644775390625", 1.0f},  // the midpoint itself: to even
      {"3.4028235e38", FLT_MAX},
      {"340282356779733661637539395458142568447", FLT_MAX},
      {"1e-45", std::numeric_limits<float>::denorm_min()},
      {"7.0064923216240862e-46", std::numeric_limits<float>::denorm_min()},
      {"7e-46", 0.0f},
      {"1e-50", 0.0f},
      {"1e-99999999999999999999", 0.0f},
      {"0.00000000000000000000000000000000000000000000000000001", 0.0f},
      {"0e99999", 0.0f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<float> got = ParseFloat32Number(c.text);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(JsonNumber, Float32Failures) {
  const char* kBad[] = {"3.4028236e38", "340282356779733661637539395458142568448", "-1e39",
                        "1e99999999999999999999", "1000000000000000000000000000000000000000",
                        "", "-", "01", "1.", ".1", "+1", "1e", "1e+", "0x10", "inf", "nan",
                        "1 ", "1,", "--1", "1.5.5"};
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseFloat32Number(text).ok());
  }
  EXPECT_EQ(ParseFloat32Number("1e39").error().text(), "json: cannot unmarshal number 1e39 into float32");
}

// Numbers up to kMaxJsonNumberBytes long read as ever; a longer one is
// refused by the scanner without reading it through, and shown only in
// part by the messages that name it.
TEST(JsonNumber, LongNumbers) {
  const size_t kMax = kMaxJsonNumberBytes;
  const std::string third_at_limit = "0." + std::string(kMax - 2, '3');
  const std::string third_over = third_at_limit + "3";
  const std::string exponent_at_limit = "1e-" + std::string(kMax - 4, '0') + "5";
  const std::string huge_at_limit = "1" + std::string(kMax - 1, '0');
  struct Case {
    const char* name;
    std::string text;
    bool scanned;
    float want;
  };
  const Case kCases[] = {
      {"a third, at the limit", third_at_limit, true, 1.0f / 3},
      {"a third, one byte over", third_over, false, 0},
      {"long exponent, at the limit", exponent_at_limit, true, 1e-5f},
      {"long exponent, over", exponent_at_limit + "0", false, 0},
      {"beyond the float range, at the limit", huge_at_limit, false, 0},
      {"6 MB of digits", "1" + std::string(6'000'000, '2'), false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* after : {"", "]", ","}) {
      const std::string text = c.text + after;
      float f = 42;
      const char* end = ScanJsonFloat32(text.data(), text.data() + text.size(), &f);
      if (!c.scanned) {
        EXPECT_EQ(end, nullptr);
        continue;
      }
      EXPECT_EQ(end, text.data() + c.text.size());
      EXPECT_EQ(f, c.want);
    }
  }
  EXPECT_EQ(ParseFloat32Number(huge_at_limit).error().text(),
            "json: cannot unmarshal number 1" + std::string(255, '0') + "... (4096 bytes) into float32");
  EXPECT_EQ(NumberTooLongError(third_over).text(),
            "json: number longer than 4096 bytes: 0." + std::string(254, '3') + "... (4097 bytes)");
}

// The number grammar used when skipping values and the one behind the
// conversion must draw the same line.
TEST(JsonNumber, GrammarAgreesWithConversion) {
  const char* kTexts[] = {"0", "-0", "1", "-1.5", "1e5", "1E+5", "1e-5", "0.0", "10", "1e39", "1e-400",
                          "", "-", "01", "-01", "00", "1.", ".1", "+1", "1e", "1e+", "0x10", "inf", "nan",
                          "1 ", " 1", "1,", "--1", "1.5.5", "1e5x", "-e1", "0.e1", "1.0e"};
  for (const char* t : kTexts) {
    SCOPED_TRACE(t);
    float f;
    EXPECT_EQ(IsJsonNumber(t), ParseJsonFloat32(t, f) != Float32Status::kSyntax);
  }
}

TEST(JsonNumber, NarrowNearestDoubleDeclinesWhatTheDoubleCannotDecide) {
  const double halfway = (1.0 + static_cast<double>(std::nextafter(1.0f, 2.0f))) / 2;
  const struct {
    double d;
    bool decided;
  } kCases[] = {
      {0.1, true},
      {-0.7071067811865476, true},
      {1.0, true},
      {static_cast<double>(FLT_MAX), true},
      {static_cast<double>(FLT_MIN), true},
      {halfway, false},
      {-halfway, false},
      {std::nextafter(halfway, 2.0), true},
      {0.0, false},
      {-0.0, false},
      {static_cast<double>(FLT_MIN) / 2, false},  // subnormal as a float
      {std::nextafter(static_cast<double>(FLT_MAX), 1e300), false},
      {std::numeric_limits<double>::infinity(), false},
      {std::numeric_limits<double>::quiet_NaN(), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.d);
    float f = 42;
    EXPECT_EQ(NarrowNearestDouble(c.d, f), c.decided);
    if (c.decided) {
      EXPECT_EQ(f, static_cast<float>(c.d));
    }
  }
}

// The scanner must read exactly the number ParseJsonFloat32 reads alone,
// to the same bits, and stop at the first byte that cannot continue it.
TEST(JsonNumber, ScanReadsWhatParseReads) {
  const auto check = [](const std::string& number, const char* after) {
    SCOPED_TRACE(number + after);
    const std::string text = number + after;
    float scanned = 42, parsed = 42;
    const char* end = ScanJsonFloat32(text.data(), text.data() + text.size(), &scanned);
    if (ParseJsonFloat32(number, parsed) != Float32Status::kOk) {
      EXPECT_EQ(end, nullptr);
      return;
    }
    ASSERT_EQ(end, text.data() + number.size());
    uint32_t a, b;
    std::memcpy(&a, &scanned, 4);
    std::memcpy(&b, &parsed, 4);
    EXPECT_EQ(a, b) << scanned << " vs " << parsed;
  };
  const char* kNumbers[] = {
      "0", "-0", "0.0", "-0.000", "0e99999", "7", "-12", "0.17386457", "-0.063527554", "0.0066127228",
      "123456789.123456789", "1234567890123456789", "12345678901234567890", "0.00000000000000000001234",
      "9007199254740993", "1e22", "1e23", "1e-22", "1e-23", "4.5e-10", "-2.5E+3",
      // Halfway between two floats: a double reading is exact there and
      // must not decide; ties go to even.
      "16777217", "16777219", "1.6777217e7", "167772170e-1", "-16777217",
      "1.00000005960464477539062500001", "1.000000059604644775390625",
      "3.4028235e38", "3.4028236e38", "1e39", "-1e39", "1e-45", "7e-46", "1e-400", "1e400",
  };
  for (const char* n : kNumbers) {
    for (const char* after : {"", ",", "]", " ", "x", "-"}) check(n, after);
  }
  // Not numbers at all, or a number that stops before a byte that cannot
  // continue it (then the caller sees that byte).
  const struct {
    const char* text;
    int length;  // -1: no number
  } kPrefixes[] = {{"", -1}, {"-", -1}, {"-a", -1}, {"+1", -1}, {".5", -1}, {"1.", -1}, {"1.e5", -1},
                   {"1e", -1}, {"1e+", -1}, {"-.5", -1}, {"01", 1}, {"0x10", 1}, {"1.5.5", 3}, {"2e5e5", 3},
                   {"12345678.123456789x", 18}};
  for (const auto& c : kPrefixes) {
    SCOPED_TRACE(c.text);
    float f;
    const char* end = ScanJsonFloat32(c.text, c.text + std::strlen(c.text), &f);
    if (c.length < 0) EXPECT_EQ(end, nullptr);
    else EXPECT_EQ(end, c.text + c.length);
  }
  // Random numbers of every shape: digits before and after the point,
  // leading zeros, exponents around the exact-double range and beyond.
  std::mt19937_64 rng(7);
  const auto digits = [&](int n, bool lead) {
    std::string d;
    for (int i = 0; i < n; ++i) d += static_cast<char>('0' + (i == 0 && lead ? 1 + rng() % 9 : rng() % 10));
    return d;
  };
  for (int i = 0; i < 200000; ++i) {
    std::string n = rng() % 2 ? "-" : "";
    const int whole = static_cast<int>(rng() % 4 == 0 ? rng() % 22 : 0);
    n += whole == 0 ? "0" : digits(whole, true);
    if (rng() % 8 != 0) n += "." + std::string(rng() % 4 == 0 ? rng() % 6 : 0, '0') + digits(1 + rng() % 20, false);
    if (rng() % 3 == 0) n += (rng() % 2 ? "e" : "E") + std::string(rng() % 2 ? "-" : "") + std::to_string(rng() % 50);
    check(n, ",");
  }
}

}  // namespace
}  // namespace base
