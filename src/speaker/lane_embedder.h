// LaneEmbedder: the server's model, one instance per lane, shared by every
// request through ModelLanes (model_lanes.h).
//
// Each run waits for a lane in arrival order and runs on that lane's
// instance, so as many runs go at once as there are lanes and requests take
// turns a run at a time. A run over more than kLongRunSamples samples (a
// whole-clip embedding of more than a minute) is a long run and never takes
// the last free lane, so that short requests keep moving while it runs.
//
//   std::vector<speaker::Embedder*> models = {&extractor0, &extractor1};
//   speaker::ModelLanes lanes(2);
//   speaker::LaneEmbedder shared(&lanes, models);
//   speaker::CancelableEmbedder mine(&shared, &request_context);  // per request
//   speaker::Engine engine{"speaker-eres2net", &mine};
//
// Ownership: owns neither the lanes nor the instances; they must outlive
// it. Thread safety: Embed and EmbedUntil may be called from any number of
// threads at once; each instance sees one call at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "speaker/engine.h"
#include "speaker/model_lanes.h"

namespace speaker {

// Runs over more samples than this (one minute) are long runs.
inline constexpr int64_t kLongRunSamples = 60 * SampleRate;

class LaneEmbedder final : public Embedder {
 public:
  // REQUIRES: `per_lane` holds lanes->lanes() instances of the same model
  // (the same Dim), none null.
  LaneEmbedder(ModelLanes* lanes, std::vector<Embedder*> per_lane) : lanes_(lanes), per_lane_(std::move(per_lane)) {}

  int64_t Dim() const override { return per_lane_.front()->Dim(); }

  // EmbedUntil without a Context.
  base::Result<std::vector<float>> Embed(int64_t sample_rate, std::span<const float> samples) override {
    return EmbedUntil(sample_rate, samples, nullptr);
  }

  // Waits for a lane (failing with an error wrapping base::ErrCanceled()
  // if `cancel` is done first), then the lane instance's EmbedUntil, its
  // result unchanged.
  base::Result<std::vector<float>> EmbedUntil(int64_t sample_rate, std::span<const float> samples,
                                              const base::Context* cancel) override;

 private:
  ModelLanes* const lanes_;
  const std::vector<Embedder*> per_lane_;
};

}  // namespace speaker
