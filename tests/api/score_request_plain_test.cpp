// The quick reader for score bodies of the usual shape: it takes what it
// should, declines the rest, and never disagrees with the general reader.
#include "api/score_request_plain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/score_request.h"
#include "base/json_number.h"

namespace api {
namespace {

bool sameBits(const std::optional<std::vector<float>>& a, const std::optional<std::vector<float>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->size() == b->size() && (a->empty() || std::memcmp(a->data(), b->data(), a->size() * 4) == 0);
}

// Whether the quick reader's answer for body, if it gives one, is the
// general reader's, bit for bit. Returns whether it gave one.
bool agreesWithFull(std::string_view body) {
  std::optional<ScoreRequest> quick = DecodePlainScoreRequest(body);
  if (!quick) return false;
  std::string held;
  held.reserve(body.size() + kBodySpareBytes);
  held.assign(body);
  base::Result<ScoreRequest> full = DecodeScoreRequestFull(held, false, held.capacity() - held.size());
  EXPECT_TRUE(full.ok()) << body.substr(0, 200) << ": " << full.error().text();
  if (!full.ok()) return true;
  EXPECT_TRUE(sameBits(quick->A, full->A) && sameBits(quick->B, full->B) &&
              sameBits(quick->Embedding, full->Embedding) && sameBits(quick->Mean, full->Mean))
      << body.substr(0, 200);
  EXPECT_EQ(quick->Candidates.size(), full->Candidates.size()) << body.substr(0, 200);
  for (size_t i = 0; i < std::min(quick->Candidates.size(), full->Candidates.size()); ++i) {
    EXPECT_EQ(quick->Candidates[i].first, full->Candidates[i].first);
    EXPECT_TRUE(sameBits(quick->Candidates[i].second, full->Candidates[i].second)) << quick->Candidates[i].first;
  }
  return true;
}

TEST(DecodePlainScoreRequest, TakesTheUsualShapes) {
  const char* kBodies[] = {
      R"({"a":[0.1,-0.2,3e-5,1E2,null,-0],"b":[1,2,3]})",
      " \t\r\n{ \"embedding\" : [ 1 , 2 ] , \"candidates\" : { \"x\" : [ 3 , 4 ] , \"y\" : null } } \n",
      R"({"embedding":[],"candidates":{},"mean":null})",
      R"({"candidates":null,"a":null})",
      R"({})",
      R"({"EMBEDDING":[1],"Candidates":{"Jürgen":[2],"张伟":[3],"a]b,:{[":[4]},"MEAN":[0]})",
      "{\"candidate\xC5\xBF\":{\"x\":[1]}}",  // ſ folds to s, as the general reader folds it
      R"({"a":[16777217,1e-400,3.4028235e38,0.000000000000000000000000123456789]})",
  };
  for (const char* body : kBodies) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(agreesWithFull(body));
  }
}

TEST(DecodePlainScoreRequest, DeclinesTheRest) {
  // Each is for the general reader: an error, or a rule the quick reader
  // does not keep (repeats, unknown members, escapes, whatever follows).
  const char* kBodies[] = {
      "", "null", "[1]", "\xEF\xBB\xBF{}", R"({"a":[1]} x)", R"({"a":[1]}{})", R"({"a":[1],})", R"({"a":[1])",
      R"({"a":[1],"a":[2]})", R"({"a":[1],"A":[2]})", R"({"other":[1]})", R"({"a":[1] "b":[2]})",
      R"({"candidates":{"x":[1]},"candidates":{}})", R"({"candidates":{"x":[1],"x":[2]}})",
      R"({"candidates":{"x\u0041":[1]}})", "{\"candidates\":{\"\x01\":[1]}}", "{\"candidates\":{\"\xff\":[1]}}",
      R"({"a":[1,"]",2]})", R"({"a":[[1]]})", R"({"a":[1,,2]})", R"({"a":[1 2]})", R"({"a":[1,]})",
      R"({"a":[01]})", R"({"a":[1.]})", R"({"a":[.5]})", R"({"a":[+1]})", R"({"a":[1e39]})", R"({"a":[nul]})",
      R"({"a":[nullx]})", R"({"a":[true]})", R"({"a":"x"})", R"({"a":{}})", R"({"candidates":[]})",
      R"({"candidates":{"x":{}}})", R"({"a":[1}})", R"({"embeddİng":[1]})",
  };
  for (const char* body : kBodies) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(DecodePlainScoreRequest(body).has_value());
  }
}

// Bodies from a small grammar, some of them damaged a byte or two: the
// quick reader takes every undamaged one and never disagrees on the rest.
TEST(DecodePlainScoreRequest, NeverDisagreesWithTheGeneralReader) {
  std::mt19937 rng(11);
  const auto pick = [&](std::initializer_list<const char*> options) {
    return std::string(options.begin()[rng() % options.size()]);
  };
  const auto space = [&] { return rng() % 4 == 0 ? pick({" ", "\n", "\t ", "\r\n"}) : std::string(); };
  const auto list = [&] {
    if (rng() % 10 == 0) return std::string("null");
    std::string l = "[" + space();
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      if (i > 0) l += space() + "," + space();
      l += pick({"0", "-0", "1", "0.5", "-0.063527554", "16777217", "1e-3", "2E+2", "null", "3.4028235e38",
                 "0.00000000000000000000000000123", "123456789012345678901", "1e-50"});
    }
    return l + space() + "]";
  };
  int taken = 0, damaged = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string body = space() + "{" + space();
    bool first = true;
    for (const char* key : {"a", "b", "embedding", "mean"}) {
      if (rng() % 3 != 0) continue;
      std::string name = key;
      if (rng() % 4 == 0) name[0] = static_cast<char>(name[0] - 'a' + 'A');
      body += std::string(first ? "" : ",") + "\"" + name;
      body += "\"" + space() + ":" + space() + list();
      first = false;
    }
    if (rng() % 2 == 0) {
      body += std::string(first ? "" : ",") + "\"candidates\":{";
      const int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) body += std::string(i ? "," : "") + "\"c" + std::to_string(i) + "\":" + list();
      body += "}";
    }
    body += space() + "}" + space();
    if (rng() % 2 == 0) {
      ++damaged;
      for (int k = 0; k < 1 + static_cast<int>(rng() % 2); ++k) {
        const size_t at = rng() % body.size();
        switch (rng() % 3) {
          case 0: body[at] = "[]{}\",:0-.e n\\x"[rng() % 16]; break;
          case 1: body.erase(at, 1); break;
          default: body.insert(at, 1, "[]{}\",:0-.eE+ n"[rng() % 16]);
        }
      }
      (void)agreesWithFull(body);
    } else {
      SCOPED_TRACE(body);
      EXPECT_TRUE(agreesWithFull(body));
      ++taken;
    }
  }
  EXPECT_GT(taken, 1000);
  EXPECT_GT(damaged, 1000);
}

// From 1 MiB the lists are read by several threads: the same answer, and
// a bad list anywhere sends the body to the general reader.
TEST(DecodePlainScoreRequest, LargeBodies) {
  std::string body = R"({"embedding":[0.25,-0.5],"candidates":{)";
  for (int i = 0; i < 3000; ++i) {
    body += (i ? ",\"s" : "\"s") + std::to_string(i) + "\":[";
    for (int d = 0; d < 64; ++d) body += (d ? "," : "") + std::to_string((i * 64 + d) % 1999 - 999) + ".0625e-3";
    body += "]";
  }
  body += "}}";
  ASSERT_GE(body.size(), size_t{1} << 20);
  EXPECT_TRUE(agreesWithFull(body));
  for (const size_t at : {body.size() / 3, body.size() - 100}) {
    std::string bad = body;
    bad.replace(bad.find(',', at), 1, "x");
    EXPECT_FALSE(DecodePlainScoreRequest(bad).has_value());
    EXPECT_FALSE(DecodeScoreRequest(bad, false).ok());
  }
}

// Numbers and names of the lengths real bodies use are read by both
// readers alike; a number past the limit is declined by the quick reader
// and refused by the general one before either converts it, with a
// message that shows only its start.
TEST(DecodePlainScoreRequest, LongNumbersAndNames) {
  const size_t kMax = base::kMaxJsonNumberBytes;
  const std::string digits300 = "0." + std::string(298, '7');
  const std::string at_limit = "-0." + std::string(kMax - 3, '1');
  const std::string over = at_limit + "1";
  const std::string name300(300, 'n');
  struct Case {
    const char* name;
    std::string body;
    bool taken;             // read, by both, to the same request
    const char* refusal;    // otherwise the general reader's message starts so
  };
  const Case kCases[] = {
      {"300-byte number", R"({"a":[)" + digits300 + R"(],"b":[1]})", true, ""},
      {"number at the limit", R"({"a":[)" + at_limit + R"(,2],"b":[1]})", true, ""},
      {"300-byte name", R"({"embedding":[1],"candidates":{")" + name300 + R"(":[)" + digits300 + "]}}", true, ""},
      {"number over the limit", R"({"a":[)" + over + R"(],"b":[1]})", false,
       "json: number longer than 4096 bytes: -0.111"},
      {"over the limit, spaces after", R"({"a":[1, )" + over + R"(    ],"b":[1]})", false,
       "json: number longer than 4096 bytes: -0.111"},
      {"over the limit in a candidate", R"({"embedding":[1],"candidates":{"x":[)" + over + "]}}", false,
       "json: number longer than 4096 bytes: -0.111"},
      {"6 MB integer", R"({"a":[1)" + std::string(6'000'000, '2') + R"(],"b":[1]})", false,
       "json: number longer than 4096 bytes: 1222"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.taken) {
      EXPECT_TRUE(agreesWithFull(c.body));
      continue;
    }
    EXPECT_FALSE(DecodePlainScoreRequest(c.body).has_value());
    std::string held;
    held.reserve(c.body.size() + kBodySpareBytes);
    held.assign(c.body);
    for (const size_t spare : {size_t{0}, held.capacity() - held.size()}) {
      base::Result<ScoreRequest> r = DecodeScoreRequest(held, false, spare);
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().text(), ::testing::StartsWith(c.refusal));
      EXPECT_LT(r.error().text().size(), 400u);
    }
  }
}

}  // namespace
}  // namespace api
