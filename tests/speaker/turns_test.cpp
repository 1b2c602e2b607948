// The turn test under the speaker count: back-to-back windows, their
// agreement, and the count of a whole diarization where the answer is
// known and the spread of the vectors alone gets it wrong.
#include "speaker/turns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "speaker/diarize.h"
#include "speaker/engine.h"

namespace speaker {
namespace {

TEST(BackToBack, PairsStayInsideOneStretch) {
  // Packed frames 0-9 are recording frames 0-4 and 10-14: a pause after
  // packed frame 4.
  const std::vector<int64_t> frame_of = {0, 1, 2, 3, 4, 10, 11, 12, 13, 14};
  // Windows of two frames every frame, and one reaching past the end.
  const std::vector<int64_t> first = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<int64_t> last = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // 0 -> 2 and 1 -> 3 (starts at its end, same stretch); 2's next (4)
  // spans the pause; 3 -> 5 crosses it; 4 spans it; 5 -> 7, 6 -> 8;
  // 7's next (9) reaches past the frames; 8 and 9 have none.
  const std::vector<int64_t> want = {2, 3, -1, -1, -1, 7, 8, -1, -1, -1};
  EXPECT_EQ(BackToBack(first, last, frame_of), want);
  EXPECT_TRUE(BackToBack({}, {}, frame_of).empty());
}

TEST(AgreementOf, KappaOverBackToBackPairs) {
  // Ten windows in a chain, each paired with the next.
  std::vector<int64_t> next(10);
  for (int64_t i = 0; i < 10; ++i) next[i] = i + 1 < 10 ? i + 1 : -1;
  const std::vector<char> all(10, 1);
  struct Case {
    const char* name;
    std::vector<int> labels;
    std::vector<char> use;
    double kappa;
    int64_t pairs;
  };
  const Case kCases[] = {
      // Two turns of five: 8 of 9 pairs agree; both margins 4/9 and 5/9
      // or so, chance 0.494: kappa (8/9 - 0.494) / (1 - 0.494).
      {"two turns", {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}, all, (8.0 / 9 - (4.0 / 9 * 5.0 / 9 + 5.0 / 9 * 4.0 / 9)) /
                                                             (1 - (4.0 / 9 * 5.0 / 9 + 5.0 / 9 * 4.0 / 9)), 9},
      // Sides changing at every window: no pair agrees; margins 5/9 and 4/9,
      // chance 40/81.
      {"alternating", {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, all, -(40.0 / 81) / (1 - 40.0 / 81), 9},
      // Every pair agrees.
      {"blocks of one side", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, all, 0, 9},
      // Labels other than a and b leave their pairs out: 0,0 | 1,1 left.
      {"a third label", {0, 0, 2, 2, 2, 2, 2, 2, 1, 1}, all, 1, 2},
      // Windows not admitted leave their pairs out too.
      {"masked", {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 0, 1, 1, 1, 1, 1}, 1, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const TurnAgreement t = AgreementOf(next, c.labels, c.use, 0, 1);
    EXPECT_EQ(t.pairs, c.pairs);
    EXPECT_NEAR(t.kappa, c.kappa, 1e-12);
    // Symmetric in the two labels.
    EXPECT_NEAR(AgreementOf(next, c.labels, c.use, 1, 0).kappa, t.kappa, 1e-12);
  }
  // No pairs at all.
  const std::vector<int64_t> none(10, -1);
  const TurnAgreement t = AgreementOf(none, std::vector<int>(10, 0), all, 0, 1);
  EXPECT_EQ(t.pairs, 0);
  EXPECT_EQ(t.kappa, 0);
}

// A model that reads the vector written into the audio: every 10 ms frame
// (160 samples) starts with kDim values 0.1 + 0.05 v, the rest of the
// frame is 0.1; a window's vector is the mean over its frames.
constexpr int kDim = 12;
constexpr int64_t kFrameSamples = 160;

class PayloadEmbedder : public Embedder {
 public:
  int64_t Dim() const override { return kDim; }
  base::Result<std::vector<float>> Embed(int64_t, std::span<const float> samples) override {
    std::vector<double> sum(kDim, 0.0);
    for (size_t at = 0; at + kFrameSamples <= samples.size(); at += kFrameSamples) {
      for (int d = 0; d < kDim; ++d) sum[d] += (samples[at + d] - 0.1) / 0.05;
    }
    return std::vector<float>(sum.begin(), sum.end());
  }
};

// Turns of `seconds` each, half a second of silence after each; a voice's
// vector is `voices[v]`, and every quarter second of speech adds a normal
// deviate of `sd` to each of the components from 3 on (what is said), and
// `swing` times +1 or -1 on component 2, changing every 1.5 s (two kinds
// of sound that one voice makes in turn).
std::vector<float> payloadConversation(const std::vector<std::vector<double>>& voices, const std::vector<int>& turns,
                                       double seconds, double sd, double swing, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, sd);
  std::vector<float> out;
  const auto frames = static_cast<int64_t>(seconds * 100);
  for (int v : turns) {
    std::vector<double> vec;
    for (int64_t f = 0; f < frames; ++f) {
      if (f % 25 == 0) {
        vec = voices[v];
        vec.resize(kDim, 0.0);
        for (int d = 3; d < kDim; ++d) vec[d] += noise(rng);
        vec[2] += swing * ((f / 150) % 2 == 0 ? 1 : -1);
      }
      for (int64_t s = 0; s < kFrameSamples; ++s) {
        out.push_back(static_cast<float>(s < kDim ? 0.1 + 0.05 * vec[s] : 0.1));
      }
    }
    out.resize(out.size() + SampleRate / 2, 0.0f);
  }
  return out;
}

int speakersFound(const std::vector<float>& audio, bool turns) {
  PayloadEmbedder model;
  const Engine engine{"payload", &model};
  std::vector<float> scratch = audio;
  DiarizeSteps steps;
  steps.turns = turns;
  base::Result<Diarization> d = Diarize(engine, scratch, DiarizeParams{}, steps);
  EXPECT_TRUE(d.ok());
  return d.ok() ? static_cast<int>(d->speakers.size()) : -1;
}

TEST(DiarizeCount, TwoCloseVoicesAndOneFar) {
  // A and B 0.35 rad apart, C at right angles to both; what is said spreads
  // each window over nine more components, so a voice's own windows lie
  // further from their centre than A's centre from B's.
  const double d = 0.35;
  const std::vector<std::vector<double>> voices = {{1, 0}, {std::cos(d), std::sin(d)}, {0, 0, 1}};
  std::vector<int> turns;
  for (int round = 0; round < 5; ++round) turns.insert(turns.end(), {0, 1, 2});
  const std::vector<float> audio = payloadConversation(voices, turns, 6, 0.25, 0, 1);
  EXPECT_EQ(speakersFound(audio, true), 3);
  // The spread of the vectors alone takes A and B for one voice: the case
  // the turn test is for.
  EXPECT_EQ(speakersFound(audio, false), 2);
}

TEST(DiarizeCount, OneVoiceThatSwings) {
  // Each voice's windows fall into two groups by what it says, further
  // apart than the groups' own spread, changing within every turn.
  const std::vector<std::vector<double>> voices = {{1, 0}, {0, 1}};
  std::vector<int> turns;
  for (int round = 0; round < 6; ++round) turns.insert(turns.end(), {0, 1});
  std::vector<float> audio = payloadConversation(voices, turns, 6, 0.05, 0.6, 2);
  EXPECT_EQ(speakersFound(audio, true), 2);
  // The spread alone takes the two kinds of sound for two voices.
  EXPECT_GT(speakersFound(audio, false), 2);
}

}  // namespace
}  // namespace speaker
