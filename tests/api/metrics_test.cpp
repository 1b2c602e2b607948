// The counters behind GET /metrics, the route itself, the model-run meter
// and GET /openapi.json, driven through RootHandler::Serve without a socket.
#include "api/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/metered_embedder.h"
#include "api/server.h"
#include "support/api_fixture.h"

namespace api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A fake embedder of dimension 2 that counts every Embed call before it checks `fail`. A failed
// run therefore still counts, which the MeteredEmbedder test relies on when it expects two inner
// calls after one success and one failure. Otherwise it returns the vector {1, 0}.
class UnitEmbedder : public speaker::Embedder {
 public:
  int64_t Dim() const override { return 2; }
  base::Result<std::vector<float>> Embed(int64_t, std::span<const float>) override {
    ++calls;
    if (!fail.ok()) return fail;
    return std::vector<float>{1, 0};
  }
  // Returned as is from Embed when not ok. The MeteredEmbedder test's first call succeeds with it
  // untouched, so a default-constructed one reads as ok.
  base::Error fail;
  int calls = 0;
};

// The value of each sample line, keyed by name and labels as written.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splits on the last space, so label values with spaces stay in the key. A line with no space
    // gives npos, and npos + 1 wraps to 0, so key and value are both the whole line. A repeated
    // key keeps its last value.
    const size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

// Route index 0 renders as "/a" and index 1 as "/b". kAudio lists index 1 as the only route that
// takes audio, so only "/b" gets an audio sample.
constexpr std::string_view kRoutes[] = {"/a", "/b"};
constexpr int kAudio[] = {1};

// One scrape with no expected series, so only series that were actually counted, plus per-route
// counters, appear.
std::string written(const Metrics& m) {
  std::string out;
  m.Write(out, kRoutes, kAudio);
  return out;
}

TEST(Metrics, RequestsByRouteMethodAndStatusCode) {
  struct Case {
    int route;
    const char* method;
    int status;
    const char* sample;  // the counter it must land in
  };
  // Values outside the known sets fold into "other", each label on its own. Status 418 is not a
  // listed code. Route indices 2, 99 and -1 are off the two-entry table. BREW is not a known
  // method. The other labels of such a request are kept as they are.
  const Case kCases[] = {
      {0, "GET", 200, R"(tindrel_http_requests_total{route="/a",method="GET",code="200"})"},
      {0, "GET", 204, R"(tindrel_http_requests_total{route="/a",method="GET",code="204"})"},
      {1, "POST", 401, R"(tindrel_http_requests_total{route="/b",method="POST",code="401"})"},
      {1, "POST", 413, R"(tindrel_http_requests_total{route="/b",method="POST",code="413"})"},
      {1, "POST", 503, R"(tindrel_http_requests_total{route="/b",method="POST",code="503"})"},
      {1, "POST", 418, R"(tindrel_http_requests_total{route="/b",method="POST",code="other"})"},
      {2, "BREW", 404, R"(tindrel_http_requests_total{route="other",method="other",code="404"})"},
      {99, "HEAD", 301, R"(tindrel_http_requests_total{route="other",method="HEAD",code="301"})"},
      {-1, "OPTIONS", 100, R"(tindrel_http_requests_total{route="other",method="OPTIONS",code="100"})"},
  };
  Metrics m;
  std::map<std::string, int> want;
  for (const Case& c : kCases) {
    m.CountRequest(c.route, c.method, c.status, 1ms, 0, 0);
    // Counted per sample rather than per case, so two cases landing in the same "other" series
    // would have to sum.
    ++want[c.sample];
  }
  // A busy answer on route index 1 is credited to "/b". Busy series exist for every route, so "/a"
  // still shows 0.
  m.CountBusy(1);
  const auto got = samples(written(m));
  for (const auto& [sample, n] : want) {
    SCOPED_TRACE(sample);
    ASSERT_TRUE(got.count(sample));
    EXPECT_EQ(got.at(sample), std::to_string(n));
    // The duration histogram has the same series.
    std::string count = sample;
    // Swaps the counter's name for the histogram's _count name while keeping the labels. Every
    // counted request must appear in both with the same number.
    count.replace(0, std::string_view("tindrel_http_requests_total").size(), "tindrel_http_request_duration_seconds_count");
    EXPECT_EQ(got.at(count), std::to_string(n));
  }
  EXPECT_EQ(got.at(R"(tindrel_http_busy_responses_total{route="/b"})"), "1");
  EXPECT_EQ(got.at(R"(tindrel_http_busy_responses_total{route="/a"})"), "0");
  // Nothing counted and nothing expected shows no sample at all.
  EXPECT_FALSE(got.count(R"(tindrel_http_requests_total{route="/a",method="POST",code="200"})"));
}

TEST(Metrics, ExpectedSeriesShowFromTheFirstScrapeAtZero) {
  Metrics m;
  // Each entry is {route index, method, code}. These series are written before any traffic, with
  // count, sum and the +Inf bucket at 0.
  const Metrics::Expected expected[] = {{0, "GET", 200}, {1, "POST", 503}, {1, "POST", 200}};
  const auto scrape = [&] {
    std::string out;
    m.Write(out, kRoutes, kAudio, expected);
    return samples(out);
  };
  auto got = scrape();
  for (const char* series : {R"(route="/a",method="GET",code="200")", R"(route="/b",method="POST",code="503")"}) {
    SCOPED_TRACE(series);
    EXPECT_EQ(got.at("tindrel_http_requests_total{" + std::string(series) + "}"), "0");
    EXPECT_EQ(got.at("tindrel_http_request_duration_seconds_count{" + std::string(series) + "}"), "0");
    EXPECT_EQ(got.at("tindrel_http_request_duration_seconds_bucket{" + std::string(series) + ",le=\"+Inf\"}"), "0");
    EXPECT_EQ(got.at("tindrel_http_request_duration_seconds_sum{" + std::string(series) + "}"), "0");
  }
  // Two requests on an expected series raise it to 2, while the untouched expected 503 series
  // stays at 0.
  m.CountRequest(1, "POST", 200, 2ms, 0, 0);
  m.CountRequest(1, "POST", 200, 2ms, 0, 0);
  got = scrape();
  EXPECT_EQ(got.at(R"(tindrel_http_requests_total{route="/b",method="POST",code="200"})"), "2");
  EXPECT_EQ(got.at(R"(tindrel_http_requests_total{route="/b",method="POST",code="503"})"), "0");
}

TEST(Metrics, SeriesAreBoundedWhateverTheTraffic) {
  // Every route slot, method and code there is, and more: at most
  // kMaxSeries series, the rest counted under "other" throughout, and
  // every request counted once.
  Metrics m;
  uint64_t sent = 0;
  // Two route indices past the table, eight methods including an unknown one, and statuses 100,
  // 107, … 597 (72 codes). Together they force more combinations than kMaxSeries.
  for (int route = 0; route < Metrics::kRoutes + 2; ++route) {
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "BREW"}) {
      for (int status = 100; status < 600; status += 7) {
        m.CountRequest(route, method, status, 1us, 0, 0);
        ++sent;
      }
    }
  }
  const std::string text = written(m);
  uint64_t total = 0;
  int series = 0;
  for (const auto& [name, value] : samples(text)) {
    if (!name.starts_with("tindrel_http_requests_total{")) continue;
    ++series;
    total += std::stoull(value);
  }
  // The total matching `sent` shows that overflow is folded into "other" and never dropped.
  EXPECT_EQ(total, sent);
  EXPECT_LE(series, Metrics::kMaxSeries);
  EXPECT_GT(std::stoull(samples(text).at(R"(tindrel_http_requests_total{route="other",method="other",code="other"})")),
            0u);
}

TEST(Metrics, DurationBucketsAreCumulativeAndBoundsInclusive) {
  struct Case {
    std::chrono::nanoseconds took;
    const char* first_le;  // the smallest bucket that holds it
  };
  const Case kCases[] = {
      {0ns, "0.0001"},
      {100us, "0.0001"},       // on the bound: le means "less or equal"
      {100us + 1ns, "0.00025"},
      {1ms, "0.001"},
      {2500ms, "2.5"},
      {60s, "60"},
      {61s, "120"},
      {std::chrono::hours(1), "3600"},
      {std::chrono::hours(4), "14400"},  // the longest conversion a server takes
      {std::chrono::hours(4) + 1ns, "+Inf"},
  };
  const std::string series = R"(route="/a",method="GET",code="200")";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.first_le);
    Metrics m;
    m.CountRequest(0, "GET", 200, c.took, 0, 0);
    const auto got = samples(written(m));
    bool reached = false;
    // b runs one past the last bound, and that extra step stands for "+Inf". `reached` turns on at
    // the first bucket that holds the duration and stays on, so the buckets are cumulative. For
    // 1ms, every bound below "0.001" reads 0, and "0.001" and everything above it reads 1.
    for (size_t b = 0; b <= Metrics::kBuckets.size(); ++b) {
      const std::string le = b < Metrics::kBuckets.size() ? std::string(Metrics::kBuckets[b]) : "+Inf";
      reached = reached || le == c.first_le;
      EXPECT_EQ(got.at("tindrel_http_request_duration_seconds_bucket{" + series + ",le=\"" + le + "\"}"),
                reached ? "1" : "0")
          << le;
    }
    EXPECT_EQ(got.at("tindrel_http_request_duration_seconds_count{" + series + "}"), "1");
    // The sum is in seconds as a double. For 2500ms it is 2.5.
    EXPECT_DOUBLE_EQ(std::stod(got.at("tindrel_http_request_duration_seconds_sum{" + series + "}")),
                     std::chrono::duration<double>(c.took).count());
  }
}

TEST(Metrics, BytesModelRunsAudioAndInFlight) {
  Metrics m;
  // Body bytes add up per route: 1000 + 24 = 1024. Response bytes: 77 + 0 = 77.
  m.CountRequest(1, "POST", 200, 1ms, 1000, 77);
  m.CountRequest(1, "POST", 200, 1ms, 24, 0);
  // Run seconds sum to 0.25 + 0.5 = 0.75 across two runs.
  m.CountModelRun(250ms);
  m.CountModelRun(500ms);
  // 24000 samples reads back as 1.5 audio seconds, that is, 16000 samples to a second.
  m.CountAudio(1, 16000 * 3 / 2);
  // The gauge rises on construction and falls on destruction. Moving b into `moved` must not add a
  // third or release twice: the gauge reads 2 inside the block and 1 after it.
  Metrics::InFlight a(&m);
  {
    Metrics::InFlight b(&m);
    Metrics::InFlight moved(std::move(b));
    EXPECT_EQ(samples(written(m)).at("tindrel_http_requests_in_flight"), "2");
  }
  const auto got = samples(written(m));
  EXPECT_EQ(got.at("tindrel_http_requests_in_flight"), "1");
  EXPECT_EQ(got.at(R"(tindrel_http_request_body_bytes_total{route="/b"})"), "1024");
  EXPECT_EQ(got.at(R"(tindrel_http_response_body_bytes_total{route="/b"})"), "77");
  EXPECT_EQ(got.at("tindrel_model_runs_total"), "2");
  EXPECT_EQ(got.at("tindrel_model_run_seconds_total"), "0.75");
  EXPECT_EQ(got.at(R"(tindrel_audio_seconds_total{route="/b"})"), "1.5");
  // A route that takes no audio shows none; one that does shows 0 before any.
  EXPECT_FALSE(got.count(R"(tindrel_audio_seconds_total{route="/a"})"));
  EXPECT_EQ(samples(written(Metrics())).at(R"(tindrel_audio_seconds_total{route="/b"})"), "0");
  // The listener's gauges appear while a source is set.
  EXPECT_FALSE(got.count("tindrel_http_open_connections"));
  // Going by the assertions, the three values are the budget in use (5), the budget (1 << 20 =
  // 1048576) and open connections (3). The source is called at each Write.
  m.SetListenerGauges([] { return Metrics::ListenerGauges{5, 1 << 20, 3}; });
  const auto with = samples(written(m));
  EXPECT_EQ(with.at("tindrel_http_open_connections"), "3");
  EXPECT_EQ(with.at("tindrel_memory_budget_bytes"), "1048576");
  EXPECT_EQ(with.at("tindrel_memory_budget_in_use_bytes"), "5");
  // The model's health appears once it has been checked.
  EXPECT_FALSE(with.count("tindrel_model_healthy"));
  // The health gauge is absent until set. After that it renders false as 0 and true as 1.
  m.SetModelHealthy(false);
  EXPECT_EQ(samples(written(m)).at("tindrel_model_healthy"), "0");
  m.SetModelHealthy(true);
  EXPECT_EQ(samples(written(m)).at("tindrel_model_healthy"), "1");
}

TEST(Metrics, CountsFromManyThreadsAddUp) {
  Metrics m;
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread wraps every request in an InFlight. The gauge must be back at 0 after the join,
    // and none of the 8 × 20000 = 160000 concurrent increments may be lost. Body bytes come to 3 ×
    // 160000.
    threads.emplace_back([&m] {
      for (int i = 0; i < kEach; ++i) {
        Metrics::InFlight f(&m);
        m.CountRequest(0, "POST", 200, 1us, 3, 5);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const auto got = samples(written(m));
  const std::string n = std::to_string(kThreads * kEach);
  EXPECT_EQ(got.at(R"(tindrel_http_requests_total{route="/a",method="POST",code="200"})"), n);
  EXPECT_EQ(got.at(R"(tindrel_http_request_duration_seconds_count{route="/a",method="POST",code="200"})"), n);
  EXPECT_EQ(got.at(R"(tindrel_http_request_body_bytes_total{route="/a"})"), std::to_string(3 * kThreads * kEach));
  EXPECT_EQ(got.at("tindrel_http_requests_in_flight"), "0");
}

TEST(MeteredEmbedder, CountsEveryRunAndPassesResultsThrough) {
  Metrics m;
  UnitEmbedder inner;
  MeteredEmbedder metered(&inner, &m);
  const std::vector<float> clip(16000, 0.1f);
  // A success and a failure both pass through unchanged, error text included. Both runs count
  // toward tindrel_model_runs_total, and Dim is forwarded from the inner embedder.
  ASSERT_TRUE(metered.Embed(16000, clip).ok());
  inner.fail = base::Error::New("boom");
  const base::Result<std::vector<float>> failed = metered.Embed(16000, clip);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "boom");
  EXPECT_EQ(metered.Dim(), 2);
  EXPECT_EQ(inner.calls, 2);
  EXPECT_EQ(samples(written(m)).at("tindrel_model_runs_total"), "2");
}

using Fixture = api_test::ServerFixture<UnitEmbedder>;

Request get(std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.headers = std::move(headers);
  return r;
}

// Builds a body of two bytes per sample, with only the second byte of each pair set, to (i % 50) ×
// 2. content_length matches the body size and the Content-Type is audio/l16.
Request postAudio(std::string path, size_t samples_count) {
  Request r;
  r.method = "POST";
  r.path = std::move(path);
  r.body.assign(samples_count * 2, '\0');
  for (size_t i = 0; i < samples_count; ++i) r.body[2 * i + 1] = static_cast<char>((i % 50) * 2);
  r.content_length = static_cast<int64_t>(r.body.size());
  r.headers = {{"Content-Type", "audio/l16"}};
  return r;
}

TEST(MetricsRoute, ShowsTheTrafficServedAndIsNotLogged) {
  Fixture f;
  Metrics m;
  f.server.Stats = &m;
  // 24000 samples give 48000 body bytes, and 1.5 audio seconds at 16000 a second, as checked
  // below.
  ASSERT_EQ(f.serve(postAudio("/v1/embed", 24000)).status, 200);
  Request score;
  score.method = "POST";
  score.path = "/v1/score";
  score.body = R"({"a":[1,0],"b":[0,1]})";
  ASSERT_EQ(f.serve(score).status, 200);
  ASSERT_EQ(f.serve(get("/nope")).status, 404);
  ASSERT_EQ(f.serve(get("/ui/app.js")).status, 200);
  // The log line count before the scrape. The scrape must add none.
  const size_t logged = f.lines.size();

  const Response r = f.serve(get("/metrics"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(f.lines.size(), logged);  // a scrape is never logged
  const std::vector<std::pair<std::string, std::string>> want_headers = {
      {"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}};
  EXPECT_EQ(r.headers, want_headers);
  const auto got = samples(r.body);
  EXPECT_EQ(got.at(R"(tindrel_http_requests_total{route="/v1/embed",method="POST",code="200"})"), "1");
  EXPECT_EQ(got.at(R"(tindrel_http_requests_total{route="/v1/score",method="POST",code="200"})"), "1");
  // An unknown path is counted under route "other", with its real method and code.
  EXPECT_EQ(got.at(R"(tindrel_http_requests_total{route="other",method="GET",code="404"})"), "1");
  // A file of the page is counted under the page's route.
  EXPECT_EQ(got.at(R"(tindrel_http_requests_total{route="/ui/",method="GET",code="200"})"), "1");
  // Every answer a route gives shows from the first scrape on, at zero
  // before its first request: here, one route's every code.
  for (const int code : {200, 400, 401, 413, 415, 500, 503}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(got.at(R"(tindrel_http_requests_total{route="/v1/diarize",method="POST",code=")" + std::to_string(code) + "\"}"),
              "0");
  }
  EXPECT_EQ(got.at(R"(tindrel_http_request_body_bytes_total{route="/v1/embed"})"), "48000");
  EXPECT_EQ(got.at(R"(tindrel_audio_seconds_total{route="/v1/embed"})"), "1.5");
  EXPECT_EQ(got.at(R"(tindrel_audio_seconds_total{route="/v1/diarize"})"), "0");
  // Reads 1 because the scrape being rendered is itself in flight.
  EXPECT_EQ(got.at("tindrel_http_requests_in_flight"), "1");  // the scrape itself
  EXPECT_EQ(got.at(R"(tindrel_build_info{version="0.1.0",model="test-model"})"), "1");
  for (const char* name : {"process_resident_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds", "process_virtual_memory_bytes"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.count(name));
    EXPECT_GT(std::stod(got.at(name)), 0);
  }
  // Counted in clock ticks: a young process may not have used one yet.
  ASSERT_TRUE(got.count("process_cpu_seconds_total"));
  // A young process may show 0 here, so this is only checked for being present and not negative.
  EXPECT_GE(std::stod(got.at("process_cpu_seconds_total")), 0);
  // Scrapes count themselves from the next one on.
  const auto again = samples(f.serve(get("/metrics")).body);
  EXPECT_EQ(again.at(R"(tindrel_http_requests_total{route="/metrics",method="GET",code="200"})"), "1");
  // Every metric has its help and type, once.
  for (const char* name : {"tindrel_http_requests_total", "tindrel_http_request_duration_seconds",
                           "tindrel_model_runs_total", "tindrel_build_info", "process_open_fds"}) {
    SCOPED_TRACE(name);
    const std::string help = std::string("# HELP ") + name + " ";
    EXPECT_NE(r.body.find(help), std::string::npos);
    // The first and last match being the same proves exactly one HELP line per metric family. The
    // histogram's HELP line appears once, under its base name.
    EXPECT_EQ(r.body.find(help), r.body.rfind(help));
  }
}

TEST(MetricsRoute, NeedsAKeyInHostedModeAndWorksWithoutCounters) {
  // Configuring a key puts the server in hosted mode, so /metrics answers 401 without a matching
  // Bearer header.
  Fixture f({"k1"});
  Request scrape = get("/metrics");
  EXPECT_EQ(f.serve(scrape).status, 401);
  scrape.headers = {{"Authorization", "Bearer k1"}};
  const Response r = f.serve(scrape);
  EXPECT_EQ(r.status, 200);
  // No Stats: every counter at zero, build and process still there.
  EXPECT_THAT(r.body, HasSubstr("tindrel_model_runs_total 0\n"));
  EXPECT_THAT(r.body, HasSubstr("tindrel_build_info{version=\"0.1.0\",model=\"test-model\"} 1\n"));
  // A value with the format's special characters is escaped.
  f.server.Version = "1\"2\\3\n";
  EXPECT_THAT(f.serve(scrape).body, HasSubstr(R"(tindrel_build_info{version="1\"2\\3\n",model="test-model"} 1)"));
  scrape.method = "HEAD";
  EXPECT_EQ(f.serve(scrape).status, 200);
  // No log line mentions /metrics, not even the rejected 401 scrape or the HEAD.
  for (const std::string& line : f.lines) EXPECT_THAT(line, Not(HasSubstr("/metrics")));
}

TEST(OpenApiRoute, AnswersTheDocumentBytesWithoutAKey) {
  std::ifstream in(std::string(TINDREL_SOURCE_DIR) + "/docs/openapi.json", std::ios::binary);
  ASSERT_TRUE(in);
  std::ostringstream file;
  file << in.rdbuf();
  // A size floor so that an empty or cut-short file cannot pass the byte comparison trivially.
  ASSERT_GT(file.str().size(), 1000u);
  // A key is configured, yet the document is served without Authorization.
  Fixture f({"k1"});
  const Response r = f.serve(get("/openapi.json"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, file.str());
  const std::vector<std::pair<std::string, std::string>> want_headers = {{"Content-Type", "application/json"}};
  EXPECT_EQ(r.headers, want_headers);
  // Every route of the table is described.
  for (const std::string_view path : RoutePaths()) {
    SCOPED_TRACE(path);
    EXPECT_THAT(r.body, HasSubstr("\"" + std::string(path) + "\": {"));
  }
  Request post = get("/openapi.json");
  post.method = "POST";
  // Only reads are allowed here, so POST answers 405.
  EXPECT_EQ(f.serve(post).status, 405);
  // The page's routes answer as described (the answers are checked
  // against the document with the others').
  EXPECT_EQ(f.serve(get("/ui")).status, 301);
  EXPECT_EQ(f.serve(get("/ui/")).status, 200);
}

}  // namespace
}  // namespace api
