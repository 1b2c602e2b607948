// The test signal that the runtime command's check embeds: 3 s of a 180 Hz
// tone at 16 kHz, peak 0.3, from a rational approximation of the sine, so
// that it comes out the same on every platform and compiler.
#pragma once

#include <vector>

namespace cli {

// Bhaskara's approximation of sin(phase) for any phase: the phase is first
// brought into [-π, π] by whole turns.
double sinApprox(double phase);

// 48000 samples: 0.3 × sinApprox(2i × 3.14159265 × 180 / 16000).
std::vector<float> TestTone();

}  // namespace cli
