// Whether two groups of windows follow the turns of a conversation.
//
// Two voices take turns: within one stretch of speech (no pause inside),
// back-to-back windows are nearly always the same voice, so a split of the
// windows into two real speakers keeps each stretch on one side. One voice
// cut in two by what it says (vowels against fricatives, loud against
// soft) changes side from one second to the next. TurnAgreement measures
// that as Cohen's kappa over pairs of back-to-back windows: 1 when every
// pair agrees, about 0 when the sides fall as by chance. It is a share of
// pairs, not a distance between vectors, so it does not depend on how one
// model spreads its cosines.
//
//   std::vector<int64_t> next = BackToBack(first, last, frame_of);
//   TurnAgreement t = AgreementOf(next, labels, use, a, b);
//   if (t.pairs >= kTurnPairs && t.kappa > 0.5) ...   // two speakers
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace speaker {

// For each window (packed frames [first[i], last[i]), ascending starts),
// the first later window that starts at or after its end, when both lie
// inside one stretch of speech; -1 otherwise. Frame f of the packed speech
// is frame frame_of[f] of the recording, so a stretch ends where frame_of
// jumps (silence was cut out there). Windows that reach past the packed
// frames have no pair.
// REQUIRES: first.size() == last.size(), first[i] < last[i], frame_of ascending.
std::vector<int64_t> BackToBack(std::span<const int64_t> first, std::span<const int64_t> last,
                                std::span<const int64_t> frame_of);

struct TurnAgreement {
  double kappa = 0;   // Cohen's kappa of the two windows' labels, over the pairs
  int64_t pairs = 0;  // back-to-back pairs with both windows labelled a or b
};

// Kappa of the labels `a` against `b` over the pairs (i, next[i]) whose
// windows are both admitted by `use` and labelled a or b. With no pair, or
// when every window of the pairs has one label (nothing to agree on),
// kappa is 0.
// REQUIRES: next, labels and use of one length; next[i] is -1 or an index.
TurnAgreement AgreementOf(std::span<const int64_t> next, std::span<const int> labels, std::span<const char> use,
                          int a, int b);

// The fewest pairs a kappa is trusted on: below it, a conversation is too
// short (or its turns too short) to show whether two groups keep to turns.
inline constexpr int64_t kTurnPairs = 10;

}  // namespace speaker
