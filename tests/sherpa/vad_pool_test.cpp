// The speech detector pool: each pass gets a detector instance of its own
// and runs in pieces on the model's lanes, so two diarizations detect
// speech side by side, a pass in pieces finds what one call finds, and a
// cancelled pass stops at its next piece.
#include "sherpa/vad_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace sherpa {
namespace {

using namespace std::chrono_literals;

// A detector of the fake library: speech is every window whose first
// sample is above one half.
struct Det {
  int64_t fed = 0;
  int64_t start = -1;
  std::vector<std::pair<int64_t, int64_t>> queue;
};

// Called on every window fed, with the handle; may block.
std::function<void(Det*)> on_accept;
std::atomic<int> created{0};

VadHandle fakeCreate(const VadConfig*, float) {
  ++created;
  return new Det;
}
void fakeDestroy(VadHandle h) { delete static_cast<const Det*>(h); }
Det* det(VadHandle h) { return const_cast<Det*>(static_cast<const Det*>(h)); }
void fakeAccept(VadHandle h, const float* s, int32_t n) {
  Det* d = det(h);
  if (on_accept) on_accept(d);
  const bool speech = s[0] > 0.5f;
  if (speech && d->start < 0) d->start = d->fed;
  if (!speech && d->start >= 0) {
    d->queue.emplace_back(d->start, d->fed);
    d->start = -1;
  }
  d->fed += n;
}
int32_t fakeEmpty(VadHandle h) { return det(h)->queue.empty() ? 1 : 0; }
int32_t fakeDetected(VadHandle h) { return det(h)->start >= 0 ? 1 : 0; }
void fakePop(VadHandle h) { det(h)->queue.erase(det(h)->queue.begin()); }
const SpeechSegment* fakeFront(VadHandle h) {
  auto* s = new SpeechSegment;
  s->start = static_cast<int32_t>(det(h)->queue.front().first);
  s->n = static_cast<int32_t>(det(h)->queue.front().second - det(h)->queue.front().first);
  return s;
}
void fakeDestroySegment(const SpeechSegment* s) { delete s; }
void fakeFlush(VadHandle h) {
  Det* d = det(h);
  if (d->start >= 0) d->queue.emplace_back(d->start, d->fed);
  d->start = -1;
}
void fakeReset(VadHandle h) { *det(h) = Det{}; }

VadApi fakeApi() {
  VadApi api;
  api.create = fakeCreate;
  api.destroy = fakeDestroy;
  api.accept_waveform = fakeAccept;
  api.empty = fakeEmpty;
  api.detected = fakeDetected;
  api.pop = fakePop;
  api.front = fakeFront;
  api.destroy_segment = fakeDestroySegment;
  api.flush = fakeFlush;
  api.reset = fakeReset;
  return api;
}

class VadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    on_accept = nullptr;
    created = 0;
  }
  void TearDown() override { on_accept = nullptr; }
  VadApi api_ = fakeApi();
};

// 20 s with speech over [1, 3.5) s, [5, 9) s and [12.2, 19) s: several
// pieces long, stretches across piece boundaries.
std::vector<float> recording() {
  std::vector<float> s(20 * 16000, 0.0f);
  for (auto [from, to] : {std::pair{1.0, 3.5}, {5.0, 9.0}, {12.2, 19.0}}) {
    for (auto i = static_cast<int64_t>(from * 16000); i < static_cast<int64_t>(to * 16000); ++i) s[i] = 1;
  }
  return s;
}

TEST_F(VadPoolTest, APassInPiecesFindsWhatOneCallFinds) {
  speaker::ModelLanes lanes(2);
  auto pool = VadPool::New(api_, "silero_vad.onnx", 1, &lanes);
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  auto whole = VoiceActivityDetector::New(api_, "silero_vad.onnx", 1);
  ASSERT_TRUE(whole.ok());
  std::vector<float> samples = recording();
  ASSERT_GT(samples.size(), 3 * static_cast<size_t>(VadPool::kPieceSamples));
  auto want = (*whole)->Speech(samples);
  ASSERT_TRUE(want.ok());
  ASSERT_EQ(want->size(), 3u);
  auto got = (*pool)->ForRequest(nullptr)->Speech(samples);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), want->size());
  for (size_t i = 0; i < got->size(); ++i) {
    EXPECT_EQ((*got)[i].start, (*want)[i].start);
    EXPECT_EQ((*got)[i].end, (*want)[i].end);
  }
  // A second pass reuses the instance.
  ASSERT_TRUE((*pool)->ForRequest(nullptr)->Speech(samples).ok());
  EXPECT_EQ((*pool)->Instances(), 1);
}

// Two passes at once each get an instance and are inside the library at
// the same time: neither waits for the other's whole recording. (Each
// pass's first window waits until the other pass is inside the library
// too; with one lock over every pass, that never happens.)
TEST_F(VadPoolTest, TwoPassesProgressTogether) {
  speaker::ModelLanes lanes(2);
  auto pool = VadPool::New(api_, "silero_vad.onnx", 1, &lanes);
  ASSERT_TRUE(pool.ok());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Det*> inside;
  bool met = false;
  on_accept = [&](Det* d) {
    std::unique_lock<std::mutex> lock(mu);
    if (met || d->fed != 0) return;
    inside.push_back(d);
    cv.notify_all();
    met = cv.wait_for(lock, 20s, [&] { return inside.size() >= 2; });
  };
  const std::vector<float> samples = recording();
  base::Result<std::vector<speaker::SpeechSpan>> a = base::Error::New("not run"), b = base::Error::New("not run");
  std::thread ta([&] { a = (*pool)->ForRequest(nullptr)->Speech(samples); });
  std::thread tb([&] { b = (*pool)->ForRequest(nullptr)->Speech(samples); });
  ta.join();
  tb.join();
  EXPECT_TRUE(met);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 3u);
  EXPECT_EQ(b->size(), 3u);
  EXPECT_EQ((*pool)->Instances(), 2);
}

// A pass whose Context is cancelled part-way stops at its next piece: it
// fails with ErrCanceled and feeds no window past the piece in progress.
TEST_F(VadPoolTest, ACancelledPassStops) {
  speaker::ModelLanes lanes(1);
  auto pool = VadPool::New(api_, "silero_vad.onnx", 1, &lanes);
  ASSERT_TRUE(pool.ok());
  base::Context ctx;
  int64_t windows = 0;
  on_accept = [&](Det*) {
    if (++windows == 10) ctx.Cancel();  // inside the first piece
  };
  auto r = (*pool)->ForRequest(&ctx)->Speech(recording());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled())) << r.error().text();
  EXPECT_EQ(windows, VadPool::kPieceSamples / VoiceActivityDetector::kWindowSamples);
  EXPECT_EQ(lanes.Waiting(), 0);
  // The instance went back to the pool and serves the next pass.
  on_accept = nullptr;
  EXPECT_TRUE((*pool)->ForRequest(nullptr)->Speech(recording()).ok());
  EXPECT_EQ((*pool)->Instances(), 1);
}

}  // namespace
}  // namespace sherpa
