#include "speaker/calibration.h"

namespace speaker {
namespace {

struct Row {
  std::string_view sha256;
  double threshold;
};

// docs/scores.md, "clean" rows of the degraded-audio table: each model's
// EER threshold over held-out clips against all 74 voices' enrolments.
constexpr Row kMeasured[] = {
    // The stand-in scripts/setup.sh fits (train_voice_model.py).
    {"16844c1d30ae2595c2a7135ce808a8f4be3cd20b600d739be14a3fda23bddd68", 0.8025},
};

}  // namespace

Calibration CalibrationFor(std::string_view sha256_hex) {
  for (const Row& r : kMeasured) {
    if (r.sha256 == sha256_hex) return {r.threshold, true};
  }
  return {};
}

}  // namespace speaker
