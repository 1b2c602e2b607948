// The voice-activity detector driven through a VadApi of fake C functions:
// the config record, how the audio is fed, how stretches come back joined,
// and every failure path. Nothing is loaded in this program.
#include "sherpa/vad.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace sherpa {
namespace {

const void* const kVad = reinterpret_cast<const void*>(uintptr_t{0xDAD});

// A detector that calls a window speech when any of its samples is above
// 0.5, as the library does per window: a stretch starts at the first
// speech window and ends at the first window that is not, or at a flush.
struct Fake {
  std::vector<std::string> calls;
  std::string throw_in;
  const void* create_result = kVad;
  bool bad_segment = false;

  // Observations.
  unsigned char config[sizeof(VadConfig)] = {};
  std::string model, provider;
  float buffer_seconds = 0;
  std::vector<int32_t> fed_sizes;
  int destroyed = 0;

  // State.
  int64_t fed = 0;
  int64_t start = -1;
  std::vector<std::pair<int64_t, int64_t>> queue;
};
Fake* fake = nullptr;

void maybeThrow(const char* name) {
  fake->calls.push_back(name);
  if (fake->throw_in == name) throw std::runtime_error("boom");
}

VadHandle fakeCreate(const VadConfig* c, float buffer) {
  maybeThrow("create");
  std::memcpy(fake->config, c, sizeof(VadConfig));
  fake->model = c->silero.model;
  fake->provider = c->provider;
  fake->buffer_seconds = buffer;
  return fake->create_result;
}
void fakeDestroy(VadHandle) { ++fake->destroyed; }
void fakeAccept(VadHandle, const float* s, int32_t n) {
  maybeThrow("accept");
  fake->fed_sizes.push_back(n);
  bool speech = false;
  for (int32_t i = 0; i < n; ++i) speech = speech || s[i] > 0.5f;
  if (speech && fake->start < 0) fake->start = fake->fed;
  if (!speech && fake->start >= 0) {
    fake->queue.emplace_back(fake->start, fake->fed);
    fake->start = -1;
  }
  fake->fed += n;
}
int32_t fakeEmpty(VadHandle) { return fake->queue.empty() ? 1 : 0; }
int32_t fakeDetected(VadHandle) {
  fake->calls.push_back("detected");
  return fake->start >= 0 ? 1 : 0;
}
void fakePop(VadHandle) { fake->queue.erase(fake->queue.begin()); }
const SpeechSegment* fakeFront(VadHandle) {
  auto* s = new SpeechSegment;
  s->start = static_cast<int32_t>(fake->queue.front().first);
  s->n = static_cast<int32_t>(fake->queue.front().second - fake->queue.front().first);
  if (fake->bad_segment) s->start = -5;
  return s;
}
void fakeDestroySegment(const SpeechSegment* s) { delete s; }
void fakeFlush(VadHandle) {
  maybeThrow("flush");
  if (fake->start >= 0) fake->queue.emplace_back(fake->start, fake->fed);
  fake->start = -1;
}
void fakeReset(VadHandle) {
  maybeThrow("reset");
  fake->fed = 0;
  fake->start = -1;
  fake->queue.clear();
}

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

class VadTest : public ::testing::Test {
 protected:
  void SetUp() override { fake = &f_; }
  void TearDown() override { fake = nullptr; }
  Fake f_;
  VadApi api_ = fakeApi();
};

// 8 s with speech over [1, 3.5) s and [5, 5.5) s.
std::vector<float> twoStretches() {
  std::vector<float> s(8 * 16000, 0.0f);
  for (int i = 16000; i < 56000; ++i) s[i] = 1;
  for (int i = 80000; i < 88000; ++i) s[i] = 1;
  return s;
}

TEST_F(VadTest, ConfigRecord) {
  for (const auto& [threads, want] : std::vector<std::pair<int64_t, int32_t>>{{0, 1}, {-3, 1}, {4, 4}, {100000, 256}}) {
    SCOPED_TRACE(threads);
    auto vad = VoiceActivityDetector::New(api_, "dir/silero_vad.onnx", threads);
    ASSERT_TRUE(vad.ok()) << vad.error().text();
    const unsigned char* raw = f_.config;
    auto f32 = [&](size_t at) { float v; std::memcpy(&v, raw + at, 4); return v; };
    auto i32 = [&](size_t at) { int32_t v; std::memcpy(&v, raw + at, 4); return v; };
    EXPECT_EQ(f_.model, "dir/silero_vad.onnx");
    EXPECT_EQ(f32(8), 0.5f);     // threshold
    EXPECT_EQ(f32(12), 0.1f);    // min silence
    EXPECT_EQ(f32(16), 0.1f);    // min speech
    EXPECT_EQ(i32(20), 512);     // window
    EXPECT_EQ(f32(24), 600.0f);  // max speech
    EXPECT_EQ(i32(32), 16000);
    EXPECT_EQ(i32(36), want);
    EXPECT_EQ(f_.provider, "cpu");
    EXPECT_EQ(i32(48), 0);
    for (size_t at = 56; at < sizeof(VadConfig); ++at) EXPECT_EQ(raw[at], 0) << "ten-vad byte " << at;
    EXPECT_EQ(f_.buffer_seconds, 4.0f);
  }
}

// Fed a window at a time, flushed each second inside speech (which cuts a
// stretch), and joined again: two stretches, on window edges.
TEST_F(VadTest, StretchesJoinedAcrossFlushes) {
  auto vad = VoiceActivityDetector::New(api_, "m.onnx", 1);
  ASSERT_TRUE(vad.ok());
  f_.calls.clear();
  const std::vector<float> s = twoStretches();
  auto spans = (*vad)->Speech(s);
  ASSERT_TRUE(spans.ok()) << spans.error().text();
  ASSERT_EQ(spans->size(), 2u);
  EXPECT_EQ((*spans)[0].start, 15872);  // the window holding sample 16000
  EXPECT_EQ((*spans)[0].end, 56320);    // the first window after 56000 without speech
  EXPECT_EQ((*spans)[1].start, 79872);
  EXPECT_EQ((*spans)[1].end, 88064);
  EXPECT_EQ(f_.fed_sizes.size(), s.size() / 512);
  for (int32_t n : f_.fed_sizes) EXPECT_EQ(n, 512);
  int flushes = 0;
  for (const std::string& c : f_.calls) flushes += c == "flush";
  EXPECT_GE(flushes, 3);  // two inside the first stretch, one at the end
  EXPECT_EQ(f_.calls.front(), "reset");
  EXPECT_EQ(f_.calls.back(), "reset");
  // A second recording starts afresh and gives the same.
  auto again = (*vad)->Speech(s);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[1].end, 88064);
}

TEST_F(VadTest, Silence) {
  auto vad = VoiceActivityDetector::New(api_, "m.onnx", 1);
  ASSERT_TRUE(vad.ok());
  std::vector<float> s(16000, 0.0f);
  auto spans = (*vad)->Speech(s);
  ASSERT_TRUE(spans.ok());
  EXPECT_TRUE(spans->empty());
  auto none = (*vad)->Speech({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(VadTest, Failures) {
  struct Case {
    const char* throw_in;
    bool bad_segment;
    std::string want;
  };
  const Case cases[] = {
      {"accept", false, "sherpa: SherpaOnnxVoiceActivityDetectorAcceptWaveform: boom"},
      {"flush", false, "sherpa: SherpaOnnxVoiceActivityDetectorFlush: boom"},
      {"", true, "sherpa: VAD segment out of range"},
  };
  const std::vector<float> s = twoStretches();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    f_ = Fake();
    auto vad = VoiceActivityDetector::New(api_, "m.onnx", 1);
    ASSERT_TRUE(vad.ok());
    f_.throw_in = c.throw_in;
    f_.bad_segment = c.bad_segment;
    auto spans = (*vad)->Speech(s);
    ASSERT_FALSE(spans.ok());
    EXPECT_EQ(spans.error().text(), c.want);
    // Reset after the failure, and usable again.
    EXPECT_EQ(f_.calls.back(), "reset");
    f_.throw_in.clear();
    f_.bad_segment = false;
    auto again = (*vad)->Speech(s);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again->size(), 2u);
  }
}

TEST_F(VadTest, Create) {
  f_.create_result = nullptr;
  auto null = VoiceActivityDetector::New(api_, "m.onnx", 1);
  ASSERT_FALSE(null.ok());
  EXPECT_EQ(null.error().text(), "sherpa: could not load VAD model m.onnx");
  f_.throw_in = "create";
  auto thrown = VoiceActivityDetector::New(api_, "m.onnx", 1);
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().text(), "sherpa: could not load VAD model m.onnx: boom");
  VadApi partial = api_;
  partial.reset = nullptr;
  auto unbound = VoiceActivityDetector::New(partial, "m.onnx", 1);
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error().text(), "sherpa: libraries not loaded");
  EXPECT_EQ(f_.destroyed, 0);
  f_ = Fake();
  {
    auto vad = VoiceActivityDetector::New(api_, "m.onnx", 1);
    ASSERT_TRUE(vad.ok());
  }
  EXPECT_EQ(f_.destroyed, 1);
}

// Without a Load there is no process-wide API to bind from.
TEST(VadLoad, NotLoaded) {
  auto vad = VoiceActivityDetector::New(testing::TempDir() + "/none.onnx", 1);
  ASSERT_FALSE(vad.ok());
  EXPECT_NE(vad.error().text().find("could not load VAD model"), std::string::npos) << vad.error().text();
}

}  // namespace
}  // namespace sherpa
