// The speech detector of the service, opened on first use.
//
// Diarization finds speech with the Silero voice-activity model when the
// model directory holds one (sherpa::kVadModelFile, "silero_vad.onnx")
// and with the energy gate otherwise. The model is opened by the first
// request that needs it, so a server that never diarizes never pays for
// it, and that first use logs one INFO record "speech detection" saying
// which it is:
//   detector=silero-vad model=<path>
//   detector=energy-gate reason="no <path>"
//   detector=energy-gate error=<why the model could not be used>
// A damaged or foreign model file is thus an error in the log and the
// energy gate in the answers, never a dead server. Each request gets a
// detector of its own from a pool (sherpa/vad_pool.h), running on the
// model's lanes.
//
// Thread safety: ForRequest may be called from any threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "sherpa/vad_pool.h"
#include "speaker/model_lanes.h"
#include "speaker/speech.h"

namespace cli {

class SpeechSlot {
 public:
  // `model_dir`: where the model is looked for; `lanes` (which must
  // outlive the slot) are where the detection runs; `log` may be null.
  SpeechSlot(std::string model_dir, int64_t threads, speaker::ModelLanes* lanes, base::Logger* log)
      : model_dir_(std::move(model_dir)), threads_(threads), lanes_(lanes), log_(log) {}

  // A detector for one request that gives up once `cancel` is done (the
  // model opened and logged on the first call); null when the energy gate
  // is to be used. REQUIRES: the native libraries are loaded.
  std::unique_ptr<speaker::SpeechDetector> ForRequest(const base::Context* cancel);

  // Which detector diarization uses, for the metrics: "silero-vad" or
  // "energy-gate" once ForRequest has opened it; before, the one it will try
  // ("silero-vad" when the model directory holds the model).
  std::string Detector() const;

 private:
  std::string model_dir_;
  int64_t threads_;
  speaker::ModelLanes* lanes_;
  base::Logger* log_;
  std::once_flag once_;
  std::atomic<bool> opened_{false};  // the first ForRequest has decided
  std::unique_ptr<sherpa::VadPool> pool_;
};

}  // namespace cli
