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
// energy gate in the answers, never a dead server.
//
// Thread safety: Get may be called from any threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "speaker/speech.h"

namespace cli {

class SpeechSlot {
 public:
  // `model_dir`: where the model is looked for; `log` may be null.
  SpeechSlot(std::string model_dir, int64_t threads, base::Logger* log)
      : model_dir_(std::move(model_dir)), threads_(threads), log_(log) {}

  // The detector, opened and logged on the first call; null when the
  // energy gate is to be used. REQUIRES: the native libraries are loaded.
  speaker::SpeechDetector* Get();

  // Which detector diarization uses, for the metrics: "silero-vad" or
  // "energy-gate" once Get has opened it; before, the one it will try
  // ("silero-vad" when the model directory holds the model).
  std::string Detector() const;

 private:
  std::string model_dir_;
  int64_t threads_;
  base::Logger* log_;
  std::once_flag once_;
  std::unique_ptr<speaker::SpeechDetector> detector_;
  std::atomic<bool> opened_{false};  // Get has decided
};

}  // namespace cli
