#include "cli/test_tone.h"

#include <cstddef>

namespace cli {

double sinApprox(double phase) {
  constexpr double kPi = 3.14159265358979;
  constexpr double kTwoPi = 6.28318530717958;
  // Bounded: a phase so large that whole turns no longer change it would
  // otherwise loop for ever.
  for (int i = 0; phase > kPi && i < 1000000; ++i) phase -= kTwoPi;
  for (int i = 0; phase < -kPi && i < 1000000; ++i) phase += kTwoPi;
  const double sign = phase < 0 ? -1 : 1;
  const double a = phase < 0 ? -phase : phase;
  return sign * 16 * a * (kPi - a) / (49.348022005446694 - 4 * a * (kPi - a));
}

std::vector<float> TestTone() {
  std::vector<float> samples(48000);
  for (int i = 0; i < 48000; ++i) {
    const double phase = (2.0 * i) * 3.14159265 * 180 / 16000;
    samples[static_cast<size_t>(i)] = static_cast<float>(sinApprox(phase) * 0.3);
  }
  return samples;
}

}  // namespace cli
