// ModelHealth: whether the model can embed, as GET /api/health and the
// metric tindrel_model_healthy report it.
//
// A model may load and still fail every run (a damaged model whose
// outputs are NaN): a probe that only sees the process alive would call
// such a server healthy. So the model is tried on a small known clip, one
// second of a fixed synthetic signal: at start (Check, before serving) and
// again after any run that failed. ModelHealth sits between the model and
// the rest of the chain as an Embedder that passes every run through and
// watches its result: a failure, or a vector that is not finite or is all
// zeros, wakes a background check (at most one a second; checks asked for
// meanwhile are folded into one). A run that succeeds while the model is
// marked failing marks it healthy again at once. The check's own runs go
// to the model directly: not counted as requests' model runs.
//
// Ownership: owns neither the model nor the Metrics (may be null); both
// must outlive it. Thread safety: every member may be called from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "api/metrics.h"
#include "base/error.h"
#include "speaker/engine.h"

namespace api {

class ModelHealth : public speaker::Embedder {
 public:
  ModelHealth(speaker::Embedder* model, Metrics* metrics);
  // Stop()s.
  ~ModelHealth() override;
  ModelHealth(const ModelHealth&) = delete;
  ModelHealth& operator=(const ModelHealth&) = delete;

  int64_t Dim() const override { return model_->Dim(); }
  // The model's result, unchanged.
  base::Result<std::vector<float>> Embed(int64_t sample_rate, std::span<const float> samples) override;
  // The same, with the model's run stopped once `cancel` (may be null) is
  // done; a stopped run is not taken for a failure of the model.
  base::Result<std::vector<float>> EmbedUntil(int64_t sample_rate, std::span<const float> samples,
                                              const base::Context* cancel) override;

  // Tries the model on the known clip now and records the outcome. Returns
  // the failure ("model check: <why>"), or no error.
  base::Error Check();

  struct State {
    // True until a check fails, and again once one passes (or a run
    // succeeds).
    bool healthy = true;
    // Why the last check failed ("model check: <why>"); empty when
    // healthy.
    std::string failure;
  };
  State Now() const;

  // Ends the background checks, waiting for one in progress: call it
  // before the model is closed. Runs that fail later start none.
  void Stop();

  // The known clip: one second at 16 kHz.
  static std::span<const float> Clip();

 private:
  void markFailing(std::string why);
  void markHealthy();
  void checker();

  speaker::Embedder* const model_;
  Metrics* const metrics_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool healthy_ = true;
  std::string failure_;
  bool wanted_ = false;   // a check was asked for
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace api
