// FairEmbedder: an Embedder that lets its callers take turns on another.
//
// The server shares one model between every request that needs it, and a
// request makes its model runs one after another (a window at a time).
// Here each run waits for the runs asked for before it, first come first
// served, so the requests in progress take turns a run at a time: a
// request that needs one run waits for at most one run of each request
// ahead of it, never for whole requests, however many windows those still
// have to go. (A plain mutex gives no such promise: the thread that just
// let it go may well take it again at once.)
//
//   speaker::FairEmbedder fair(extractor);   // extractor outlives fair
//   speaker::Engine engine{"speaker-eres2net", &fair};
//
// One run is the unit: a whole-clip embedding of a long recording is one
// run, and those behind it wait for all of it.
//
// Thread safety: Embed may be called from any number of threads at once;
// the wrapped embedder sees one call at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "speaker/engine.h"

namespace speaker {

class FairEmbedder final : public Embedder {
 public:
  // REQUIRES: `inner` outlives this object.
  explicit FairEmbedder(Embedder* inner) : inner_(inner) {}

  int64_t Dim() const override { return inner_->Dim(); }

  // The inner embedder's Embed, once every call that asked before this
  // one has ended. Its result or error, unchanged.
  base::Result<std::vector<float>> Embed(int64_t sample_rate, std::span<const float> samples) override;

  // The number of calls waiting for their turn (the one running not
  // counted).
  int64_t Waiting() const;

 private:
  Embedder* const inner_;
  mutable std::mutex mu_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;  // the ticket the next caller draws
  uint64_t serving_ = 0;      // the ticket whose turn it is
};

}  // namespace speaker
