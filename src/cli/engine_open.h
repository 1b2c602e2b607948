// What every computing command shares: the three location flags and the
// opening of the speaker engine (resolve locations, check the assets, load
// the native libraries, create the extractor, insist on 192 dimensions).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "assets/locate.h"
#include "base/error.h"
#include "base/flags.h"
#include "sherpa/extractor.h"
#include "speaker/score_calibration.h"
#include "speaker/engine.h"

namespace cli {

// Handles to the values of "model-dir", "runtime-dir" and "threads", valid
// once the flag set has been parsed and for as long as it lives.
struct LocFlags {
  std::string* model_dir;
  std::string* runtime_dir;
  int64_t* threads;
};

// Registers the three location flags on `fs`, in that order.
LocFlags locFlags(base::FlagSet& fs);

// The only embedding size the program accepts from a model.
inline constexpr int64_t kExpectedDim = 192;

// An open engine: the speaker engine and the native extractor behind it,
// owned together. The extractor is released by Close() or, at the latest,
// by the destructor; after Close the engine's Embed fails with the
// extractor's "closed" error. Movable, not copyable; the engine stays valid
// across a move.
//
// Thread safety: engine() may be used from any number of threads at once;
// Close may be called while they run (it waits for a model run in
// progress, and later runs fail).
class OpenEngine {
 public:
  OpenEngine(std::unique_ptr<sherpa::Extractor> extractor, assets::Locations locations);
  // An empty placeholder (what a failed Result holds); engine() REQUIRES
  // a non-empty one.
  OpenEngine() = default;
  OpenEngine(OpenEngine&&) = default;
  OpenEngine& operator=(OpenEngine&&) = default;

  const speaker::Engine& engine() const { return *engine_; }
  const assets::Locations& locations() const { return locations_; }

  // What the model's cosines mean for diarization (speaker/score_calibration.h):
  // the model directory's calibration file, else the defaults.
  const speaker::ScoreCalibration& calibration() const { return calibration_; }
  void SetCalibration(const speaker::ScoreCalibration& c) { calibration_ = c; }

  // Releases the extractor. Idempotent.
  void Close();

 private:
  std::unique_ptr<sherpa::Extractor> extractor_;
  // Held by pointer so that its pointer to the extractor survives a move.
  std::unique_ptr<speaker::Engine> engine_;
  assets::Locations locations_;
  speaker::ScoreCalibration calibration_;
};

// Resolves, checks, loads and creates, in that order; every error from those
// steps comes back unchanged (a missing model or library wraps
// assets::ErrAssetsMissing()). A model of another size than 192 is closed
// and refused with "model at %s reports dim %d, expected %d". When the
// model directory holds speaker::kCalibrationFile, calibration() is its; a file that cannot be read or parsed fails the open with
// "<path>: calibration: <why>".
base::Result<OpenEngine> openEngine(const std::string& model_dir, const std::string& runtime_dir,
                                    int64_t threads);

}  // namespace cli
