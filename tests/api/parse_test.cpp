// The small parsers of the API: media types, audio decoding, query numbers
// and values, request paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "api/media.h"
#include "api/qf.h"
#include "api/server.h"
#include "speaker/wav.h"

namespace api {
namespace {

TEST(MediaType, RFC2045) {
  struct Case {
    const char* header;
    const char* want;
  };
  const Case kCases[] = {
      {"audio/wav", "audio/wav"},
      {"  Audio/WAV ; charset=utf-8", "audio/wav"},
      {"application/octet-stream;", "application/octet-stream"},
      {"audio/l16; rate=16000; channels=1", "audio/l16"},
      {"audio", "audio"},                              // a lone token is a media type
      {"audio/wav; rate=1; rate=1", "audio/wav"},      // repeated with the same value
      {"audio/wav; rate=1; RATE=2", ""},               // repeated with another value
      {"audio/wav; rate=\"1\"; rate=1", "audio/wav"},  // quoting does not change the value
      {"audio/wav; garbage; rate=1; rate=2", "audio/wav"},  // the list stops at the fault
      {"audio/wav; rate=\"unclosed", "audio/wav"},
      {"audio/wav; =1", "audio/wav"},
      {"", ""},
      {"   ", ""},
      {"audio/", ""},
      {"/wav", ""},
      {"audio/wav/x", ""},
      {"audio wav", ""},
      {"audio/w@v", ""},
      {"audio/wav\x01", ""},
      {"aud\xc3\xa9o/wav", ""},
      {"\xc2\xa0" "audio/wav\xe3\x80\x80", "audio/wav"},  // Unicode spaces are trimmed
      {"\u2028audio/wav;\u0085rate=1;\u3000rate=2", ""},    // also between parameters
      {"\u1680audio/wav\u202f;\u205frate=1\u2000", "audio/wav"},
      {"\u200baudio/wav", ""},                               // zero width space is not white space
      {"aud\u0130o/wav", "audio/wav"},                      // capital I with dot lowers to i
      {"\u212aind", "kind"},                                // Kelvin sign lowers to k
      {"aud\u0131o/wav", ""},                               // dotless i lowers to itself
      {"\u017ftream", ""},                                  // so does long s
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(MediaType(c.header), c.want);
  }
}

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(DecodeAudio, MediaTypesAndBodies) {
  const std::string raw("\x00\x40\x00\xc0\x01", 5);  // 0.5, -0.5, and an odd byte
  const std::string riff = "RIFF....WAVE";             // starts like a WAV file, is not one
  struct Case {
    const char* content_type;
    std::string body;
    std::vector<float> want;  // when error is empty
    std::string error;
  };
  const Case kCases[] = {
      {"application/octet-stream", raw, {0.5f, -0.5f}, ""},
      {"audio/pcm", raw, {0.5f, -0.5f}, ""},
      {"audio/L16; rate=8000; channels=2", raw, {0.5f, -0.5f}, ""},
      {"audio/l16", "ab", {static_cast<float>(0x6261) / 32768.0f}, ""},
      {"audio/l16", "a", {}, "unsupported audio format: empty body"},
      {"application/octet-stream", "", {}, "unsupported audio format: empty body"},
      {"", raw, {}, "unsupported audio format: set Content-Type to audio/wav or application/octet-stream (raw s16le mono 16 kHz)"},
      {"", "RIF", {}, "unsupported audio format: set Content-Type to audio/wav or application/octet-stream (raw s16le mono 16 kHz)"},
      {"not a type", raw, {}, "unsupported audio format: set Content-Type to audio/wav or application/octet-stream (raw s16le mono 16 kHz)"},
      {"text/plain", raw, {}, "unsupported audio format: Content-Type \"text/plain\"; want audio/wav or application/octet-stream"},
      {"AUDIO/MPEG; x=1", raw, {}, "unsupported audio format: Content-Type \"audio/mpeg\"; want audio/wav or application/octet-stream"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.content_type) + " / " + std::to_string(c.body.size()) + " bytes");
    base::Result<std::vector<float>> r = decodeAudio(c.content_type, bytes(c.body));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_TRUE(r.error().Is(speaker::ErrUnsupportedAudio()));
    }
  }
  // Every WAV type, and a RIFF body without one, go to the WAV reader, whose
  // rejections pass through.
  for (const char* type : {"audio/wav", "audio/wave", "audio/x-wav", "audio/vnd.wave", ""}) {
    SCOPED_TRACE(type);
    base::Result<std::vector<float>> r = decodeAudio(type, bytes(riff));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(speaker::ErrUnsupportedAudio()));
    EXPECT_EQ(r.error().text(), speaker::ReadWAV(bytes(riff)).error().text());
  }
}

TEST(Qf, Numbers) {
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double want;
  };
  const Case kCases[] = {
      {"", 3},       {"2.5", 2.5},   {"abc", 3},      {"1e400", 3},   {"-1e400", 3},  {" 2", 3},
      {"2 ", 3},     {"-1", -1},     {"+1.5", 1.5},   {"1e-400", 0},  {".5", 0.5},    {"5.", 5},
      {"1E3", 1000}, {"inf", kInf},  {"-Infinity", -kInf}, {"+-1", 3}, {"--1", 3},    {"+", 3},
      {"-", 3},      {"0x10", 3},    {"2,5", 3},
      // Go's spellings of the special values and nothing more: an unsigned
      // "nan" only, no C-style "nan(...)", no prefixes of "infinity".
      {"-nan", 3},   {"+nan", 3},    {"-NaN", 3},     {"nan(1)", 3},  {"nanx", 3},    {"infin", 3},
      {"+Inf", kInf}, {"INFINITY", kInf}, {"-inf", -kInf}, {"inf ", 3},
      // Hexadecimal with its p exponent, and underscores between digits
      // (or after a base prefix), as Go's strconv.ParseFloat reads them.
      {"0x1p4", 16}, {"0x_1p-2", 0.25}, {"-0X1.8P1", -3}, {"0x1p", 3}, {"1_000", 1000}, {"1e1_0", 1e10},
      {"1__0", 3},   {"_1", 3},      {"1_", 3},       {"1_.5", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qf(c.text, 3), c.want);
  }
  for (const char* nan : {"nan", "NaN", "nAN"}) EXPECT_TRUE(std::isnan(qf(nan, 3))) << nan;
  EXPECT_EQ(qf("4.9e-324", 3), 4.9e-324);  // the smallest subnormal is a number
}

TEST(Query, ValuesAndPaths) {
  struct Case {
    const char* query;
    const char* name;
    const char* want;  // nullptr: absent
  };
  const Case kCases[] = {
      {"window=3", "window", "3"},
      {"hop=1&window=2&window=9", "window", "2"},  // the first value counts
      {"window", "window", ""},
      {"window=", "window", ""},
      {"w%69ndow=a+b%20c", "window", "a b c"},
      {"window=%zz&window=4", "window", "4"},      // a bad escape skips the pair
      {"window=1;x=2&window=5", "window", "5"},    // so does a semicolon
      {"Window=1", "window", nullptr},             // names are case-sensitive
      {"", "window", nullptr},
      {"&&window=7&", "window", "7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    const std::optional<std::string> v = QueryValue(c.query, c.name);
    if (c.want == nullptr) {
      EXPECT_FALSE(v.has_value());
    } else {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, c.want);
    }
  }

  const std::pair<const char*, const char*> kClean[] = {
      {"", "/"},          {"/", "/"},           {"a", "/a"},           {"//a//b", "/a/b"},
      {"/a/./b/", "/a/b/"}, {"/a/../../b", "/b"}, {"/v1/embed", "/v1/embed"}, {"/x/..", "/"},
  };
  for (const auto& [in, want] : kClean) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanRequestPath(in), want);
  }
  EXPECT_EQ(UnescapePath("/a%20b+c%2F"), "/a b+c/");
  EXPECT_FALSE(UnescapePath("/a%2").has_value());
  EXPECT_FALSE(UnescapePath("/a%g0").has_value());
}

}  // namespace
}  // namespace api
