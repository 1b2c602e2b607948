// VadPool: the speech detector shared by the server's diarizations, one
// detector instance per pass and no lock held across passes.
//
// A Silero detector holds the state of the one recording going through it,
// so each diarization takes an instance of its own from the pool for its
// whole pass (another is opened when every one is in use, and it stays for
// later passes) and runs its recording through it in pieces of
// kPieceSamples (about two seconds, some tens of milliseconds of work),
// each piece a turn on the model's lanes (speaker/model_lanes.h) like any
// model run. So diarizations detect speech side by side, and neither a
// detection nor an embedding waits for a whole recording's pass. Between
// pieces the request's Context is looked at: a cancelled pass stops there.
//
//   base::Result<std::unique_ptr<VadPool>> pool = VadPool::New(path, 1, &lanes);
//   std::unique_ptr<speaker::SpeechDetector> d = (*pool)->ForRequest(&ctx);
//   d->Speech(samples);                    // in pieces, on the lanes
//
// Ownership: the pool owns its instances; the lanes and the VadApi must
// outlive it, and it must outlive every detector it hands out.
// Thread safety: ForRequest may be called from any threads at once; each
// detector it returns belongs to one request (one thread at a time).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sherpa/vad.h"
#include "speaker/model_lanes.h"
#include "speaker/speech.h"

namespace sherpa {

class VadPool {
 public:
  // The samples one turn on the lanes judges: 60 windows, 1.92 s.
  static constexpr int64_t kPieceSamples = 60 * VoiceActivityDetector::kWindowSamples;

  // A pool of detectors for the model at `model_path` (checked as
  // VoiceActivityDetector::New checks it; one instance is opened here, so
  // a model the library refuses fails now). Errors: those of
  // VoiceActivityDetector::New.
  static base::Result<std::unique_ptr<VadPool>> New(const std::string& model_path, int64_t threads,
                                                    speaker::ModelLanes* lanes);
  // The same through `api` (tests).
  static base::Result<std::unique_ptr<VadPool>> New(const VadApi& api, const std::string& model_path,
                                                    int64_t threads, speaker::ModelLanes* lanes);

  // A detector for one request, which gives up with an error wrapping
  // base::ErrCanceled() once `cancel` (may be null) is done. Its Speech
  // fails besides with VoiceActivityDetector's errors, or those of opening
  // another instance.
  std::unique_ptr<speaker::SpeechDetector> ForRequest(const base::Context* cancel);

  // Instances opened so far.
  int64_t Instances() const;

 private:
  class Pass;
  VadPool(const VadApi* api, std::string model_path, int64_t threads, speaker::ModelLanes* lanes)
      : api_(api), model_path_(std::move(model_path)), threads_(threads), lanes_(lanes) {}

  // An idle instance, or a new one.
  base::Result<std::unique_ptr<VoiceActivityDetector>> take();
  void give(std::unique_ptr<VoiceActivityDetector> d);

  const VadApi* api_;  // null: the process-wide one
  const std::string model_path_;
  const int64_t threads_;
  speaker::ModelLanes* const lanes_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<VoiceActivityDetector>> idle_;
  int64_t opened_ = 0;
};

}  // namespace sherpa
