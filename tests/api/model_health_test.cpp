// Whether the model can embed: ModelHealth's checks, GET /api/health and
// the metric, with a model whose answers the test sets.
#include "api/model_health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "api/metered_embedder.h"
#include "api/server.h"
#include "support/api_fixture.h"

namespace api {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Answers what `mode` says: a unit vector, NaNs, zeros or an error; or an
// error for every clip but one of one second (the check's).
class SetModel : public speaker::Embedder {
 public:
  enum Mode { kOk, kNaN, kZero, kError, kFailsOtherClips };
  int64_t Dim() const override { return 3; }
  base::Result<std::vector<float>> Embed(int64_t, std::span<const float> samples) override {
    ++runs;
    last_samples = samples.size();
    switch (mode.load()) {
      case kOk: return std::vector<float>{1, 0, 0};
      case kNaN: return std::vector<float>(3, std::numeric_limits<float>::quiet_NaN());
      case kZero: return std::vector<float>(3, 0.0f);
      case kError: return base::Error::New("sherpa: compute failed");
      case kFailsOtherClips:
        if (samples.size() == 16000) return std::vector<float>{1, 0, 0};
        return base::Error::New("sherpa: compute failed");
    }
    return base::Error::New("unreachable");
  }
  std::atomic<Mode> mode{kOk};
  std::atomic<int> runs{0};
  std::atomic<size_t> last_samples{0};
};

std::string metricValue(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return "<none>";
  const size_t start = at + name.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

// Waits (without a verdict on how long it takes) until `health` is as
// `healthy` says; false after 30 s.
bool waitFor(const ModelHealth& health, bool healthy) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (health.Now().healthy != healthy) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ModelHealth, TheCheckTellsAModelThatCannotEmbed) {
  struct Case {
    SetModel::Mode mode;
    const char* failure;  // "" when healthy
  };
  const Case kCases[] = {
      {SetModel::kOk, ""},
      {SetModel::kNaN, "model check: model returned non-finite values"},
      {SetModel::kZero, "model check: model returned a zero vector"},
      {SetModel::kError, "model check: sherpa: compute failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.failure);
    SetModel model;
    model.mode = c.mode;
    Metrics metrics;
    ModelHealth health(&model, &metrics);
    const base::Error err = health.Check();
    EXPECT_EQ(err.text(), c.failure);
    EXPECT_EQ(health.Now().healthy, *c.failure == '\0');
    EXPECT_EQ(health.Now().failure, c.failure);
    EXPECT_EQ(model.last_samples, 16000u);  // one second of the known clip
    std::string out;
    metrics.Write(out, {}, {});
    EXPECT_EQ(metricValue(out, "tindrel_model_healthy"), *c.failure == '\0' ? "1" : "0");
  }
  // The clip is the same every time, and sound, not silence.
  const std::span<const float> clip = ModelHealth::Clip();
  ASSERT_EQ(clip.size(), 16000u);
  EXPECT_GT(speaker::RMS(clip), 0.01);
  EXPECT_EQ(std::vector<float>(clip.begin(), clip.end()),
            std::vector<float>(ModelHealth::Clip().begin(), ModelHealth::Clip().end()));
}

TEST(ModelHealth, AFailedRunBringsACheckAndASucceedingOneTheAllClear) {
  SetModel model;
  Metrics metrics;
  ModelHealth health(&model, &metrics);
  MeteredEmbedder metered(&health, &metrics);
  ASSERT_TRUE(health.Check().ok());
  const std::vector<float> clip(24000, 0.1f);

  // A run fails: a check follows in the background and finds the model
  // failing too.
  model.mode = SetModel::kNaN;
  const base::Result<std::vector<float>> r = metered.Embed(16000, clip);
  ASSERT_TRUE(r.ok());  // passed through unchanged: the engine refuses NaN
  EXPECT_TRUE(std::isnan((*r)[0]));
  ASSERT_TRUE(waitFor(health, false));
  EXPECT_EQ(health.Now().failure, "model check: model returned non-finite values");

  // The model mends: the next run that succeeds clears it at once.
  model.mode = SetModel::kOk;
  ASSERT_TRUE(metered.Embed(16000, clip).ok());
  EXPECT_TRUE(health.Now().healthy);
  EXPECT_EQ(health.Now().failure, "");

  // A run that fails on one clip while the model embeds the known one
  // leaves it healthy once the check has run.
  model.mode = SetModel::kFailsOtherClips;
  const int runs = model.runs;
  EXPECT_FALSE(metered.Embed(16000, clip).ok());
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (model.runs < runs + 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_GT(model.runs, runs + 1);  // the check ran
  EXPECT_TRUE(health.Now().healthy);

  // The checks' own runs are not the requests': only the three counted.
  std::string out;
  metrics.Write(out, {}, {});
  EXPECT_EQ(metricValue(out, "tindrel_model_runs_total"), "3");
  health.Stop();
  // Stopped: a failing run starts no check any more.
  model.mode = SetModel::kNaN;
  const int before = model.runs;
  (void)metered.Embed(16000, clip);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(model.runs, before + 1);
}

using Fixture = api_test::ServerFixture<SetModel>;

TEST(HealthRoute, ReportsAModelThatCannotEmbedAndKeepsTheAnswerOfOneThatCan) {
  Fixture f;
  Request probe;
  probe.method = "GET";
  probe.path = "/api/health";
  // No health watch: the answer of 0.1.
  const std::string ok = "{\"auth\":false,\"dim\":3,\"model\":\"test-model\",\"status\":\"ok\",\"version\":\"0.1.0\"}\n";
  EXPECT_EQ(f.serve(probe).body, ok);

  ModelHealth health(&f.fake, nullptr);
  f.server.Health = &health;
  ASSERT_TRUE(health.Check().ok());
  Response r = f.serve(probe);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, ok);

  f.fake.mode = SetModel::kNaN;
  ASSERT_FALSE(health.Check().ok());
  r = f.serve(probe);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            "{\"auth\":false,\"dim\":3,\"error\":\"model check: model returned non-finite values\",\"model\":\"test-model\","
            "\"status\":\"model_failing\",\"version\":\"0.1.0\"}\n");
  EXPECT_EQ(api_test::Header(r, "Content-Type"), "application/json");
  EXPECT_EQ(api_test::Header(r, "Retry-After"), "<none>");  // not busy: retrying soon will not help
  probe.method = "HEAD";
  EXPECT_EQ(f.serve(probe).status, 503);

  // A failing model's 503 is no busy answer in the metrics, and health
  // probes stay unlogged.
  Metrics m;
  f.server.Stats = &m;
  probe.method = "GET";
  ASSERT_EQ(f.serve(probe).status, 503);
  std::string out;
  m.Write(out, RoutePaths(), AudioRoutes());
  EXPECT_THAT(out, HasSubstr("tindrel_http_requests_total{route=\"/api/health\",method=\"GET\",code=\"503\"} 1\n"));
  EXPECT_THAT(out, HasSubstr("tindrel_http_busy_responses_total{route=\"/api/health\"} 0\n"));
  EXPECT_TRUE(f.lines.empty());
}

}  // namespace
}  // namespace api
