// The speaker count of Diarize on hand-made voices, through a model that
// reads the vector written into the audio: the shapes of conversation that
// once broke the count (no pauses between turns, one speaker with a single
// short turn, a quiet recording), and the count hints.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "speaker/diarize.h"
#include "speaker/scoring.h"
#include "speaker/vbx.h"

namespace speaker {
namespace {

// Every 10 ms frame (160 samples) carries kDim values a * (1 + 0.5 v[d])
// and then a * 1 (the pilot) to its end, for a level a; the model reads v
// back from the ratio to the pilot, so the level does not change the
// vector. A window's vector is the mean over its frames.
constexpr int kDim = 12;
constexpr int64_t kFrameSamples = 160;

class PayloadEmbedder : public Embedder {
 public:
  int64_t Dim() const override { return kDim; }
  base::Result<std::vector<float>> Embed(int64_t, std::span<const float> samples) override {
    std::vector<double> sum(kDim, 0.0);
    for (size_t at = 0; at + kFrameSamples <= samples.size(); at += kFrameSamples) {
      const double pilot = samples[at + kFrameSamples - 1];
      if (!(std::abs(pilot) > 0)) continue;
      for (int d = 0; d < kDim; ++d) sum[d] += (samples[at + d] / pilot - 1) / 0.5;
    }
    return std::vector<float>(sum.begin(), sum.end());
  }
};

struct Turn {
  int voice;
  double seconds;
};

// Voices: unit directions. What is said adds, every quarter second, a
// normal deviate of `sd` to each component from 4 on; `pause` seconds of
// silence follow each turn; `level` scales the whole recording.
std::vector<float> conversation(const std::vector<std::vector<double>>& voices, const std::vector<Turn>& turns,
                                double pause, double sd, double level, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, sd);
  std::vector<float> out;
  for (const Turn& t : turns) {
    const auto frames = static_cast<int64_t>(t.seconds * 100);
    std::vector<double> vec;
    for (int64_t f = 0; f < frames; ++f) {
      if (f % 25 == 0) {
        vec = voices[t.voice];
        vec.resize(kDim, 0.0);
        for (int d = 4; d < kDim; ++d) vec[d] += noise(rng);
      }
      for (int64_t s = 0; s < kFrameSamples; ++s) {
        out.push_back(static_cast<float>(level * 0.1 * (s < kDim ? 1 + 0.5 * vec[s] : 1)));
      }
    }
    out.resize(out.size() + static_cast<size_t>(pause * SampleRate), 0.0f);
  }
  return out;
}

// The model's calibration measured as docs/scores.md says: mean cosine of
// two 1.5 s windows of one voice and of two voices, over voices other than
// the ones the tests then diarize.
ScoreCalibration calibrate(const Engine& engine) {
  std::vector<std::vector<double>> voices;
  for (int v = 0; v < 4; ++v) {
    std::vector<double> dir(4, 0.0);
    dir[v] = 1;
    voices.push_back(dir);
  }
  std::vector<std::vector<std::vector<float>>> by_voice;
  for (int v = 0; v < 4; ++v) {
    std::vector<float> audio = conversation(voices, {{v, 15}}, 0, 0.3, 1, 100 + v);
    base::Result<std::vector<Window>> w = engine.Windows(audio, 1.5, 1.5, 1.5, 0);
    EXPECT_TRUE(w.ok());
    by_voice.emplace_back();
    for (const Window& x : *w) by_voice.back().push_back(x.embedding);
  }
  double same = 0, different = 0;
  int64_t ns = 0, nd = 0;
  for (size_t a = 0; a < by_voice.size(); ++a) {
    for (size_t b = a; b < by_voice.size(); ++b) {
      for (size_t i = 0; i < by_voice[a].size(); ++i) {
        for (size_t j = a == b ? i + 1 : 0; j < by_voice[b].size(); ++j) {
          const double c = *Cosine(by_voice[a][i], by_voice[b][j]);
          (a == b ? same : different) += c;
          ++(a == b ? ns : nd);
        }
      }
    }
  }
  return {same / static_cast<double>(ns), different / static_cast<double>(nd)};
}

struct Found {
  int speakers = -1;
  std::vector<Segment> segments;
};

Found diarize(const std::vector<float>& audio, DiarizeParams p = {}) {
  PayloadEmbedder model;
  const Engine engine{"payload", &model};
  p.calibration = calibrate(engine);
  std::vector<float> scratch = audio;
  base::Result<Diarization> d = Diarize(engine, scratch, p);
  EXPECT_TRUE(d.ok());
  if (!d.ok()) return {};
  return {static_cast<int>(d->speakers.size()), d->segments};
}

// Three voices: A and B 1.2 rad apart, C at right angles to both.
const std::vector<std::vector<double>> kVoices = {
    {1, 0}, {std::cos(1.2), std::sin(1.2)}, {0, 0, 1}};

std::vector<Turn> rounds(int n, std::initializer_list<int> order, double seconds) {
  std::vector<Turn> out;
  for (int r = 0; r < n; ++r) {
    for (int v : order) out.push_back({v, seconds});
  }
  return out;
}

TEST(DiarizeCount, ShapesThatBrokeTheCount) {
  std::vector<Turn> short_turn = rounds(4, {0, 1}, 4);
  short_turn.insert(short_turn.begin() + 4, Turn{2, 2});
  struct Case {
    const char* name;
    std::vector<Turn> turns;
    double pause;
    double level;
    int want;
  };
  const Case kCases[] = {
      {"turns with pauses", rounds(4, {0, 1, 2}, 4), 0.5, 1, 3},
      {"no pauses between turns", rounds(4, {0, 1, 2}, 4), 0, 1, 3},
      {"one voice alone", rounds(6, {0}, 4), 0.3, 1, 1},
      {"a far voice with one 2 s turn", short_turn, 0.3, 1, 3},
      {"the same, 40 dB quieter", short_turn, 0.3, 0.01, 3},
      {"no pauses, 40 dB quieter", rounds(4, {0, 1, 2}, 4), 0, 0.01, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> audio = conversation(kVoices, c.turns, c.pause, 0.3, c.level, 7);
    const Found f = diarize(audio);
    EXPECT_EQ(f.speakers, c.want);
  }
}

TEST(DiarizeCount, ShortTurnGetsItsOwnLabelWhereItIs) {
  // A, B, A, B, C (2 s), A, B, A, B with 0.3 s pauses: C's turn runs from
  // 4 * 4.3 = 17.2 s to 19.2 s.
  std::vector<Turn> turns = rounds(4, {0, 1}, 4);
  turns.insert(turns.begin() + 4, Turn{2, 2});
  const Found f = diarize(conversation(kVoices, turns, 0.3, 0.3, 1, 3));
  ASSERT_EQ(f.speakers, 3);
  // C is the third label to speak; its speech lies within its turn, give
  // or take the 0.3 s pauses, and covers most of it.
  double inside = 0, outside = 0;
  for (const Segment& s : f.segments) {
    if (s.speaker != 2) continue;
    const double a = std::max(s.start, 17.2), b = std::min(s.end, 19.2);
    inside += std::max(0.0, b - a);
    outside += (s.end - s.start) - std::max(0.0, b - a);
  }
  EXPECT_GT(inside, 1.5);
  EXPECT_LT(outside, 0.35);
}

TEST(DiarizeCount, Hints) {
  // Three voices; the hints move the count only where they bound it.
  const std::vector<float> audio = conversation(kVoices, rounds(4, {0, 1, 2}, 4), 0.4, 0.3, 1, 5);
  struct Case {
    const char* name;
    int speakers, min_speakers, max_speakers;
    int want;
  };
  const Case kCases[] = {
      {"estimated", 0, 1, 8, 3},
      {"bounds that hold the estimate", 0, 2, 4, 3},
      {"max below it", 0, 1, 2, 2},
      {"min above it", 0, 4, 8, 4},
      {"the count given", 2, 1, 8, 2},
      {"the count given above it", 5, 1, 8, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DiarizeParams p;
    p.speakers = c.speakers;
    p.min_speakers = c.min_speakers;
    p.max_speakers = c.max_speakers;
    EXPECT_EQ(diarize(audio, p).speakers, c.want);
  }
}

TEST(DiarizeGate, FollowsTheRecordingsLevel) {
  // Speech at any level passes the gate; -80 dBFS and below never does.
  std::vector<double> loud(200, 0.1), quiet(200, 0.01);
  for (size_t i = 0; i < 100; ++i) loud[i] = quiet[i] = 0;
  EXPECT_NEAR(RelativeGate(loud), 0.1 * kGateBelowLoud, 1e-12);
  EXPECT_NEAR(RelativeGate(quiet), 0.01 * kGateBelowLoud, 1e-12);
  EXPECT_EQ(RelativeGate(std::vector<double>(50, 0.0)), kGateFloor);
  EXPECT_EQ(RelativeGate({}), kGateFloor);
  // Silence answers no speaker at all.
  const Found f = diarize(std::vector<float>(SampleRate * 5, 0.0f));
  EXPECT_EQ(f.speakers, 0);
  EXPECT_TRUE(f.segments.empty());
}

TEST(AverageLinkage, StopsAtTheThresholdWithinTheBounds) {
  // Four points on a line of angles: 0, 0.1, 1.0, 1.1 rad. Pairs within a
  // group have cosine 0.995; across, about 0.54 to 0.62 (average 0.58).
  std::vector<float> x;
  for (double a : {0.0, 0.1, 1.0, 1.1}) {
    x.push_back(static_cast<float>(std::cos(a)));
    x.push_back(static_cast<float>(std::sin(a)));
  }
  EXPECT_EQ(AverageLinkage(x, 2, 0.9, 1, 8), (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(AverageLinkage(x, 2, 0.999, 1, 8), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(AverageLinkage(x, 2, 0.5, 1, 8), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(AverageLinkage(x, 2, 0.999, 1, 2), (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(AverageLinkage(x, 2, 0.5, 2, 8), (std::vector<int>{0, 0, 1, 1}));
}

}  // namespace
}  // namespace speaker
