// MeteredEmbedder: an Embedder that counts the model runs of another one,
// and the time each takes, in a Metrics.
//
// The server wraps each lane's model instance in one (lane_embedder.h), so
// the time counted is that of the model alone, never the wait for a lane.
//
// Ownership: owns neither the inner embedder nor the Metrics; both must
// outlive it. Thread safety: as the inner embedder's.
#pragma once

#include "api/metrics.h"
#include "speaker/engine.h"

namespace api {

class MeteredEmbedder : public speaker::Embedder {
 public:
  MeteredEmbedder(speaker::Embedder* inner, Metrics* metrics) : inner_(inner), metrics_(metrics) {}

  int64_t Dim() const override { return inner_->Dim(); }

  // The inner embedder's result, unchanged; counted whether it failed or not.
  base::Result<std::vector<float>> Embed(int64_t sample_rate, std::span<const float> samples) override;
  base::Result<std::vector<float>> EmbedUntil(int64_t sample_rate, std::span<const float> samples,
                                              const base::Context* cancel) override;

 private:
  speaker::Embedder* inner_;
  Metrics* metrics_;
};

}  // namespace api
