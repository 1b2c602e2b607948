#include "base/json_write.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace base {
namespace {

std::string f64(double v) {
  std::string s;
  EXPECT_TRUE(AppendFloat64(s, v));
  return s;
}

std::string f32(float v) {
  std::string s;
  EXPECT_TRUE(AppendFloat32(s, v));
  return s;
}

TEST(JsonWrite, Float64) {
  struct Case {
    double in;
    const char* want;
  };
  const Case kCases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {2.0, "2"},
      {-1.25, "-1.25"},
      {100, "100"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {3.2, "3.2"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},  // below the threshold
      {1e-7, "1e-7"},
      {1.2e-10, "1.2e-10"},
      {1e20, "100000000000000000000"},
      // Shortest digits padded with zeros, not the exact binary value
      // 123456789012345683968.
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e100, "1e+100"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-1e-300, "-1e-300"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(f64(c.in), c.want);
  }
}

TEST(JsonWrite, Float32UsesItsOwnWidth) {
  struct Case {
    float in;
    const char* want;
  };
  const Case kCases[] = {
      {0.1f, "0.1"},  // not 0.10000000149011612
      {0.70710677f, "0.70710677"},
      {-0.0f, "-0"},
      {2.0f, "2"},
      {16777216.0f, "16777216"},
      {3e10f, "30000000000"},            // exact value is 30000001024
      {1e20f, "100000000000000000000"},  // exact value is 100000002004087734272
      {1e21f, "1e+21"},
      {FLT_MAX, "3.4028235e+38"},
      {FLT_MIN, "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      // float32(1e-6) is the threshold itself and stays plain; the next
      // float below it switches to exponent form.
      {1e-6f, "0.000001"},
      {std::nextafter(1e-6f, 0.0f), "9.999999e-7"},
      {-2.5e-8f, "-2.5e-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(f32(c.in), c.want);
  }
}

TEST(JsonWrite, Float32RoundTripsThroughShortestForm) {
  // Every float written must read back to itself at float width.
  const float kValues[] = {0.1f, 1.0f / 3, 123.456f, 1e-5f, 7.0e-39f, 8388607.5f, 0.99999994f};
  for (float v : kValues) {
    const std::string s = f32(v);
    SCOPED_TRACE(s);
    EXPECT_EQ(std::strtof(s.c_str(), nullptr), v);
  }
}

TEST(JsonWrite, NonFiniteIsAnError) {
  struct Case {
    double in;
    const char* want;
  };
  const Case kCases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {HUGE_VAL, "json: unsupported value: +Inf"},
      {-HUGE_VAL, "json: unsupported value: -Inf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    std::string s = "x";
    EXPECT_FALSE(AppendFloat64(s, c.in));
    EXPECT_FALSE(AppendFloat32(s, static_cast<float>(c.in)));
    EXPECT_EQ(s, "x");

    JsonWriter w;
    w.BeginObject();
    w.Key("v");
    w.Float64(c.in);
    w.EndObject();
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.error().text(), c.want);

    JsonWriter a;
    const std::vector<float> vec = {1.0f, static_cast<float>(c.in), 2.0f};
    a.Float32Array(vec);
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(a.error().text(), c.want);
  }
}

TEST(JsonWrite, Strings) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case kCases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x1f\x0b", R"("\u0001\u001f\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is not special
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD passes through
      // Invalid UTF-8: each byte that does not start a valid sequence is
      // replaced on its own, as Go's DecodeRune reports width 1.
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},        // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x99", R"("\ufffd\ufffd\ufffd")"},        // truncated emoji
      {"x\x80y", R"("x\ufffdy")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    std::string s;
    AppendString(s, c.in);
    EXPECT_EQ(s, c.want);
    EXPECT_EQ(JsonStringBytes(c.in), s.size());
  }
}

// The count a writer asks for before it writes a string must be what the
// string takes, whatever bytes it holds.
TEST(JsonWrite, StringBytesCountsEveryEscape) {
  std::mt19937 rng(5);
  // Bytes weighted toward the ones that change size: escapes, the HTML
  // three, lead and continuation bytes, the E2 80 A8 line separator.
  const std::string kAlphabet = std::string("a<>&\"\\\n\x01\x7f\xe2\x80\xa8\xa9\xc3\xa9\xf0\x9f\xff", 18) + '\0';
  for (int i = 0; i < 20000; ++i) {
    std::string in;
    const size_t n = rng() % 24;
    for (size_t k = 0; k < n; ++k) in += kAlphabet[rng() % kAlphabet.size()];
    std::string out;
    AppendString(out, in);
    ASSERT_EQ(JsonStringBytes(in), out.size()) << out;
  }
}

// The longest texts the two widths can take, and a sweep over every
// exponent and many mantissas of each, all within the bounds a writer
// reserves by.
TEST(JsonWrite, FloatTextBounds) {
  EXPECT_EQ(f32(-9.9999995e20f), "-999999950000000000000");
  EXPECT_EQ(f32(-9.9999995e20f).size(), kMaxFloat32Text);
  EXPECT_EQ(f64(-1.2345678901234567e-6), "-0.0000012345678901234567");
  EXPECT_EQ(f64(-1.2345678901234567e-6).size(), kMaxFloat64Text);
  size_t longest32 = 0;
  for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 4093) {
    float v;
    const auto b = static_cast<uint32_t>(bits) | 0x80000000u;  // negative: one byte more
    std::memcpy(&v, &b, sizeof v);
    if (!std::isfinite(v)) continue;
    longest32 = std::max(longest32, f32(v).size());
  }
  EXPECT_EQ(longest32, kMaxFloat32Text);
  std::mt19937_64 rng(3);
  size_t longest64 = 0;
  for (int i = 0; i < 400000; ++i) {
    // Every exponent, mantissas with all 17 digits.
    const uint64_t b = (uint64_t{1} << 63) | (static_cast<uint64_t>(i % 2047) << 52) | (rng() >> 12);
    double v;
    std::memcpy(&v, &b, sizeof v);
    if (!std::isfinite(v)) continue;
    longest64 = std::max(longest64, f64(v).size());
  }
  EXPECT_LE(longest64, kMaxFloat64Text);
}

TEST(JsonWrite, Structures) {
  JsonWriter w;
  w.BeginObject();
  w.Key("dim");
  w.Int(192);
  w.Key("empty");
  w.Float32Array({});
  w.Key("list");
  w.BeginArray();
  w.BeginObject();
  w.Key("name");
  w.String("x<y");
  w.Key("cosine");
  w.Float64(1);
  w.EndObject();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.Bool(true);
  w.Bool(false);
  w.EndArray();
  w.Key("min");
  w.Int(INT64_MIN);
  w.Key("max");
  w.Uint(UINT64_MAX);
  w.Key("vec");
  const float vec[] = {0.5f, -0.25f, 1e-7f};
  w.Float32Array(vec);
  w.Key("f64");
  const double dv[] = {0.1, 2};
  w.Float64Array(dv);
  w.EndObject();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.str(),
            R"({"dim":192,"empty":[],"list":[{"name":"x\u003cy","cosine":1},{},[],null,true,false],)"
            R"("min":-9223372036854775808,"max":18446744073709551615,"vec":[0.5,-0.25,1e-7],"f64":[0.1,2]})");
}

TEST(JsonWrite, TakeAndClearStartAFreshDocument) {
  JsonWriter w;
  w.BeginArray();
  w.Int(1);
  w.EndArray();
  EXPECT_EQ(w.Take(), "[1]");
  w.Float64(std::nan(""));
  EXPECT_FALSE(w.ok());
  w.Clear();
  EXPECT_TRUE(w.ok());
  w.String("a");
  EXPECT_EQ(w.str(), R"("a")");
}

// A document with every kind of value, names to escape and vectors.
void writeSample(JsonWriter& w, int rounds) {
  const std::vector<float> vec = {0.5f, -1.2345678e-7f, 1e20f, -0.333333343f, 7.0e-39f};
  w.BeginArray();
  for (int i = 0; i < rounds; ++i) {
    w.BeginObject();
    w.Key("name");
    w.String(std::string(static_cast<size_t>(i % 7), '<') + "x\xe2\x80\xa8" + std::to_string(i));
    w.Key("n");
    w.Int(-i);
    w.Key("u");
    w.Uint(static_cast<uint64_t>(i) * 1000003);
    w.Key("cosine");
    w.Float64(-1.0 / (i + 3));
    w.Key("f");
    w.Float32(static_cast<float>(i) / 7);
    w.Key("v");
    w.Float32Array(vec);
    w.Key("raw");
    w.Raw("[1,2]");
    w.Key("null");
    w.Null();
    w.Key("b");
    w.Bool(i % 2 == 0);
    w.EndObject();
  }
  w.EndArray();
  w.LineFeed();
}

// With a growth check the text is the same, and every buffer it took was
// asked for first.
TEST(JsonWrite, GrowthIsAskedForFirst) {
  JsonWriter plain;
  writeSample(plain, 500);
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain.str().back(), '\n');

  JsonWriter counted;
  int64_t asked = 0, largest = 0;
  counted.SetGrowthCheck([&](int64_t bytes) {
    asked += bytes;
    largest = std::max(largest, bytes);
    return true;
  });
  writeSample(counted, 500);
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(counted.str(), plain.str());
  EXPECT_LE(static_cast<int64_t>(counted.str().capacity()), largest);
  // Doubling: all the buffers together are at most twice the last.
  EXPECT_LE(asked, 2 * largest);

  // Room reserved up front for the whole text: nothing more is asked.
  JsonWriter reserved;
  int asks = 0;
  reserved.SetGrowthCheck([&](int64_t) { return ++asks, true; });
  reserved.Reserve(plain.str().size());
  writeSample(reserved, 500);
  EXPECT_EQ(reserved.str(), plain.str());
  EXPECT_EQ(asks, 1);
}

// Refused, a writer stops where it is and never holds more than it was
// allowed, whatever it is asked to write next.
TEST(JsonWrite, RefusedGrowthStopsTheWriter) {
  struct Case {
    const char* name;
    int64_t limit;
  };
  const Case kCases[] = {{"nothing", 0}, {"a little", 100}, {"some", 5000}, {"most", 60000}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    JsonWriter w;
    w.SetGrowthCheck([&](int64_t bytes) { return bytes <= c.limit; });
    writeSample(w, 500);
    EXPECT_FALSE(w.ok());
    EXPECT_TRUE(w.error().Is(ErrNoRoom()));
    EXPECT_LE(static_cast<int64_t>(w.str().capacity()), std::max<int64_t>(c.limit, 15));
    const size_t held = w.str().size();
    w.String(std::string(100000, '<'));
    w.Float32Array(std::vector<float>(1000, 1.0f));
    w.Reserve(1 << 20);
    EXPECT_EQ(w.str().size(), held);
    // Clear forgets the refusal; the check stays.
    w.Clear();
    EXPECT_TRUE(w.ok());
    w.String(std::string(100000, 'x'));
    EXPECT_TRUE(w.error().Is(ErrNoRoom()));
  }
  // A vector near the end of the room asks for what it writes, not for
  // its worst case.
  JsonWriter w;
  const std::vector<float> ones(100, 1.0f);
  w.SetGrowthCheck([](int64_t bytes) { return bytes <= 201; });
  w.Reserve(201);
  w.Float32Array(ones);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.str().size(), 201u);
}

TEST(JsonWrite, EmbeddingObject) {
  std::vector<float> vec(192);
  for (size_t i = 0; i < vec.size(); ++i) vec[i] = static_cast<float>(i) / 256.0f - 0.375f;
  JsonWriter w;
  w.BeginObject();
  w.Key("dim");
  w.Int(192);
  w.Key("embedding");
  w.Float32Array(vec);
  w.Key("model");
  w.String("speaker-eres2net");
  w.Key("seconds");
  w.Float64(3.2);
  w.EndObject();
  ASSERT_TRUE(w.ok());
  const std::string& s = w.str();
  EXPECT_EQ(s.rfind(R"({"dim":192,"embedding":[-0.375,-0.37109375,)", 0), 0u);
  EXPECT_NE(s.find(R"(,0.37109375],"model":"speaker-eres2net","seconds":3.2})"), std::string::npos);
}

}  // namespace
}  // namespace base
