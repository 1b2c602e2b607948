/*
 * Pairs each window with the next window that follows it without overlap inside the same stretch
 * of speech. It then scores how well two labels agree across those pairs. The next vector from
 * BackToBack is the input AgreementOf reads.
 */
#include "speaker/turns.h"

#include <algorithm>

namespace speaker {

std::vector<int64_t> BackToBack(std::span<const int64_t> first, std::span<const int64_t> last,
                                std::span<const int64_t> frame_of) {
  const auto n = static_cast<int64_t>(first.size());
  const auto frames = static_cast<int64_t>(frame_of.size());
  // stretch[f]: how many pauses lie before packed frame f.
  std::vector<int64_t> stretch(static_cast<size_t>(frames), 0);
  // stretch counts the jumps in frame_of. With frame_of {0,1,2,7,8}, stretch is {0,0,0,1,1}, so
  // packed frames 3 and 4 lie in the second stretch.
  for (int64_t f = 1; f < frames; ++f) stretch[f] = stretch[f - 1] + (frame_of[f] != frame_of[f - 1] + 1);
  const auto inside = [&](int64_t i) {
    // The range checks run first, so stretch is only indexed at first[i] and last[i] - 1, both
    // within 0..frames-1. The window is inside when both ends share a stretch.
    return first[i] >= 0 && last[i] <= frames && last[i] > first[i] && stretch[first[i]] == stretch[last[i] - 1];
  };
  std::vector<int64_t> next(static_cast<size_t>(n), -1);
  int64_t j = 0;
  for (int64_t i = 0; i < n; ++i) {
    // j carries over from the previous window and never moves back, which keeps the scan linear;
    // it starts no earlier than i + 1.
    j = std::max(j, i + 1);
    while (j < n && first[j] < last[i]) ++j;
    if (j < n && inside(i) && inside(j) && stretch[first[j]] == stretch[first[i]]) next[i] = j;
  }
  return next;
}

TurnAgreement AgreementOf(std::span<const int64_t> next, std::span<const int> labels, std::span<const char> use,
                          int a, int b) {
  // Counts of (first window's label, second window's label), a as 0.
  int64_t table[2][2] = {{0, 0}, {0, 0}};
  const auto side = [&](int64_t i) { return labels[i] == a ? 0 : labels[i] == b ? 1 : -1; };
  for (size_t i = 0; i < next.size(); ++i) {
    const int64_t j = next[i];
    if (j < 0 || !use[i] || !use[j]) continue;
    const int s = side(static_cast<int64_t>(i)), t = side(j);
    if (s < 0 || t < 0) continue;
    ++table[s][t];
  }
  TurnAgreement out;
  out.pairs = table[0][0] + table[0][1] + table[1][0] + table[1][1];
  if (out.pairs == 0) return out;
  const double n = static_cast<double>(out.pairs);
  const double observed = static_cast<double>(table[0][0] + table[1][1]) / n;
  const double first_a = static_cast<double>(table[0][0] + table[0][1]) / n;
  const double second_a = static_cast<double>(table[0][0] + table[1][0]) / n;
  // Chance agreement comes from the two marginal shares of label a. For example, first_a 0.6 and
  // second_a 0.5 give 0.3 + 0.2 = 0.5; with observed 0.9, kappa is (0.9 - 0.5) / 0.5 = 0.8.
  const double chance = first_a * second_a + (1 - first_a) * (1 - second_a);
  if (!(chance < 1)) return out;
  out.kappa = (observed - chance) / (1 - chance);
  return out;
}

}  // namespace speaker
