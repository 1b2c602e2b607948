// What a model's cosines mean for diarization: where the scores of two
// windows of one speaker, and of two speakers, lie. Diarization's
// clustering (vbx.h) reads its threshold and its two variances from here,
// so another model needs only its own calibration, not new code.
//
// The calibration of a model is measured on labelled recordings by
// scripts/calibrate_diarize.py (docs/scores.md) and kept in the model
// directory as kCalibrationFile, a JSON object:
//   {"same": 0.831, "different": -0.007}
// (other members, such as the script's counts, are ignored). Without the
// file the defaults below hold: the calibration of the stand-in model that
// scripts/setup.sh installs, measured on its training voices.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "base/error.h"

namespace speaker {

struct ScoreCalibration {
  double same = 0.831;       // mean cosine, two 1.5 s windows of one voice
  double different = -0.007;  // mean cosine, two 1.5 s windows of two voices
};

inline constexpr std::string_view kCalibrationFile = "diarize_calibration.json";

// The calibration in `json`. Fails with "calibration: ..." when the text is
// not a JSON object, "same" or "different" is missing or not a number, or
// they do not satisfy -1 <= different < same < 1.
base::Result<ScoreCalibration> ParseCalibration(std::string_view json);

}  // namespace speaker
