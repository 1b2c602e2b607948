#include "base/json_write.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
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
  }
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
