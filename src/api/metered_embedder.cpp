/*
 * Wraps another embedder so that every run, failed or not, adds one model run and its steady-clock
 * duration to the Metrics.
 */
#include "api/metered_embedder.h"

#include <chrono>

namespace api {

base::Result<std::vector<float>> MeteredEmbedder::Embed(int64_t sample_rate, std::span<const float> samples) {
  // Passing no context sends plain runs through the same timing path.
  return EmbedUntil(sample_rate, samples, nullptr);
}

base::Result<std::vector<float>> MeteredEmbedder::EmbedUntil(int64_t sample_rate, std::span<const float> samples,
                                                             const base::Context* cancel) {
  const auto start = std::chrono::steady_clock::now();
  base::Result<std::vector<float>> r = inner_->EmbedUntil(sample_rate, samples, cancel);
  metrics_->CountModelRun(std::chrono::steady_clock::now() - start);
  return r;
}

}  // namespace api
