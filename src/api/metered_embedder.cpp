#include "api/metered_embedder.h"

#include <chrono>

namespace api {

base::Result<std::vector<float>> MeteredEmbedder::Embed(int64_t sample_rate, std::span<const float> samples) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto start = std::chrono::steady_clock::now();
  base::Result<std::vector<float>> r = inner_->Embed(sample_rate, samples);
  metrics_->CountModelRun(std::chrono::steady_clock::now() - start);
  return r;
}

}  // namespace api
