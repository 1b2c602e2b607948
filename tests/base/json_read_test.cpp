/*
 * Exercises the JSON readers. ParseVectorDocument accepts a bare number array or an object with an
 * embedding member and gives nullopt for anything else. The tests cover its nesting limit and very
 * deep input, and check that its element conversion matches ParseFloat32Number bit for bit,
 * including near halfway points. Key matching is checked through MatchJsonKey. The lower-level
 * JsonDocument, JsonObject and ReadJsonRecord pieces are driven through a small manifest reader:
 * open, inspect the root type, consume the root, then call Finish so that trailing bytes are
 * refused.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json_number.h"

namespace base {
namespace {

using Vec = std::vector<float>;

// Each case pairs a whole document with the expected vector, or with nullopt for a refusal.
// Member-name, duplicate, null, nesting, escape and trailing-byte rules are all reached through
// this one entry point.
TEST(JsonRead, VectorDocuments) {
  struct Case {
    std::string text;
    std::optional<Vec> want;
  };
  // Five hundred levels of arrays inside the root object stay well under the nesting limit, so
  // this ignored member must still be skipped and the embedding read.
  const std::string deep_ok = "{\"x\":" + std::string(500, '[') + std::string(500, ']') + ",\"embedding\":[3]}";
  const Case kCases[] = {
      // The two accepted forms.
      {"[0.6,0.8]", Vec{0.6f, 0.8f}},
      {R"({"dim":2,"embedding":[0.6,0.8],"model":"m","seconds":3.2})", Vec{0.6f, 0.8f}},
      {"[]", Vec{}},
      {R"({"embedding":[]})", Vec{}},
      {" \n\t[1]\r\n ", Vec{1}},
      {"[null,1]", Vec{0, 1}},
      {R"({"embedding":[1,null]})", Vec{1, 0}},
      {"[-0,1e-50,-1e-50]", Vec{-0.0f, 0, -0.0f}},
      // Member names: exact first, else case-insensitive; later wins.
      {R"({"EMBEDDING":[1]})", Vec{1}},
      {R"({"embeddinG":[1]})", Vec{1}},
      {R"({"embed\u0064ing":[5]})", Vec{5}},
      {R"({"Embedding":[1],"embedding":[2]})", Vec{2}},
      {R"({"embedding":[2],"Embedding":[1]})", Vec{1}},
      {R"({"embedding":null,"embedding":[1]})", Vec{1}},
      {R"({"embedding":[1],"embedding":null})", std::nullopt},
      {R"({"embeddings":[1]})", std::nullopt},
      // Other members are ignored but must be valid JSON.
      {R"({"x":[[[{"y":[1,2,{"z":"w"}]}]]],"embedding":[3]})", Vec{3}},
      {deep_ok, Vec{3}},
      {R"({"big":1e999,"embedding":[3]})", Vec{3}},
      {R"({"s":"\ud800 \u00e9 \/","embedding":[3]})", Vec{3}},
      {"{\"s\":\"caf\xff\",\"embedding\":[3]}", Vec{3}},
      {R"({"x":[[[}]]],"embedding":[3]})", std::nullopt},
      {R"({"x":tru,"embedding":[3]})", std::nullopt},
      {R"({"x":01,"embedding":[3]})", std::nullopt},
      {R"({"x":"\x","embedding":[3]})", std::nullopt},
      {R"({"x":"\u12","embedding":[3]})", std::nullopt},
      {"{\"x\":\"a\x01\",\"embedding\":[3]}", std::nullopt},
      {R"({"x" 1,"embedding":[3]})", std::nullopt},
      {R"({"embedding":[3],})", std::nullopt},
      {R"({"x":"y":[1],"embedding":[3]})", std::nullopt},
      {R"({"x":"x":[[{],[[{"y":"z"}]],"E"}]],"embedding":[3]})", std::nullopt},
      {R"({"x":["a":{"b"}],"embedding":[3]})", std::nullopt},
      // Not vectors.
      {"null", std::nullopt},
      {"\xEF\xBB\xBF[3]", std::nullopt},  // a byte order mark is not JSON
      {"{}", std::nullopt},
      {R"({"embedding":null})", std::nullopt},
      {R"({"embedding":{}})", std::nullopt},
      {R"({"embedding":"x"})", std::nullopt},
      {R"({"embedding":1})", std::nullopt},
      {R"({"embedding":["x"]})", std::nullopt},
      {R"({"embedding":[true]})", std::nullopt},
      {R"({"embedding":[[1]]})", std::nullopt},
      {R"({"embedding":[{}]})", std::nullopt},
      {R"({"embedding":[1e39]})", std::nullopt},
      {"[-1e39]", std::nullopt},
      {"[3.4028236e38]", std::nullopt},
      {R"(["1"])", std::nullopt},
      {"[1,]", std::nullopt},
      {"[,1]", std::nullopt},
      {"[1 2]", std::nullopt},
      {"[01]", std::nullopt},
      {"[1.]", std::nullopt},
      {"[.5]", std::nullopt},
      {"[+1]", std::nullopt},
      {"[1e]", std::nullopt},
      {"[-]", std::nullopt},
      {"[NaN]", std::nullopt},
      {"[Infinity]", std::nullopt},
      {"[nul]", std::nullopt},
      {"1", std::nullopt},
      {R"("[1]")", std::nullopt},
      {"true", std::nullopt},
      // Exactly one value.
      {R"({"embedding":[1]} x)", std::nullopt},
      {"[1] [2]", std::nullopt},
      {"[1][2]", std::nullopt},
      {"[1]]", std::nullopt},
      {"[1]}", std::nullopt},
      {"{\"embedding\":[1]}}", std::nullopt},
      {"[1", std::nullopt},
      {R"({"embedding":[1])", std::nullopt},
      // Not JSON at all.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\xff\xfe[1]", std::nullopt},
      {"[1]\xff", std::nullopt},
      {std::string("[1]\0", 4), std::nullopt},
      {"hello", std::nullopt},
      {"RIFF\x24\x00\x00\x00WAVEfmt ", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    // ParseVectorDocument reports no error text, only nullopt, so the cases can compare only
    // presence and contents.
    const std::optional<Vec> got = ParseVectorDocument(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    ASSERT_EQ(got->size(), c.want->size());
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i], (*c.want)[i]) << "element " << i;
      // Equality treats -0 and 0 as the same; signbit tells them apart, so the -0 and -1e-50 cases
      // prove the sign survives underflow to zero.
      EXPECT_EQ(std::signbit((*got)[i]), std::signbit((*c.want)[i])) << "element " << i;
    }
  }
}

TEST(JsonRead, NestingLimitCountsFromTheTop) {
  // Go's decoder takes 10000 levels, the root object being the first, and
  // refuses 10001.
  const auto doc = [](size_t inner) {
    // The root object is one level and each bracket adds one, so inner brackets make inner+1
    // levels. With kMaxJsonDepth-1 the document sits exactly at the limit; with kMaxJsonDepth it
    // goes one past.
    return "{\"x\":" + std::string(inner, '[') + std::string(inner, ']') + ",\"embedding\":[3]}";
  };
  EXPECT_TRUE(ParseVectorDocument(doc(kMaxJsonDepth - 1)).has_value());
  EXPECT_FALSE(ParseVectorDocument(doc(kMaxJsonDepth)).has_value());
  // The same count built from nested objects. The embedding comes first, so refusal shows the deep
  // member is still checked after the vector has been read.
  const auto objects = [](size_t inner) {
    std::string s = "{\"embedding\":[3],\"x\":";
    for (size_t i = 0; i < inner; ++i) s += "{\"y\":";
    s += "1";
    s += std::string(inner, '}');
    return s + "}";
  };
  EXPECT_TRUE(ParseVectorDocument(objects(kMaxJsonDepth - 1)).has_value());
  EXPECT_FALSE(ParseVectorDocument(objects(kMaxJsonDepth)).has_value());
}

TEST(JsonRead, DeepNestingFailsCleanly) {
  // Far deeper than any stack could recurse; must fail, not crash.
  const std::string deep = "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"embedding\":[3]}";
  EXPECT_FALSE(ParseVectorDocument(deep).has_value());
  const std::string unclosed = "{\"x\":" + std::string(200000, '[');
  EXPECT_FALSE(ParseVectorDocument(unclosed).has_value());
  // A bare array of arrays would be refused as a vector anyway; this case checks that the depth
  // alone does not bring the process down first.
  const std::string bare = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(ParseVectorDocument(bare).has_value());
}

// Elements of a number array take a quicker road than ParseFloat32Number
// (through the double nearest to the text); it must give the same float,
// bit for bit, or the same refusal. The traps are texts just above and just
// below a halfway point between two floats, which a plain double-then-float
// conversion rounds the wrong way.
TEST(JsonRead, ArrayElementsRoundLikeTheNumberReader) {
  // Fixed texts cover plain values, the float range edges, underflow and the syntax errors
  // ParseFloat32Number refuses. Trap texts and random decimals are appended below.
  std::vector<std::string> texts = {
      "0.1", "-0.5", "0.70710677", "1E2", "1e+2", "12345678", "1.00000005960464477539062500001",
      "1.000000059604644775390625", "3.4028235e38", "340282356779733661637539395458142568447",
      "1e-45", "7.0064923216240862e-46", "7e-46", "1e-50", "1e-99999999999999999999", "0e99999",
      "1.1754943508222875e-38", "1.1754942e-38", "-0", "0", "-0.0", "123456789012345678901234567890",
      "3.4028236e38", "340282356779733661637539395458142568448", "-1e39", "1e99999999999999999999",
      "-", "01", "-01", "1.", ".1", "+1", "1e", "1e+", "0x10", "inf", "nan", "--1", "1.5.5", "1e5x", "-e1",
      "1.0e", "00", "0.e1", "2.e-3"};

  // Halfway points between neighbouring floats, as exact decimals (every
  // double has a finite one), nudged by one unit in the 120th digit: still
  // the same double, but no longer a tie for the float.
  std::mt19937 rng(7);
  // These are bit patterns of positive normal floats below FLT_MAX, so nextafter toward FLT_MAX
  // always gives a finite upper neighbour.
  std::uniform_int_distribution<uint32_t> bits(0x00800000u, 0x7F7FFFFEu);  // normal, below FLT_MAX
  struct Trap {
    std::string text;
    float want;
  };
  std::vector<Trap> traps;
  for (int i = 0; i < 2000; ++i) {
    uint32_t b = bits(rng);
    float lo;
    std::memcpy(&lo, &b, sizeof lo);
    const float hi = std::nextafter(lo, FLT_MAX);
    // Two neighbouring floats differ only in their 24-bit significand, so their midpoint needs one
    // more bit. A double holds that exactly, which makes this sum and halving exact.
    const double mid = (static_cast<double>(lo) + static_cast<double>(hi)) / 2;
    char buf[200];
    // The exact decimal of mid fits within 120 digits after the point, so the printed text is that
    // value followed by zeros before the exponent. The steps below rely on those trailing zeros.
    std::snprintf(buf, sizeof buf, "%.120e", mid);
    std::string exact(buf);
    const size_t e = exact.find('e');
    // A 1 placed after the 120th digit raises the value so slightly that the nearest double is
    // still mid. The text is now above the tie, though, so it must round up to hi.
    std::string above = exact.substr(0, e) + "1" + exact.substr(e);
    std::string below = exact.substr(0, e);  // one unit less in the last digit: borrow through the zeros
    const size_t last = below.find_last_not_of('0');
    // Example: a mantissa ending 2500 becomes 2499. The last nonzero digit drops by one and the
    // zeros after it turn to nines, giving a value just below the tie that must round down to lo.
    --below[last];
    std::fill(below.begin() + static_cast<std::ptrdiff_t>(last) + 1, below.end(), '9');
    below += exact.substr(e);
    traps.push_back({above, hi});
    traps.push_back({below, lo});
    traps.push_back({"-" + above, -hi});
    // A tie goes to the float with an even significand. An odd low bit in b means lo is odd, so hi
    // is the even neighbour.
    traps.push_back({exact, (b & 1) ? hi : lo});  // the tie itself: to even
  }
  for (const Trap& t : traps) texts.push_back(t.text);

  // Plain decimals of every length, as clients write them.
  std::uniform_int_distribution<int> digits(1, 24), exp10(-50, 40), digit(0, 9);
  // Random decimals with 1 to 24 significant digits and exponents from -50 to 40 span underflow to
  // zero, subnormals, normal values and overflow past FLT_MAX.
  for (int i = 0; i < 20000; ++i) {
    std::string t = (i & 1) ? "-" : "";
    const int n = digits(rng);
    // Adding digit % 9 to '1' gives a leading digit from 1 to 9, so no text starts with a leading
    // zero that the grammar would refuse.
    t += static_cast<char>('1' + digit(rng) % 9);
    if (n > 1) t += '.';
    for (int k = 1; k < n; ++k) t += static_cast<char>('0' + digit(rng));
    t += "e" + std::to_string(exp10(rng));
    texts.push_back(t);
  }

  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    const Result<float> one = ParseFloat32Number(t);
    const std::optional<Vec> arr = ParseVectorDocument("[" + t + "]");
    // The array reader must refuse exactly the texts the single-number reader refuses. Where both
    // accept, the bit comparison below also separates -0 from 0.
    ASSERT_EQ(arr.has_value(), one.ok());
    if (!one.ok()) continue;
    ASSERT_EQ(arr->size(), 1u);
    ASSERT_EQ(std::bit_cast<uint32_t>((*arr)[0]), std::bit_cast<uint32_t>(*one));
  }
  // Traps are checked again against the float computed in this test, so the two readers cannot
  // pass merely by agreeing with each other.
  for (const Trap& t : traps) {
    SCOPED_TRACE(t.text);
    const std::optional<Vec> arr = ParseVectorDocument("[" + t.text + "]");
    ASSERT_TRUE(arr.has_value());
    ASSERT_EQ(std::bit_cast<uint32_t>((*arr)[0]), std::bit_cast<uint32_t>(t.want));
  }
}

// MatchJsonKey returns the index into the names, or -1 for no match. An exact match wins over an
// earlier case-insensitive one. Folding is Unicode-aware, so some non-ASCII letters match ASCII
// names and others match none.
TEST(JsonRead, KeyMatching) {
  constexpr std::string_view kNames[] = {"a", "A", "candidates", "installPath", "kind", "id"};
  struct Case {
    const char* key;
    int want;
  };
  const Case kCases[] = {
      {"a", 0},
      {"A", 1},  // exact beats the earlier case-insensitive match
      {"candidates", 2},
      {"CANDIDATES", 2},
      {"installpath", 3},
      {"INSTALLPATH", 3},
      {"candidate\xc5\xbf", 2},  // long s folds to S in Go
      {"\xe2\x84\xaaind", 4},    // Kelvin sign folds to K
      {"\xc4\xb0" "d", -1},      // dotted capital I folds onto no I
      {"\xc4\xb1" "d", -1},      // nor does dotless small i
      {"\xe2\x84\xaa" "IND", 4},  // K K
      {"candidate\xc5\xbf\xc5\xbf", -1},
      {"\xc3\xa9", -1},
      {"candidate", -1},
      {"candidatess", -1},
      {"", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(MatchJsonKey(c.key, kNames), c.want);
  }
}

// The shape of a model directory's manifest.
struct Manifest {
  std::string name, version, install_path;
  // In the cases below, a null for files clears the map while a later object adds to it. A null
  // for a string member leaves the earlier string in place.
  std::map<std::string, std::string> files;
};

// Reads the manifest in the required order: open, read the root type, then consume a null root or
// read the object's members. Finish is reached on every successful path, so anything after the
// root is refused.
Error readManifest(std::string_view text, Manifest& m) {
  JsonDocument doc;
  if (Error e = doc.Open(text); !e.ok()) return e;
  Result<simdjson::ondemand::json_type> t = doc.RootType();
  if (!t.ok()) return t.error();
  // A null root is valid and leaves every field empty. RootNull must still consume it so that
  // Finish sees what follows, as in the nullx and null null cases.
  if (*t == simdjson::ondemand::json_type::null) {
    if (Error e = doc.RootNull(); !e.ok()) return e;
    return doc.Finish();
  }
  JsonObject obj;
  if (Error e = doc.RootObject(obj); !e.ok()) return e;
  static constexpr std::string_view kNames[] = {"name", "version", "installPath", "files"};
  // The callback gets the index into kNames of each matching member, so the switch cases follow
  // that array's order and the default handles index 3, files.
  Error e = ReadJsonRecord(obj, kNames, [&](int field, JsonValue v) -> Error {
    switch (field) {
      case 0: return ReadJsonString(v, m.name);
      case 1: return ReadJsonString(v, m.version);
      case 2: return ReadJsonString(v, m.install_path);
      default: return ReadStringMap(v, m.files);
    }
  });
  if (!e.ok()) return e;
  return doc.Finish();
}

TEST(JsonRead, ManifestShapedDocuments) {
  struct Case {
    const char* text;
    bool ok;
    const char* model;  // files["model"], or nullptr when absent
    const char* version;
  };
  // Duplicate keys inside files keep the later value, and uppercase FILES or Version still select
  // their fields.
  const Case kCases[] = {
      {R"({"name":"n","version":"1","installPath":"/x","files":{"model":"other.onnx"}})", true, "other.onnx", "1"},
      {R"({"FILES":{"model":"a.onnx","model":"b.onnx"},"Version":null})", true, "b.onnx", ""},
      {R"({"files":{"model":"a\"b\u00e9\ud83d\ude42"}})", true, "a\"b\xc3\xa9\xf0\x9f\x99\x82", ""},
      {R"({"files":{"model":"\ud83dx"}})", true, "\xef\xbf\xbdx", ""},  // lone surrogate
      {R"({"files":{"model":null}})", true, "", ""},
      {R"({"files":null,"extra":[1,{"a":null}]})", true, nullptr, ""},
      {"null", true, nullptr, ""},
      {" null\n", true, nullptr, ""},
      {R"({"files":{"model":"a.onnx"},"files":null})", true, nullptr, ""},
      {R"({"files":null,"files":{"model":"a.onnx"}})", true, "a.onnx", ""},
      {R"({"files":{"model":"a.onnx"},"files":{"x":"y"}})", true, "a.onnx", ""},
      {R"({"version":"1","version":null})", true, nullptr, "1"},
      {"nul", false, nullptr, nullptr},
      {"n", false, nullptr, nullptr},
      {"nullx", false, nullptr, nullptr},
      {"null x", false, nullptr, nullptr},
      {"null null", false, nullptr, nullptr},
      {R"({"version":2,"files":{"model":"a.onnx"}})", false, nullptr, nullptr},
      {R"({"files":{"model":1}})", false, nullptr, nullptr},
      {R"({"files":{"model":["a"]}})", false, nullptr, nullptr},
      {R"({"files":["model"]})", false, nullptr, nullptr},
      {R"({"files":"model"})", false, nullptr, nullptr},
      {R"({"name":true})", false, nullptr, nullptr},
      {R"("x")", false, nullptr, nullptr},
      {R"({"files":{"model":"a.onnx"}} {})", false, nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Manifest m;
    Error e = readManifest(c.text, m);
    ASSERT_EQ(e.ok(), c.ok) << e.text();
    if (!c.ok) continue;
    EXPECT_EQ(m.version, c.version);
    // An absent model entry is told apart from an empty one: a null model value leaves an empty
    // string present in the map.
    auto it = m.files.find("model");
    if (c.model == nullptr) {
      EXPECT_EQ(it, m.files.end());
    } else {
      ASSERT_NE(it, m.files.end());
      EXPECT_EQ(it->second, c.model);
    }
  }
}

// The buffer is enlarged by SIMDJSON_PADDING so the document can be opened in place. The view's
// length stays at the JSON text, so the added zero bytes lie only in the padding.
TEST(JsonRead, OpenInPlaceWithPadding) {
  std::string buf = R"({"embedding":[0.25]})";
  const size_t len = buf.size();
  buf.resize(len + simdjson::SIMDJSON_PADDING);
  JsonDocument doc;
  ASSERT_TRUE(doc.Open(simdjson::padded_string_view(buf.data(), len, buf.size())).ok());
  JsonObject obj;
  ASSERT_TRUE(doc.RootObject(obj).ok());
  Vec v;
  bool present = false;
  static constexpr std::string_view kNames[] = {"embedding"};
  Error e = ReadJsonRecord(obj, kNames, [&](int, JsonValue val) { return ReadFloat32Array(val, v, &present); });
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_TRUE(present);
  EXPECT_EQ(v, (Vec{0.25f}));
  // Finish is called after the record is read, the same order readManifest uses.
  EXPECT_TRUE(doc.Finish().ok());
}

}  // namespace
}  // namespace base
