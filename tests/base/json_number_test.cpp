// JSON number text: the grammar and the float32 conversion.
#include "base/json_number.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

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

}  // namespace
}  // namespace base
