/*
 * Picks the lane size from the run's sample count, waits for a lane through ModelLanes, then runs
 * on that lane's own instance. The Turn is held until the run returns, which frees the lane.
 */
#include "speaker/lane_embedder.h"

namespace speaker {

base::Result<std::vector<float>> LaneEmbedder::EmbedUntil(int64_t sample_rate, std::span<const float> samples,
                                                          const base::Context* cancel) {
  const bool long_run = static_cast<int64_t>(samples.size()) > kLongRunSamples;
  base::Result<ModelLanes::Turn> turn =
      lanes_->Acquire(cancel, long_run ? ModelLanes::Size::kLong : ModelLanes::Size::kShort);
  if (!turn.ok()) return turn.error();
  return per_lane_[static_cast<size_t>(turn->lane())]->EmbedUntil(sample_rate, samples, cancel);
}

}  // namespace speaker
