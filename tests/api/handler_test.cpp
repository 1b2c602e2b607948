// The route table, authentication, the request log and every route's
// answers, driven through RootHandler::Serve without a socket.
#include "api/server.h"
#include "support/api_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "api/respond.h"
#include "api/score_request.h"

namespace api {
namespace {

using api_test::Envelope;
using api_test::Header;
using api_test::MakeRequest;

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A model of two dimensions that answers (3, 4) for every clip, or fails
// with `fail` when set.
class FakeEmbedder : public speaker::Embedder {
 public:
  // The dimension defaults to 2, so the fixed answer (3, 4) fills the vector exactly; with a
  // larger dimension every component past the second stays zero, and with a dimension of 1 only
  // the 3 is kept.
  explicit FakeEmbedder(int64_t dim = 2) : dim_(dim) {}
  int64_t Dim() const override { return dim_; }
  // The clip's sample count is recorded and the call is counted before `fail` is checked. A test
  // can therefore see that a failing request still reached the model, and the routes' refusals can
  // be told apart from model failures by `calls` staying at zero. The leading int64_t argument is
  // ignored.
  base::Result<std::vector<float>> Embed(int64_t, std::span<const float> samples) override {
    ++calls;
    last_size = samples.size();
    // A default-constructed `fail` reads as ok, so the fake answers until a test stores an error
    // in it. The error then goes back as the Result's failure.
    if (!fail.ok()) return fail;
    std::vector<float> v(static_cast<size_t>(dim_), 0.0f);
    v[0] = 3;
    if (dim_ > 1) v[1] = 4;
    return v;
  }
  // Tests set this between requests to make later Embed calls fail.
  base::Error fail;
  // Counts every Embed call across all requests served by one fixture, failing ones included. It
  // is never reset, so later assertions see running totals.
  int calls = 0;
  size_t last_size = 0;

 private:
  int64_t dim_;
};

// n samples of raw s16le audio with a steady tone-like pattern.
std::string rawAudio(size_t samples) {
  // Two bytes per sample. The string is zero-filled first and then overwritten sample by sample.
  std::string out(samples * 2, '\0');
  for (size_t i = 0; i < samples; ++i) {
    // A sawtooth that repeats every 64 samples, from -12800 (i % 64 == 0) up to 12400 (i % 64 ==
    // 63) in steps of 400, well inside int16. Its level is the same everywhere, an RMS of about
    // 7392 in sample units, and 7392 / 32768 is about 0.2256. As a result, a min_rms threshold
    // either keeps every window or drops them all.
    const int16_t v = static_cast<int16_t>((i % 64) * 400 - 12800);
    // memcpy writes the value in the host's byte order.
    std::memcpy(&out[2 * i], &v, 2);
  }
  return out;
}

// Builds a 44-byte canonical WAV header around rawAudio's samples: a RIFF chunk, a 16-byte fmt
// chunk for one channel of 16-bit PCM at `rate`, and a data chunk. The rate can be changed to test
// refusal of rates other than 16 kHz.
std::string wavFile(size_t samples, uint32_t rate = 16000) {
  const std::string data = rawAudio(samples);
  std::string w = "RIFF";
  // Both helpers append the integer's raw bytes in host order, matching how rawAudio writes
  // samples.
  auto u32 = [&](uint32_t v) { w.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { w.append(reinterpret_cast<const char*>(&v), 2); };
  // 36 covers everything after this size field up to the samples: "WAVE" (4 bytes), the fmt chunk
  // header and body (8 + 16) and the data chunk header (8).
  u32(static_cast<uint32_t>(36 + data.size()));
  w += "WAVEfmt ";
  u32(16);
  // Format code 1 (PCM), then one channel.
  u16(1);
  u16(1);
  u32(rate);
  // Byte rate is the rate times the two-byte block align written below; for 16000 Hz that is
  // 32000.
  u32(rate * 2);
  u16(2);
  u16(16);
  w += "data";
  u32(static_cast<uint32_t>(data.size()));
  return w + data;
}

using Fixture = api_test::ServerFixture<FakeEmbedder>;

TEST(Routes, MatchingRedirectsAndMethods) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow;     // expected Allow header, "<none>" when absent
    const char* location;  // expected Location header
  };
  // Path cleaning runs before matching. "/x%20y/..//z" cleans to "/z" because ".." drops the
  // encoded segment and the double slash collapses. "/a b//" keeps one trailing slash and comes
  // back escaped as "/a%20b/". A redirect keeps the query, and a POST redirect has an empty body.
  // Matching is case-sensitive ("/V1/score") and a trailing slash names a different route, which
  // is why "/a/../v1/embed/" is redirected to a path that would itself be a 404.
  const Case kCases[] = {
      {"GET", "/nope", 404, "404 page not found\n", "<none>", "<none>"},
      {"POST", "/v1/embed/", 404, "404 page not found\n", "<none>", "<none>"},
      {"GET", "/V1/score", 404, "404 page not found\n", "<none>", "<none>"},
      {"GET", "/v1/embed", 405, "Method Not Allowed\n", "POST", "<none>"},
      {"PUT", "/v1/score", 405, "Method Not Allowed\n", "POST", "<none>"},
      {"POST", "/api/health", 405, "Method Not Allowed\n", "GET, HEAD", "<none>"},
      {"GET", "//api/health", 301, "<a href=\"/api/health\">Moved Permanently</a>.\n\n", "<none>", "/api/health"},
      {"POST", "/v1/./score?x=1", 301, "", "<none>", "/v1/score?x=1"},
      {"GET", "/a/../v1/embed/", 301, "<a href=\"/v1/embed/\">Moved Permanently</a>.\n\n", "<none>", "/v1/embed/"},
      {"GET", "/x%20y/..//z", 301, "<a href=\"/z\">Moved Permanently</a>.\n\n", "<none>", "/z"},
      {"GET", "/a b//", 301, "<a href=\"/a%20b/\">Moved Permanently</a>.\n\n", "<none>", "/a%20b/"},
  };
  Fixture f;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response r = f.serve(MakeRequest(c.method, c.target));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(Header(r, "Allow"), c.allow);
    EXPECT_EQ(Header(r, "Location"), c.location);
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(Header(r, "Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // No routing outcome, redirect or refusal ever reaches the model.
  EXPECT_EQ(f.fake.calls, 0);
}

TEST(Routes, HealthAnswersGetAndHeadWithOrWithoutKeys) {
  Fixture open;
  Response r = open.serve(MakeRequest("GET", "/api/health"));
  EXPECT_EQ(r.status, 200);
  // Members come out in alphabetical order, and "auth" is false because this fixture holds no
  // keys.
  EXPECT_EQ(r.body, R"({"auth":false,"dim":2,"model":"test-model","status":"ok","version":"0.1.0"})" "\n");
  EXPECT_EQ(Header(r, "Content-Type"), "application/json");
  EXPECT_EQ(open.serve(MakeRequest("HEAD", "/api/health")).body, r.body);  // the HTTP layer drops it

  // With keys configured, health still answers 200 to a missing, wrong or right key. Only the
  // "auth" flag changes.
  Fixture keyed({"k1"});
  for (const char* auth : {"", "Bearer wrong", "Bearer k1"}) {
    SCOPED_TRACE(auth);
    std::vector<std::pair<std::string, std::string>> h;
    if (*auth) h.emplace_back("Authorization", auth);
    // The query string and the body are both ignored by health.
    r = keyed.serve(MakeRequest("GET", "/api/health?x=1", "ignored body", h));
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, StartsWith(R"({"auth":true,)"));
  }
  // Health probes are never logged, whatever their outcome.
  keyed.serve(MakeRequest("POST", "/api/health"));
  // The 405 from the POST above is not logged either.
  EXPECT_TRUE(keyed.lines.empty());
  EXPECT_TRUE(open.lines.empty());
}

TEST(Routes, BearerKeys) {
  struct Case {
    const char* authorization;  // nullptr: no header
    int status;
  };
  const Case kCases[] = {
      {"Bearer k2", 200},
      {"Bearer k1", 200},
      {nullptr, 401},
      {"bearer k1", 401},       // the scheme is case-sensitive
      {"Basic azE6", 401},
      {"Bearer  k1", 401},      // presents " k1"
      {"Bearer k1 ", 401},
      {"Bearer k", 401},        // a prefix of a key
      {"Bearer k10", 401},
      {"Bearer ", 401},         // the empty key never matches
      {"Bearer", 401},
  };
  // The configured list includes an empty key. The "Bearer " case below shows that it never admits
  // a request.
  Fixture f({"k1", "", "k2"});
  const std::string pair = R"({"a":[1,0],"b":[0,1]})";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.authorization ? c.authorization : "(none)");
    std::vector<std::pair<std::string, std::string>> h;
    // The header name is lowercase here while the 200 cases still pass, so header lookup ignores
    // case even though the scheme does not.
    if (c.authorization) h.emplace_back("authorization", c.authorization);
    const Response r = f.serve(MakeRequest("POST", "/v1/score", pair, h));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.body, Envelope("unauthorized", "a valid bearer key is required"));
      EXPECT_EQ(Header(r, "WWW-Authenticate"), "Bearer realm=\"tindrel\"");
    } else {
      // The pair [1,0] and [0,1] is orthogonal, so the cosine is 0.
      EXPECT_EQ(r.body, "{\"cosine\":0}\n");
    }
  }
  // The embed route is behind the keys too, and refused without touching the model.
  const Response r = f.serve(MakeRequest("POST", "/v1/embed", rawAudio(16000), {{"Content-Type", "audio/l16"}}));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(f.fake.calls, 0);
  // No key ever reaches the log.
  for (const std::string& line : f.lines) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("k1")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("Bearer")));
  }
}

TEST(Routes, RequestLog) {
  Fixture f({"k"});
  Request unauthorized = MakeRequest("POST", "/v1/embed", "12345");
  // The logged bytes_in comes from content_length, not from the body's actual size.
  unauthorized.content_length = 5;
  f.serve(unauthorized);
  Request chunked = MakeRequest("GET", "/v1/embed");
  // -1 stands for an unknown length and is logged as is.
  chunked.content_length = -1;
  f.serve(chunked);
  // The path is logged decoded, and the space forces quotes around it.
  f.serve(MakeRequest("GET", "/a%20b"));
  ASSERT_EQ(f.lines.size(), 3u);
  // The milliseconds depend on the machine; they must be a whole number.
  const auto withoutMs = [](std::string line) {
    const size_t at = line.find(" ms=");
    if (at == std::string::npos) return line;
    size_t end = at + 4;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end == at + 4) return line;
    return line.replace(at + 4, end - (at + 4), "N");
  };
  const std::vector<std::string> want = {
      "msg=request method=POST path=/v1/embed status=401 ms=N bytes_in=5\n",
      "msg=request method=GET path=/v1/embed status=405 ms=N bytes_in=-1\n",
      "msg=request method=GET path=\"/a b\" status=404 ms=N bytes_in=0\n",
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    // Each line starts with a time field, followed by level=INFO and then the request fields.
    EXPECT_THAT(f.lines[i], StartsWith("time="));
    EXPECT_THAT(withoutMs(f.lines[i]), HasSubstr(" level=INFO " + want[i]));
  }
}

TEST(Score, Answers) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;
  };
  // Keys match without regard to case ("A", "Embedding"). When both forms are present, the pair
  // form wins. Repeated "candidates" objects merge name by name, with a later x replacing an
  // earlier one, while a repeated "a" replaces the whole list. For "centred", the mean [0,1] is
  // subtracted from both vectors: a becomes [1,-1] and b becomes [0,0], which is refused. A null
  // vector reads as length 0, a null "a" is treated like a missing one, and only the first JSON
  // value of the body is read.
  const Case kCases[] = {
      {"orthogonal pair", R"({"a":[1,0],"b":[0,1]})", 200, "{\"cosine\":0}\n"},
      {"parallel pair", R"({"a":[3,4],"b":[6,8]})", 200, "{\"cosine\":1}\n"},
      {"keys in other case", R"({"A":[3,4],"B":[6,8]})", 200, "{\"cosine\":1}\n"},
      {"pair wins over candidates", R"({"a":[1,0],"b":[1,0],"embedding":[1],"candidates":{"x":[1,2,3]}})", 200,
       "{\"cosine\":1}\n"},
      {"ranked", R"({"embedding":[1,0],"candidates":{"y":[0,1],"x":[1,0]}})", 200,
       R"({"scores":[{"name":"x","cosine":1},{"name":"y","cosine":0}]})" "\n"},
      {"repeated candidates merge", R"({"Embedding":[1,0],"candidates":{"x":[0,1]},"candidates":{"x":[1,0],"y":[-1,0]}})",
       200, R"({"scores":[{"name":"x","cosine":1},{"name":"y","cosine":-1}]})" "\n"},
      {"later list replaces", R"({"a":[0,1],"a":[1,0],"b":[1,0]})", 200, "{\"cosine\":1}\n"},
      {"centred", R"({"a":[1,0],"b":[0,1],"mean":[0,1]})", 400, Envelope("bad_vector", "vector equals the mean")},
      {"first value only", R"({"a":[1,0],"b":[1,0]} {"garbage)", 200, "{\"cosine\":1}\n"},
      {"dimension mismatch", R"({"a":[1,0],"b":[1,0,0]})", 400, Envelope("bad_vector", "dimension mismatch: 2 vs 3")},
      {"empty vectors", R"({"a":[],"b":[]})", 400, Envelope("bad_vector", "empty vectors")},
      {"zero vector", R"({"a":[0,0],"b":[1,0]})", 400, Envelope("bad_vector", "zero vector")},
      {"mean of other size", R"({"a":[1,0],"b":[1,0],"mean":[1,2,3]})", 400,
       Envelope("bad_vector", "mean has dimension 3, vector 2")},
      {"bad candidate", R"({"embedding":[1,0],"candidates":{"y":[1,0,0]}})", 400,
       Envelope("bad_vector", "y: dimension mismatch: 2 vs 3")},
      {"null candidate", R"({"embedding":[1,0],"candidates":{"n":null}})", 400,
       Envelope("bad_vector", "n: dimension mismatch: 2 vs 0")},
      {"mean equal to a candidate", R"({"embedding":[1,0],"mean":[0,1],"candidates":{"m":[0,1]}})", 400,
       Envelope("bad_vector", "m: vector equals the mean")},
      // Centring overflows float32 here; the cosine comes out NaN.
      {"overflowing cosine", R"({"a":[3e38,1],"b":[1,1],"mean":[-3e38,0]})", 400,
       Envelope("bad_vector", "score is not finite")},
      {"only a", R"({"a":[1,0]})", 400, Envelope("bad_request", "send {a,b} or {embedding,candidates}")},
      {"null a", R"({"a":null,"b":[1,0]})", 400, Envelope("bad_request", "send {a,b} or {embedding,candidates}")},
      {"no candidates", R"({"embedding":[1,0],"candidates":{}})", 400,
       Envelope("bad_request", "send {a,b} or {embedding,candidates}")},
      {"top-level null", "null", 400, Envelope("bad_request", "send {a,b} or {embedding,candidates}")},
      {"empty object", "{}", 400, Envelope("bad_request", "send {a,b} or {embedding,candidates}")},
      {"array body", "[1,2]", 400, Envelope("bad_json", "json: cannot unmarshal array into object")},
      {"empty body", "", 400, Envelope("bad_json", "json: unexpected end of JSON input")},
      {"float32 overflow", R"({"a":[1e39],"b":[1]})", 400,
       Envelope("bad_json", "json: cannot unmarshal number 1e39 into float32")},
      {"string element", R"({"a":["1"],"b":[1]})", 400, Envelope("bad_json", "json: cannot unmarshal string into float32")},
      {"candidates not a map", R"({"embedding":[1],"candidates":[[1]]})", 400,
       Envelope("bad_json", "json: cannot unmarshal array into map[string][]float32")},
  };
  Fixture f;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Response r = f.serve(MakeRequest("POST", "/v1/score", c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
  EXPECT_EQ(f.fake.calls, 0);  // scoring never runs the model
}

// Unlike the embed route, which answers 413 for a cut body, scoring decodes whatever was read
// before deciding.
TEST(Score, BodyCutAtTheLimit) {
  Fixture f;
  // A first value complete within the bytes read counts, whatever follows.
  Request done = MakeRequest("POST", "/v1/score", R"({"a":[1,0],"b":[1,0]}   )");
  done.body_too_large = true;
  EXPECT_EQ(f.serve(done).body, "{\"cosine\":1}\n");
  // One still open at the limit is refused with the reader's message.
  Request open = MakeRequest("POST", "/v1/score", R"({"a":[1,0],"b":[1,0)");
  open.body_too_large = true;
  const Response r = f.serve(open);
  EXPECT_EQ(r.status, 400);
  // A body that is still open at the cut gets the reader's message as a 400 bad_json, not a 413.
  EXPECT_EQ(r.body, Envelope("bad_json", "http: request body too large"));
}

// A body of many tiny candidates decodes to many times its size: past
// three times the body, the route asks the server for room as it goes,
// and answers busy when there is none. A body of the usual shape never
// needs to ask.
TEST(Score, MemoryPastThreeTimesTheBodyIsAskedFor) {
  // Builds 20000 candidates named "0" to "19999", each holding [1]. The body comes to about 229
  // KB, yet every entry decodes to a map entry far larger than its text.
  std::string tiny = R"({"embedding":[1],"candidates":{)";
  for (int i = 0; i < 20000; ++i) tiny += (i ? ",\"" : "\"") + std::to_string(i) + "\":[1]";
  tiny += "}}";
  std::string vec = "[";
  // 191 twelve-byte components plus "-0.25" give 192 dimensions. Each 12-byte number decodes to a
  // 4-byte float, so this body decodes to less than its own size.
  for (int d = 0; d < 191; ++d) vec += "0.123456789,";
  vec += "-0.25]";
  std::string usual = R"({"embedding":)" + vec + R"(,"candidates":{)";
  for (int i = 0; i < 200; ++i) usual += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + vec;
  usual += "}}";
  for (const bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "the quick reader" : "the general reader");
    // An unknown member sends a body to the general reader.
    const std::string body = plain ? tiny : R"({"x":0,)" + tiny.substr(1);
    Fixture f;
    int64_t most = 0;
    // serveMeasured reports the most memory the request held at once in `most`.
    Response r = f.serveMeasured(MakeRequest("POST", "/v1/score", body), most);
    EXPECT_EQ(r.status, 200);
    EXPECT_GT(most, 3 * static_cast<int64_t>(body.size()));
    EXPECT_GT(most, 20000 * CandidateBytes(5));

    // 4 MiB is far below the peak measured above, so the route's request for room fails partway
    // through and it answers busy.
    r = f.serveWithRoom(MakeRequest("POST", "/v1/score", body), 4 << 20);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, Envelope("busy", "server busy: too much request data held at once; retry later"));
    EXPECT_EQ(Header(r, "Retry-After"), "1");
  }
  Fixture f;
  bool asked = false;
  Request req = MakeRequest("POST", "/v1/score", usual);
  // The hook records any request for room and refuses it. The comma expression sets `asked` and
  // then returns false. A 200 with `asked` still false shows the route never asked.
  req.hold = [&asked](int64_t) { return asked = true, false; };
  EXPECT_EQ(f.serve(req).status, 200);
  EXPECT_FALSE(asked);
}

// Names full of "<", ">" and "&" are written back six bytes for one: the
// answer is counted as it is written, escapes included, so it asks the
// server for the room it takes, and a budget without that room answers
// busy instead of holding an answer it never granted.
TEST(Score, AnswersAreCountedAsWritten) {
  for (const char* special : {"<", ">", "&"}) {
    SCOPED_TRACE(special);
    std::string body = R"({"embedding":[1],"candidates":{)";
    std::string name;
    for (int i = 0; i < 1000; ++i) name += special;
    for (int i = 0; i < 200; ++i) body += (i ? ",\"" : "\"") + name + std::to_string(i) + "\":[1]";
    body += "}}";
    Fixture f;
    int64_t most = 0;
    Response r = f.serveMeasured(MakeRequest("POST", "/v1/score", body), most);
    ASSERT_EQ(r.status, 200);
    // The answer repeats each name at six times its size. The 20000 of slack covers the digits,
    // brackets and quotes, which are not multiplied by six.
    EXPECT_GT(r.body.size(), 6 * body.size() - 20000);
    // The measured peak covers the whole written answer, so the answer is counted against the
    // budget.
    EXPECT_GE(most, static_cast<int64_t>(r.body.size()));

    // Room for what the body decodes to, not for the answer.
    r = f.serveWithRoom(MakeRequest("POST", "/v1/score", body), 1 << 20);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, Envelope("busy", "server busy: too much request data held at once; retry later"));
  }
}

// A refusal shows at most the first 256 bytes of any value it names, and
// a mark with the value's length; short values are shown whole, as ever.
TEST(Refusals, ShowOnlyTheStartOfOutsideValues) {
  const std::string lt(100000, '<');
  // Shows 256 '<' escaped. The 256-byte cut counts the value's own bytes before escaping, so the
  // refusal still shows 256 characters even though it grows to 1536 bytes.
  const std::string escaped_lt = [] {
    std::string e;
    for (int i = 0; i < 256; ++i) e += "\\u003c";
    return e;
  }();
  struct Case {
    const char* name;
    const char* target;
    const char* content_type;
    std::string body;
    int status;
    std::string want;
  };
  // Each cut value shows exactly 256 bytes. For example, "1" plus 255 zeros is cut from a
  // 3001-byte number, and "audio/x-" (8 bytes) plus 248 a's is cut from a type of 8 + 100000
  // bytes. A number longer than 4096 bytes gets its own length message, but is cut the same way.
  const Case kCases[] = {
      {"a candidate's name", "/v1/score", nullptr,
       R"({"embedding":[1,0],"candidates":{")" + lt + R"(":[1]}})", 400,
       Envelope("bad_vector", escaped_lt + "... (100000 bytes): dimension mismatch: 2 vs 1")},
      {"a short name, whole", "/v1/score", nullptr, R"({"embedding":[1,0],"candidates":{"<b>":[1]}})", 400,
       Envelope("bad_vector", "\\u003cb\\u003e: dimension mismatch: 2 vs 1")},
      {"a number beyond the float range", "/v1/score", nullptr,
       R"({"a":[1)" + std::string(3000, '0') + R"(],"b":[1]})", 400,
       Envelope("bad_json", "json: cannot unmarshal number 1" + std::string(255, '0') +
                                "... (3001 bytes) into float32")},
      {"a number past the length limit", "/v1/score", nullptr,
       R"({"a":[1)" + std::string(1000000, '2') + R"(],"b":[1]})", 400,
       Envelope("bad_json", "json: number longer than 4096 bytes: 1" + std::string(255, '2') +
                                "... (1000001 bytes)")},
      {"a media type", "/v1/embed", "audio/x-" , rawAudio(8000), 415,
       Envelope("unsupported_media",
                R"(unsupported audio format: Content-Type \"audio/x-)" + std::string(248, 'a') +
                    R"(\"... (100008 bytes); want audio/wav or application/octet-stream)")},
  };
  Fixture f;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h;
    // The Content-Type grows by 100000 'a' characters, which is what the media-type case's length
    // mark counts.
    if (c.content_type) h.emplace_back("Content-Type", c.content_type + std::string(100000, 'a'));
    const Response r = f.serve(MakeRequest("POST", c.target, c.body, h));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
    // Even with values of 100000 bytes and more, every refusal body stays under 2 KB.
    EXPECT_LT(r.body.size(), 2048u);
  }
}

TEST(Embed, Answers) {
  const std::string wav = wavFile(16000);
  struct Case {
    const char* name;
    const char* target;
    const char* content_type;  // nullptr: no header
    std::string body;
    int status;
    std::string want;  // whole body, or a prefix ending in '*'
  };
  // The fake's (3, 4) divided by its length 5 gives 0.6 and 0.8.
  const std::string kEmbedding = R"("embedding":[0.6,0.8])";
  // At 16 kHz, 8000 samples are 0.5 s and 48000 are 3 s. An odd trailing byte is dropped, so a
  // one-byte body counts as empty. Media-type parameters such as rate=8000 are ignored and the
  // type is matched without regard to case. A WAV body is recognised without a Content-Type, but
  // raw audio needs one. 7999 samples fall just under the 0.5 s minimum.
  const Case kCases[] = {
      {"raw half second", "/v1/embed", "application/octet-stream", rawAudio(8000), 200,
       R"({"dim":2,)" + kEmbedding + R"(,"model":"test-model","seconds":0.5})" "\n"},
      {"raw 3 s", "/v1/embed", "audio/pcm", rawAudio(48000), 200,
       R"({"dim":2,)" + kEmbedding + R"(,"model":"test-model","seconds":3})" "\n"},
      {"odd byte ignored", "/v1/embed", "audio/l16; rate=8000", rawAudio(8000) + "x", 200,
       R"({"dim":2,)" + kEmbedding + R"(,"model":"test-model","seconds":0.5})" "\n"},
      {"wav", "/v1/embed", "Audio/WAV; charset=utf-8", wav, 200,
       R"({"dim":2,)" + kEmbedding + R"(,"model":"test-model","seconds":1})" "\n"},
      {"wav sniffed", "/v1/embed", nullptr, wav, 200,
       R"({"dim":2,)" + kEmbedding + R"(,"model":"test-model","seconds":1})" "\n"},
      {"empty window is whole clip", "/v1/embed?window=", "audio/wav", wav, 200,
       R"({"dim":2,)" + kEmbedding + R"(,"model":"test-model","seconds":1})" "\n"},
      {"too short", "/v1/embed", "application/octet-stream", rawAudio(7999), 422,
       Envelope("too_short", "clip shorter than 0.5 s")},
      {"raw without type", "/v1/embed", nullptr, rawAudio(8000), 415,
       Envelope("unsupported_media",
                "unsupported audio format: set Content-Type to audio/wav or application/octet-stream (raw s16le "
                "mono 16 kHz)")},
      {"text/plain", "/v1/embed", "text/plain", wav, 415,
       Envelope("unsupported_media",
                R"(unsupported audio format: Content-Type \"text/plain\"; want audio/wav or application/octet-stream)")},
      {"one raw byte", "/v1/embed", "application/octet-stream", "x", 415,
       Envelope("unsupported_media", "unsupported audio format: empty body")},
      {"8 kHz wav", "/v1/embed", "audio/wav", wavFile(16000, 8000), 415, "{\"error\":{\"code\":\"unsupported_media\"*"},
      {"windows", "/v1/embed?window=0.5&hop=0.25&min_rms=0", "audio/wav", wav, 200,
       R"({"dim":2,"model":"test-model","seconds":1,"windows":[)"
       R"({"start":0,"end":0.5,"rms":0.2256,"embedding":[0.6,0.8]},)"
       R"({"start":0.25,"end":0.75,"rms":0.2256,"embedding":[0.6,0.8]},)"
       R"({"start":0.5,"end":1,"rms":0.2256,"embedding":[0.6,0.8]}]})" "\n"},  // (0.75, 1) is under 0.5 s
      {"quiet windows skipped", "/v1/embed?window=0.5&min_rms=0.9", "audio/wav", wav, 200,
       R"({"dim":2,"model":"test-model","seconds":1,"windows":[]})" "\n"},
      {"window abc means 3 s", "/v1/embed?window=abc", "audio/wav", wav, 200,
       R"({"dim":2,"model":"test-model","seconds":1,"windows":[]})" "\n"},
      {"window 0", "/v1/embed?window=0", "audio/wav", wav, 400,
       Envelope("bad_window", "window and hop must be positive")},
      {"negative hop", "/v1/embed?window=1&hop=-1", "audio/wav", wav, 400,
       Envelope("bad_window", "window and hop must be positive")},
      {"infinite window", "/v1/embed?window=inf", "audio/wav", wav, 400,
       Envelope("bad_window", "window is not a finite number")},
      {"nan hop", "/v1/embed?window=1&hop=nan", "audio/wav", wav, 400,
       Envelope("bad_window", "hop is not a finite number")},
      {"-nan hop is no number: the window applies", "/v1/embed?window=0.5&hop=-nan&min_rms=0.9", "audio/wav", wav,
       200, R"({"dim":2,"model":"test-model","seconds":1,"windows":[]})" "\n"},
      {"infinite min_len", "/v1/embed?window=1&min_len=inf", "audio/wav", wav, 400,
       Envelope("bad_window", "minimum length is not a finite number")},
      {"window 1e300", "/v1/embed?window=1e300", "audio/wav", wav, 400,
       Envelope("bad_window", "window is too long (2^63 samples or more)")},
      {"hop under a sample", "/v1/embed?window=1&hop=0.00001", "audio/wav", wav, 400,
       Envelope("bad_window", "hop is shorter than one sample (1/16000 s)")},
  };
  Fixture f;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h;
    if (c.content_type) h.emplace_back("Content-Type", c.content_type);
    const Response r = f.serve(MakeRequest("POST", c.target, c.body, h));
    EXPECT_EQ(r.status, c.status);
    // A want ending in '*' is checked as a prefix, for refusals whose message is not pinned here.
    if (!c.want.empty() && c.want.back() == '*') {
      EXPECT_THAT(r.body, StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
}

TEST(Embed, RefusalsBeforeTheModel) {
  Fixture f(/*keys=*/{}, /*dim=*/192);
  // A cut body is refused before anything is decoded.
  Request big = MakeRequest("POST", "/v1/embed", wavFile(16000), {{"Content-Type", "audio/wav"}});
  big.body_too_large = true;
  Response r = f.serve(big);
  EXPECT_EQ(r.status, 413);
  // 67108864 bytes is 64 MiB. A cut embed body is refused with 413 before its WAV header is read.
  EXPECT_EQ(r.body, Envelope("too_large", "body over 67108864 bytes"));

  // Sixty seconds in one-sample hops would be 960000 windows of 192
  // components: refused before any window is embedded.
  r = f.serve(MakeRequest("POST", "/v1/embed?window=1&hop=0.0000625", rawAudio(960000),
                          {{"Content-Type", "audio/pcm"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, StartsWith(R"({"error":{"code":"bad_window","message":"hop too small: 960000 windows)"));
  EXPECT_EQ(f.fake.calls, 0);
  // At most ten windows per second of audio, plus ten: 610 over a minute.
  for (const auto& [hop, status] : {std::pair{"0.1", 200}, std::pair{"0.09", 400}}) {
    SCOPED_TRACE(hop);
    // min_rms=9 is above any level the sawtooth reaches, so accepted requests still embed nothing.
    r = f.serve(MakeRequest("POST", std::string("/v1/embed?window=1&min_rms=9&hop=") + hop, rawAudio(960000),
                            {{"Content-Type", "audio/pcm"}}));
    EXPECT_EQ(r.status, status);
    if (status == 400) {
      EXPECT_EQ(r.body, Envelope("bad_window", "hop too small: 667 windows, at most 610 per request"));
    }
  }
  EXPECT_EQ(f.fake.calls, 0);  // every window under min_rms
}

// The windows together may cover the clip at most twenty times over, plus
// ten seconds, however long each is: the model time stays in proportion to
// the audio. Ordinary overlaps stay well inside.
TEST(Embed, WindowedWorkIsBoundedByTheAudio) {
  struct Case {
    const char* query;
    int status;
    const char* message;  // for a refusal
  };
  const Case kCases[] = {
      {"window=3", 200, ""},
      {"window=3&hop=1.5", 200, ""},
      {"window=1&hop=0.1", 200, ""},
      {"window=1.5&hop=0.1", 200, ""},
      {"window=3&hop=0.15", 200, ""},  // 19.4 times over
      {"window=30&hop=1.5", 200, ""},
      {"window=3&hop=0.1", 400, "windows cover 1746 s of audio in all, at most 1210 s for this clip "
                                "(20 times its length, plus 10 s)"},
      {"window=30&hop=0.1", 400, "windows cover 12397.5 s of audio in all, at most 1210 s for this clip "
                                 "(20 times its length, plus 10 s)"},
      {"window=60&hop=0.1&min_len=0.5", 400, "windows cover 18029 s of audio in all, at most 1210 s for this clip "
                                              "(20 times its length, plus 10 s)"},
  };
  Fixture f;
  const std::string minute = rawAudio(960000);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    // min_rms=9 keeps the model out of every accepted case. The limit for a minute of audio is 20
    // × 60 + 10 = 1210 s of windowed audio.
    const Response r = f.serve(MakeRequest("POST", std::string("/v1/embed?min_rms=9&") + c.query, minute,
                                           {{"Content-Type", "audio/pcm"}}));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.body, Envelope("bad_window", c.message));
    }
  }
  EXPECT_EQ(f.fake.calls, 0);
  // 1.5 s in 1 s windows every 0.1 s: eleven windows, 9.5 s in all.
  const Response r = f.serve(MakeRequest("POST", "/v1/embed?window=1&hop=0.1&min_rms=0", rawAudio(24000),
                                         {{"Content-Type", "audio/pcm"}}));
  EXPECT_EQ(r.status, 200);
  // With min_len 0.5, windows start at 0, 0.1, ..., 1.0. Six are a full second long, and the rest
  // last 0.9, 0.8, 0.7, 0.6 and 0.5 s, giving eleven windows and 9.5 s in all.
  EXPECT_EQ(f.fake.calls, 11);
}

TEST(Embed, ModelFailures) {
  Fixture f;
  // Every later request in this test reaches the model and gets this error, until `fail` is
  // replaced below.
  f.fake.fail = base::Error::New("sherpa: compute embedding returned null");
  Response r = f.serve(MakeRequest("POST", "/v1/embed", rawAudio(8000), {{"Content-Type", "audio/pcm"}}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Envelope("embed_failed", "sherpa: compute embedding returned null"));
  // Inside a window the same failure is a windowing failure.
  r = f.serve(MakeRequest("POST", "/v1/embed?window=0.5", rawAudio(8000), {{"Content-Type", "audio/pcm"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, Envelope("bad_window", "sherpa: compute embedding returned null"));
  // A too-short error wrapped by the model is still "too short".
  f.fake.fail = base::Error::Context("model", speaker::ErrClipTooShort());
  r = f.serve(MakeRequest("POST", "/v1/embed", rawAudio(8000), {{"Content-Type", "audio/pcm"}}));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, Envelope("too_short", "model: clip shorter than 0.5 s"));
}

TEST(Embed, WindowDefaultsFollowTheWindow) {
  // window=2 alone: hop 2, min_len 1. Five seconds give windows at 0 and 2,
  // and the final one (4, 5) of one second is kept.
  Fixture f;
  Response r = f.serve(MakeRequest("POST", "/v1/embed?window=2&min_rms=0", rawAudio(80000),
                                   {{"Content-Type", "audio/pcm"}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(R"({"start":4,"end":5,)"));
  // The three windows are (0, 2), (2, 4) and the kept (4, 5).
  EXPECT_EQ(f.fake.calls, 3);
  // min_len 0 becomes the window: the partial window goes.
  r = f.serve(MakeRequest("POST", "/v1/embed?window=2&min_len=0&min_rms=0", rawAudio(80000),
                          {{"Content-Type", "audio/pcm"}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr(R"("start":4)")));
  // The fake's count runs across both requests, so the second one added 2 calls: the partial
  // window (4, 5) is dropped.
  EXPECT_EQ(f.fake.calls, 5);
}

TEST(Respond, ErrorTable) {
  struct Case {
    ApiError e;
    int status;
    const char* code;
  };
  const Case kCases[] = {
      {ApiError::kUnauthorized, 401, "unauthorized"}, {ApiError::kTooLarge, 413, "too_large"},
      {ApiError::kUnsupportedMedia, 415, "unsupported_media"}, {ApiError::kBadWindow, 400, "bad_window"},
      {ApiError::kTooShort, 422, "too_short"}, {ApiError::kEmbedFailed, 500, "embed_failed"},
      {ApiError::kBadJson, 400, "bad_json"}, {ApiError::kBadVector, 400, "bad_vector"},
      {ApiError::kBadRequest, 400, "bad_request"}, {ApiError::kInternal, 500, "internal"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    const Response r = writeErr(c.e, "a <b> & \"c\"");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "{\"error\":{\"code\":\"" + std::string(c.code) +
                          "\",\"message\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\"}}\n");
  }
  // A value JSON cannot hold never leaves as a malformed body.
  base::JsonWriter w;
  w.BeginObject();
  w.Key("x");
  // NaN has no JSON form, so writing it turns the whole answer into a 500 internal envelope rather
  // than a malformed 200.
  w.Float64(std::nan(""));
  w.EndObject();
  const Response r = writeJSON(200, w);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Envelope("internal", "json: unsupported value: NaN"));
}

}  // namespace
}  // namespace api
