// Decoding score request bodies: key matching, repeats, nulls, the first
// JSON value only, and the body limit.
#include "api/score_request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "base/json_read.h"

namespace api {
namespace {

using Vec = std::vector<float>;

void expectSame(const base::Result<ScoreRequest>& x, const base::Result<ScoreRequest>& y, std::string_view text) {
  EXPECT_EQ(x.ok(), y.ok()) << text;
  if (x.ok() && y.ok()) {
    EXPECT_EQ(x->A, y->A);
    EXPECT_EQ(x->B, y->B);
    EXPECT_EQ(x->Embedding, y->Embedding);
    EXPECT_EQ(x->Mean, y->Mean);
    EXPECT_EQ(x->Candidates, y->Candidates);
  } else if (!x.ok() && !y.ok()) {
    EXPECT_EQ(x.error().text(), y.error().text());
  }
}

// Decodes text three times: from a plain view, in place from a buffer with
// spare room past its end, as the server holds a body (which reads the
// whole body first and falls back to its first value), and with the
// general reader alone (never the quick one for the usual shape). All
// must agree.
base::Result<ScoreRequest> decode(std::string_view text, bool truncated) {
  base::Result<ScoreRequest> plain = DecodeScoreRequest(text, truncated);
  std::string held;
  held.reserve(text.size() + kBodySpareBytes);
  held.assign(text);
  expectSame(plain, DecodeScoreRequest(held, truncated, held.capacity() - held.size()), text);
  expectSame(plain, DecodeScoreRequestFull(held, truncated, held.capacity() - held.size()), text);
  return plain;
}

TEST(DecodeScoreRequest, ShapesAndRepeats) {
  const std::string text =
      R"({"A":[1,2],"b":null,"Mean":[],"other":{"q":[1,"x",null]},)"
      R"("candidates":{"x":[1,0],"y":null,"x\u00e9":[0.5]},"candidates":{"x":[2],"z":[null,1]}})"
      R"( trailing "\u0001 not json)";
  base::Result<ScoreRequest> r = decode(text, false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->A, (Vec{1, 2}));
  EXPECT_FALSE(r->B.has_value());
  ASSERT_TRUE(r->Mean.has_value());
  EXPECT_TRUE(r->Mean->empty());
  EXPECT_FALSE(r->Embedding.has_value());
  ASSERT_EQ(r->Candidates.size(), 4u);
  EXPECT_EQ(r->Candidates[0].first, "x");  // kept at its first place, later vector
  EXPECT_EQ(r->Candidates[0].second, (Vec{2}));
  EXPECT_EQ(r->Candidates[1].first, "y");
  EXPECT_FALSE(r->Candidates[1].second.has_value());
  EXPECT_EQ(r->Candidates[2].first, "x\xc3\xa9");
  EXPECT_EQ(r->Candidates[2].second, (Vec{0.5f}));
  EXPECT_EQ(r->Candidates[3].second, (Vec{0, 1}));

  // Exact key first, then case-insensitive; a later list replaces an earlier.
  r = decode(R"({"a":[1],"A":[2],"a":[3],"EMBEDDING":[4],"candidates":null})", false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->A, (Vec{3}));  // "A" matches "a" without regard to case; each later one replaces
  EXPECT_EQ(r->Embedding, (Vec{4}));
  EXPECT_TRUE(r->Candidates.empty());

  r = decode("  null  ", false);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->A || r->B || r->Embedding || r->Mean);

  // Whatever follows the first value is never read, however it looks.
  for (const char* text : {R"({"a":[1]}])", R"({"a":[1]} {"a":[2]})", R"({"a":[1]}{"a":[2])", "{\"a\":[1]}\n\xff\"",
                           R"({"a":[1]} } ] ")", "{\"a\":[1]}\n\n"}) {
    SCOPED_TRACE(text);
    r = decode(text, false);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->A, (Vec{1}));
  }
  r = decode("null [", false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->A.has_value());

  // A later null "candidates" empties what earlier ones filled in; a later
  // object after it starts afresh.
  r = decode(R"({"candidates":{"x":[1]},"candidates":null})", false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Candidates.empty());
  r = decode(R"({"candidates":{"x":[1]},"candidates":null,"candidates":{"y":[2],"x":[3]}})", false);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Candidates.size(), 2u);
  EXPECT_EQ(r->Candidates[0].first, "y");
  EXPECT_EQ(r->Candidates[1].first, "x");
  EXPECT_EQ(r->Candidates[1].second, (Vec{3}));
}

TEST(DecodeScoreRequest, Refusals) {
  struct Case {
    const char* text;
    bool truncated;
    const char* want;
  };
  const Case kCases[] = {
      {"", false, "json: unexpected end of JSON input"},
      {"   ", false, "json: unexpected end of JSON input"},
      {"[1]", false, "json: cannot unmarshal array into object"},
      {"42", false, "json: cannot unmarshal number into object"},
      {"nul", false, "json: syntax error"},
      {"nullx", false, "json: syntax error"},
      {"\xEF\xBB\xBF{}", false, "json: syntax error"},
      {R"({"a":[1e39]})", false, "json: cannot unmarshal number 1e39 into float32"},
      {R"({"a":["1"]})", false, "json: cannot unmarshal string into float32"},
      {R"({"a":{}})", false, "json: cannot unmarshal object into []float32"},
      {R"({"candidates":{"x":[true]}})", false, "json: cannot unmarshal bool into float32"},
      {R"({"candidates":"x"})", false, "json: cannot unmarshal string into map[string][]float32"},
      {R"({"a":[1],"b":[2])", false, "json: unexpected end of JSON input"},
      {R"({"a":[1] "b":[2]})", false, "json: syntax error"},
      {R"({"a":[1],"b":[2])", true, "http: request body too large"},
      {R"({"a":[1],"b":"unterminated)", true, "http: request body too large"},
      {R"({"a":[1] "b":[2]})", true, "json: syntax error"},  // a fault before the limit is still that fault
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    base::Result<ScoreRequest> r = decode(c.text, c.truncated);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(DecodeScoreRequest, DeepNestingIsRefusedNotACrash) {
  std::string deep = R"({"other":)";
  deep += std::string(200000, '[');
  deep += std::string(200000, ']');
  deep += "}";
  base::Result<ScoreRequest> r = decode(deep, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("json: ", 0), 0u) << r.error().text();
}

TEST(DecodeScoreRequest, NestingLimitIsTheStandardDecoders) {
  // 10000 levels counting the body's own object, as Go's decoder; 10001
  // are refused.
  const auto body = [](size_t inner) {
    return R"({"a":[1],"b":[1],"other":)" + std::string(inner, '[') + std::string(inner, ']') + "}";
  };
  base::Result<ScoreRequest> r = decode(body(base::kMaxJsonDepth - 1), false);
  EXPECT_TRUE(r.ok()) << r.error().text();
  r = decode(body(base::kMaxJsonDepth), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "json: exceeded max depth");
}

}  // namespace
}  // namespace api
