/*
 * Tests the speaker Engine through a FakeEmbedder that stands in for the model, recording each
 * call's rate, data pointer and length and answering either a fixed vector or a scripted per-call
 * result. Engine::Embed is checked for its half-second minimum, normalisation of the model's
 * vector and refusal of zero or non-finite output. Engine::Windows is checked for refused window,
 * hop and minimum-length values, where windows start and end, the loudness gate and how one
 * failing model run ends the whole call. WindowedSamples is compared with sums taken from real and
 * plain walks, and RMS with exact values and its four-decimal rounding. Each case builds its own
 * fake so that call counts start from zero.
 */
#include "speaker/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace speaker {
namespace {

// Used both for refusal cases and to check that WindowedSamples answers -1 for non-finite
// arguments.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Records every call; answers with `respond` (default: the vector (3, 4)).
class FakeEmbedder : public Embedder {
 public:
  // Keeps the pointer rather than a copy of the samples, so tests can prove the engine hands the
  // model views into the caller's clip.
  struct Call {
    int64_t rate;
    const float* data;
    size_t size;
  };

  int64_t Dim() const override { return 2; }

  base::Result<std::vector<float>> Embed(int64_t sample_rate,
                                         std::span<const float> samples) override {
    calls.push_back({sample_rate, samples.data(), samples.size()});
    // The index passed is zero-based, because the call is pushed first: the first model run sees
    // 0, which lets EmbedderFailureFailsTheWholeCall fail the nth window.
    if (respond) return respond(calls.size() - 1, samples);
    // (3, 4) has length 5, so a normalising engine reports (0.6, 0.8), the embedding every Walk
    // case expects.
    return std::vector<float>{3, 4};
  }

  // Left empty, Embed falls back to the fixed (3, 4).
  std::function<base::Result<std::vector<float>>(size_t call, std::span<const float>)> respond;
  std::vector<Call> calls;
};

std::vector<float> constant(size_t n, float v) { return std::vector<float>(n, v); }

TEST(EngineEmbed, LengthLimitAndRate) {
  FakeEmbedder fake;
  const Engine engine{"test-model", &fake};
  EXPECT_EQ(engine.Dim(), 2);

  // 7999 samples is one short of 8000, which is 0.5 s at 16000 Hz, so the engine refuses it
  // without calling the model.
  const std::vector<float> short_clip = constant(7999, 0.1f);
  base::Result<std::vector<float>> r = engine.Embed(short_clip);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrClipTooShort());  // the sentinel itself, unwrapped
  EXPECT_EQ(r.error().text(), "clip shorter than 0.5 s");
  EXPECT_TRUE(fake.calls.empty());

  // Exactly 8000 samples is the smallest clip accepted.
  const std::vector<float> clip = constant(8000, 0.1f);
  r = engine.Embed(clip);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].rate, 16000);
  EXPECT_EQ(fake.calls[0].data, clip.data());  // handed through, not copied
  EXPECT_EQ(fake.calls[0].size, 8000u);
}

TEST(EngineEmbed, ModelOutputs) {
  const base::Error model_failure = base::Error::New("sherpa: something broke");
  struct Case {
    std::string name;
    base::Result<std::vector<float>> model;
    std::vector<float> want;  // empty: error expected
    std::string error;
  };
  // Four equal components divide by twice one of them, so "smallest floats" expects 0.5 each; that
  // needs a norm that does not vanish, though denorm_min squared is zero in float. An empty vector
  // counts as a zero vector.
  const Case cases[] = {
      {"normalised", std::vector<float>{3, 4}, {0.6f, 0.8f}, ""},
      {"already unit", std::vector<float>{0, -1, 0}, {0, -1, 0}, ""},
      {"zero vector", std::vector<float>{0, 0}, {}, "model returned a zero vector"},
      {"empty vector", std::vector<float>{}, {}, "model returned a zero vector"},
      {"model error", model_failure, {}, "sherpa: something broke"},
      {"NaN", std::vector<float>{std::nanf(""), 1}, {}, "model returned non-finite values"},
      {"all NaN", std::vector<float>(192, std::nanf("")), {}, "model returned non-finite values"},
      {"infinity", std::vector<float>{1, -std::numeric_limits<float>::infinity()}, {},
       "model returned non-finite values"},
      {"smallest floats", std::vector<float>(4, std::numeric_limits<float>::denorm_min()),
       std::vector<float>(4, 0.5f), ""},
  };
  const std::vector<float> clip = constant(16000, 0.1f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEmbedder fake;
    // Captures the case by reference and returns a copy of its Result on every call.
    fake.respond = [&](size_t, std::span<const float>) { return c.model; };
    base::Result<std::vector<float>> r = Engine{"m", &fake}.Embed(clip);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // The embedder's error comes back as the same error, not a copy of its text.
  FakeEmbedder fake;
  // Compared by equality below, not by text, so the engine must pass the embedder's error through
  // unchanged.
  fake.respond = [&](size_t, std::span<const float>) { return model_failure; };
  base::Result<std::vector<float>> r = Engine{"m", &fake}.Embed(clip);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), model_failure);
}

TEST(EngineWindows, RefusesUnusableWindowAndHop) {
  struct Case {
    std::string name;
    double window, hop, min_len;
    std::string error;
  };
  // The cases fix the order of the checks: sign first, where NaN compares false and passes while
  // -Inf fails, even with a NaN hop; then finiteness, then the one-sample and 2^63-sample bounds.
  // For example, 1e16 s is 1.6e20 samples, above 2^63 (about 9.2e18).
  const std::string positive = "window and hop must be positive";
  const Case cases[] = {
      {"window 0", 0, 3, 1.5, positive},
      {"window negative", -3, 3, 1.5, positive},
      {"hop 0", 3, 0, 1.5, positive},
      {"hop -1", 3, -1, 1.5, positive},
      {"hop -Inf", 3, -kInf, 1.5, positive},
      {"window -Inf, hop NaN", -kInf, kNaN, 1.5, positive},
      {"window NaN", kNaN, 3, 1.5, "window is not a finite number"},
      {"hop NaN", 3, kNaN, 1.5, "hop is not a finite number"},
      {"window +Inf", kInf, 3, 1.5, "window is not a finite number"},
      {"hop +Inf", 3, kInf, 1.5, "hop is not a finite number"},
      {"min_len NaN", 3, 3, kNaN, "minimum length is not a finite number"},
      {"min_len +Inf", 3, 3, kInf, "minimum length is not a finite number"},
      {"min_len -Inf", 3, 3, -kInf, "minimum length is not a finite number"},
      {"hop below one sample", 3, 0.9 / 16000, 1.5, "hop is shorter than one sample (1/16000 s)"},
      {"tiny hop", 3, 1e-300, 1.5, "hop is shorter than one sample (1/16000 s)"},
      {"window below one sample", 0.5 / 16000, 3, 0, "window is shorter than one sample (1/16000 s)"},
      {"window beyond int64 samples", 1e16, 3, 1.5, "window is too long (2^63 samples or more)"},
      {"window 1e300", 1e300, 3, 1.5, "window is too long (2^63 samples or more)"},
      {"hop beyond int64 samples", 3, 1e16, 1.5, "hop is too long (2^63 samples or more)"},
  };
  const std::vector<float> clip = constant(160000, 0.1f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEmbedder fake;
    base::Result<std::vector<Window>> r =
        Engine{"m", &fake}.Windows(clip, c.window, c.hop, c.min_len, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
    // A refused argument costs no model run.
    EXPECT_TRUE(fake.calls.empty());
  }
}

struct Span {
  double start, end;
};

struct WalkCase {
  std::string name;
  size_t samples;
  double window, hop, min_len;
  std::vector<Span> want;
};

// 160000 samples is 10 s, so a 3 s hop gives starts 0, 3, 6 and 9, the last window only 1 s long:
// kept at min_len 1, dropped at 1.5 or whenever min_len falls back to the window. 148800 samples
// is 9.3 s, leaving a 0.3 s window that passes min_len 0.1 but is under the engine's 0.5 s and is
// skipped rather than failing. The hop is cut to whole samples: 12345.5/16000 s gives start 12345
// (0.7715625 s, reported 0.77), and the next start 24690 leaves 7310 samples, under min_len, so
// the walk stops.
TEST(EngineWindows, Walk) {
  const WalkCase cases[] = {
      {"full windows only", 160000, 3, 3, 1.5, {{0, 3}, {3, 6}, {6, 9}}},
      {"partial last window", 160000, 3, 3, 1, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {"min_len 0 becomes window", 160000, 3, 3, 0, {{0, 3}, {3, 6}, {6, 9}}},
      {"min_len negative becomes window", 160000, 3, 3, -1, {{0, 3}, {3, 6}, {6, 9}}},
      {"min_len above window becomes window", 160000, 3, 3, 5, {{0, 3}, {3, 6}, {6, 9}}},
      {"overlapping",
       160000,
       3,
       1.5,
       1.5,
       {{0, 3}, {1.5, 4.5}, {3, 6}, {4.5, 7.5}, {6, 9}, {7.5, 10}}},
      {"clip shorter than min_len", 16000, 3, 3, 1.5, {}},
      {"partial window too short for the engine is skipped",
       148800,
       3,
       3,
       0.1,
       {{0, 3}, {3, 6}, {6, 9}}},
      {"window shorter than half a second", 160000, 0.4, 0.4, 0, {}},
      {"empty clip", 0, 3, 3, 1.5, {}},
      {"one-sample hop", 8001, 0.5, 1.0 / 16000, 0.5, {{0, 0.5}, {0, 0.5}}},
      {"start at sample 12345", 32000, 1, 12345.5 / 16000, 1, {{0, 1}, {0.77, 1.77}}},
      // Samples 80 and 8080 are 0.005 s and 0.505 s: halves, rounded away from zero.
      {"times on the half", 8081, 0.5, 80.5 / 16000, 0.5, {{0, 0.5}, {0.01, 0.51}}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> clip = constant(c.samples, 0.1f);
    FakeEmbedder fake;
    base::Result<std::vector<Window>> r =
        Engine{"m", &fake}.Windows(clip, c.window, c.hop, c.min_len, 0);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      const Window& w = (*r)[i];
      EXPECT_EQ(w.start, c.want[i].start);
      EXPECT_EQ(w.end, c.want[i].end);
      // Every window of a constant 0.1 clip has RMS 0.1, which rounding to four decimals leaves
      // unchanged.
      EXPECT_EQ(w.rms, 0.1);
      EXPECT_EQ(w.embedding, (std::vector<float>{0.6f, 0.8f}));
    }
    // One model run per reported window, each on a view into the clip,
    // except for windows the engine refuses before the model sees them.
    size_t long_enough = 0;
    // Each call's data must lie inside the clip, and each must be at least 8000 samples long,
    // which proves windows refused for length never reach the model.
    for (const FakeEmbedder::Call& call : fake.calls) {
      EXPECT_EQ(call.rate, 16000);
      EXPECT_GE(call.data, clip.data());
      EXPECT_LE(call.data + call.size, clip.data() + clip.size());
      if (call.size >= 8000) ++long_enough;
    }
    EXPECT_EQ(fake.calls.size(), c.want.size());
    EXPECT_EQ(long_enough, c.want.size());
  }
}

// WindowedSamples is what the walk hands the model, found without
// walking: against the engine's own model runs (every window at least half
// a second, so none is refused before the model), then against a plain
// walk for random values, and -1 for values the engine refuses.
TEST(EngineWindows, WindowedSamplesIsTheWalksSum) {
  struct Case {
    size_t samples;
    double window, hop, min_len;
  };
  const Case kCases[] = {
      {160000, 3, 3, 1.5}, {160000, 3, 3, 1}, {160000, 3, 1.5, 1.5}, {16000, 3, 3, 1.5}, {0, 3, 3, 1.5},
      {160000, 30, 0.1, 0.5}, {160000, 1, 0.1, 0.5}, {8001, 0.5, 1.0 / 16000, 0.5},
      {100000, 100, 0.7, 0.5}, {48000, 3, 3, 3},
  };
  // Every window in these cases is at least half a second long, so every walked window reaches the
  // model and the summed call sizes equal what WindowedSamples should report.
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.samples) + " " + std::to_string(c.window) + " " + std::to_string(c.hop));
    const std::vector<float> clip = constant(c.samples, 0.1f);
    FakeEmbedder fake;
    ASSERT_TRUE((Engine{"m", &fake}.Windows(clip, c.window, c.hop, c.min_len, 0).ok()));
    double handed = 0;
    for (const FakeEmbedder::Call& call : fake.calls) handed += static_cast<double>(call.size);
    EXPECT_EQ(WindowedSamples(static_cast<int64_t>(c.samples), c.window, c.hop, c.min_len), handed);
  }

  // Mirrors the engine's rules: min_len outside (0, window] becomes the window, seconds are
  // truncated to samples and the walk stops at the first window shorter than the minimum. It has
  // no half-second limit, so WindowedSamples must count windows the engine itself would refuse.
  const auto walk = [](int64_t n, double window, double hop, double min_len) {
    if (min_len <= 0 || min_len > window) min_len = window;
    const auto w = static_cast<int64_t>(window * 16000), h = static_cast<int64_t>(hop * 16000),
               m = static_cast<int64_t>(min_len * 16000);
    double sum = 0;
    for (int64_t s = 0; s < n; s += h) {
      const int64_t len = std::min(w, n - s);
      if (len < m) break;
      sum += static_cast<double>(len);
    }
    return sum;
  };
  std::mt19937 rng(9);
  for (int i = 0; i < 3000; ++i) {
    // Up to 25 s of audio, windows from 0.0001 s (one sample) to 10 s, hops from 0.001 s (16
    // samples) to 3 s, and min_len from -1 s to 11 s, so both min_len fallbacks come up often.
    const auto n = static_cast<int64_t>(rng() % 400000);
    const double window = 0.0001 + (rng() % 100000) / 10000.0;
    const double hop = 0.001 + (rng() % 30000) / 10000.0;
    const double min_len = (static_cast<double>(rng() % 120000) - 10000) / 10000.0;
    SCOPED_TRACE(std::to_string(n) + " " + std::to_string(window) + " " + std::to_string(hop) + " " +
                 std::to_string(min_len));
    ASSERT_EQ(WindowedSamples(n, window, hop, min_len), walk(n, window, hop, min_len));
  }

  // One refusal each: zero window, negative hop, NaN window, infinite hop, a hop of 0.016 samples,
  // a window past 2^63 samples and a NaN minimum length.
  for (const auto& [window, hop, min_len] : {std::tuple{0.0, 1.0, 1.0}, std::tuple{1.0, -1.0, 1.0},
                                             std::tuple{kNaN, 1.0, 1.0}, std::tuple{1.0, kInf, 1.0},
                                             std::tuple{1.0, 1e-6, 1.0}, std::tuple{1e300, 1.0, 1.0},
                                             std::tuple{1.0, 1.0, kNaN}}) {
    EXPECT_EQ(WindowedSamples(160000, window, hop, min_len), -1);
  }
}

TEST(EngineWindows, WindowsAreViewsAtTheirStart) {
  const std::vector<float> clip = constant(160000, 0.1f);
  FakeEmbedder fake;
  base::Result<std::vector<Window>> r = Engine{"m", &fake}.Windows(clip, 3, 1.5, 1, 0);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // A 1.5 s hop is 24000 samples: starts 0 to 4 get full 48000-sample windows, start 5 at 120000
  // gets 40000 and start 6 at 144000 gets 16000, the 1 s that min_len 1 still allows.
  ASSERT_EQ(fake.calls.size(), 7u);  // 0, 1.5, ..., 9 (the last one second long)
  for (size_t i = 0; i < fake.calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fake.calls[i].data, clip.data() + i * 24000);
    EXPECT_EQ(fake.calls[i].size, i < 5 ? 48000u : 160000u - i * 24000);
  }
}

// 144000 samples is 9 s, so window and hop of 3 s give exactly three windows, the middle one
// silent.
TEST(EngineWindows, LoudnessGate) {
  // 3 s loud, 3 s silent, 3 s loud.
  std::vector<float> clip = constant(144000, 0.1f);
  std::fill(clip.begin() + 48000, clip.begin() + 96000, 0.0f);
  const double loud = RMS(std::span<const float>(clip).first(48000));

  struct Case {
    std::string name;
    double min_rms;
    std::vector<double> starts;
  };
  // A window whose RMS equals the minimum is kept and one just below it is dropped, so the next
  // float above the loud RMS gates out everything; a NaN minimum drops no window.
  const Case cases[] = {
      {"silence skipped, later windows kept", 0.003, {0, 6}},
      {"no gate", 0, {0, 3, 6}},
      {"exactly at the minimum is kept", loud, {0, 6}},
      {"just above every window", std::nextafter(loud, 1.0), {}},
      {"NaN gates nothing", kNaN, {0, 3, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEmbedder fake;
    base::Result<std::vector<Window>> r = Engine{"m", &fake}.Windows(clip, 3, 3, 3, c.min_rms);
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::vector<double> starts;
    for (const Window& w : *r) starts.push_back(w.start);
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(fake.calls.size(), c.starts.size());  // gated windows cost no model run
  }
}

// With window and hop of 3 s and min_len 1.5, the 10 s clip gives three windows (the trailing 1 s
// is dropped), so call 2 is the last one.
TEST(EngineWindows, EmbedderFailureFailsTheWholeCall) {
  const std::vector<float> clip = constant(160000, 0.1f);
  const base::Error boom = base::Error::New("sherpa: boom");
  // The extractor's own too-short error is a different sentinel: not skipped.
  const base::Error other_too_short = base::Error::New("sherpa: clip too short for an embedding");
  struct Case {
    std::string name;
    size_t failing_call;
    base::Error error;
  };
  // The engine skips windows on its own ErrClipTooShort, but an error from the embedder with a
  // similar meaning is a different value and must fail the call.
  const Case cases[] = {
      {"first window", 0, boom},
      {"third window", 2, boom},
      {"other too-short sentinel", 1, other_too_short},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEmbedder fake;
    fake.respond = [&](size_t call, std::span<const float>) -> base::Result<std::vector<float>> {
      if (call == c.failing_call) return c.error;
      return std::vector<float>{1, 0};
    };
    base::Result<std::vector<Window>> r = Engine{"m", &fake}.Windows(clip, 3, 3, 1.5, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // The walk stops at the first failing window and makes no further model runs.
    EXPECT_EQ(fake.calls.size(), c.failing_call + 1);  // nothing after the failure
  }
}

TEST(EngineWindows, ZeroVectorFailsTheWholeCall) {
  const std::vector<float> clip = constant(160000, 0.1f);
  FakeEmbedder fake;
  // A zero vector from any window turns into Embed's error for the whole call, as it does for a
  // single clip.
  fake.respond = [](size_t, std::span<const float>) { return std::vector<float>{0, 0}; };
  base::Result<std::vector<Window>> r = Engine{"m", &fake}.Windows(clip, 3, 3, 1.5, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "model returned a zero vector");
}

// n samples (n a power of two) whose RMS, as RMS() computes it, is `want`
// to the last bit, or an empty vector when none is found. Each of a few
// leading samples is the largest float whose square fits in what is left
// of n * want^2; a handful of neighbouring targets covers the rounding of
// the sum and the square root.
std::vector<float> clipWithRMS(size_t n, double want) {
  // The sum of squares a clip of n samples needs for its RMS to be want; the loop tries targets
  // moved by about one unit in the last place either way, since rounding can miss the exact one.
  const double target = static_cast<double>(n) * want * want;
  for (int j = -8; j <= 8; ++j) {
    std::vector<float> clip(n, 0.0f);
    // Each sample takes as much of the remaining sum of squares as a float allows; four samples
    // are enough to use up the target.
    double rest = target + j * std::ldexp(target, -52);
    for (size_t i = 0; i < 4 && rest > 0; ++i) {
      float x = static_cast<float>(std::sqrt(rest));
      while (static_cast<double>(x) * x > rest) x = std::nextafter(x, 0.0f);
      clip[i] = x;
      rest -= static_cast<double>(x) * x;
    }
    // Only a clip whose RMS matches want to the last bit is useful, because the test depends on
    // hitting exactly half of the fourth decimal.
    if (RMS(clip) == want) return clip;
  }
  return {};
}

TEST(EngineWindows, RoundsRMSToFourDecimals) {
  const size_t n = 8192;
  // 0.00005 * 10000 is exactly 0.5 in double: rounding half to even, or
  // truncating, would report 0.
  const std::vector<float> half = clipWithRMS(n, 0.00005);
  ASSERT_FALSE(half.empty()) << "no clip with an RMS of 0.00005";
  ASSERT_EQ(RMS(half) * 10000, 0.5);

  struct Case {
    std::string name;
    std::vector<float> clip;
    double want;
  };
  // 0.012345 rounds down to 0.0123, and 0.00004 is 0.4 units of the fourth decimal, so it rounds
  // to 0.
  const Case cases[] = {
      {"0.012345 to 0.0123", constant(n, 0.012345f), 0.0123},
      {"half away from zero", half, 0.0001},
      {"0.00004 to 0", constant(n, 0.00004f), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEmbedder fake;
    // 8192.5 samples: the window is exactly the clip, whatever the rounding
    // of the seconds.
    base::Result<std::vector<Window>> r =
        Engine{"m", &fake}.Windows(c.clip, 8192.5 / 16000, 8192.5 / 16000, 0, 0);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].rms, c.want);
    // 8192 samples is 0.512 s, and the window's end is reported to two decimals.
    EXPECT_EQ((*r)[0].end, 0.51);
  }
}

TEST(RMS, Values) {
  struct Case {
    std::string name;
    std::vector<float> samples;
    double want;
  };
  // "3-4-5": 9 + 16 = 25 over four samples is 6.25, whose square root is 2.5. An empty span gives
  // 0, not the NaN of 0/0.
  const Case cases[] = {
      {"empty", {}, 0},
      {"silence", {0, 0, 0}, 0},
      {"full scale", {-1, -1}, 1},
      {"3-4-5", {3, 4, 0, 0}, 2.5},
      {"sign does not matter", {-0.5f, 0.5f}, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RMS(c.samples), c.want);
  }
}

}  // namespace
}  // namespace speaker
