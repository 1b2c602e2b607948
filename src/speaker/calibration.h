// The decision threshold of each model this program has been measured
// with: the cosine at or above which two clips are taken for one voice.
//
// The figures come from docs/scores.md (the equal-error-rate threshold on
// clean held-out clips, ranked against every voice's enrolment) and are
// looked up by the model file's SHA-256, so a different file (even one of
// the same name) never borrows another model's threshold. A model not in
// the table gets kUncalibratedThreshold; measure it as docs/scores.md
// describes and set the server's threshold (serve --voice-threshold).
//
// Thread safety: pure functions over a constant table.
#pragma once

#include <string_view>

namespace speaker {

// The threshold of a model the table does not know.
inline constexpr double kUncalibratedThreshold = 0.5;

struct Calibration {
  double threshold = kUncalibratedThreshold;
  bool measured = false;  // false: the default above
};

// The calibration of the model whose file has SHA-256 `sha256_hex` (64
// lowercase hex digits).
Calibration CalibrationFor(std::string_view sha256_hex);

}  // namespace speaker
