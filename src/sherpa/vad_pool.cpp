/*
 * Lends each request's Pass a detector instance from the idle list for one whole pass and takes it
 * back afterwards. The Pass runs Begin, then Feed once per piece of kPieceSamples, each after a
 * short turn on the lanes, then Finish. take pops an idle instance under the mutex or opens a new
 * one outside it, and give returns it. Both New overloads open the first instance at once, and
 * api_ decides which New opens later ones.
 */
#include "sherpa/vad_pool.h"

#include <algorithm>
#include <utility>

namespace sherpa {

// One request's detector: a pass over its recording in pieces, each a turn
// on the lanes.
class VadPool::Pass final : public speaker::SpeechDetector {
 public:
  Pass(VadPool* pool, const base::Context* cancel) : pool_(pool), cancel_(cancel) {}

  base::Result<std::vector<speaker::SpeechSpan>> Speech(std::span<const float> samples) override {
    base::Result<std::unique_ptr<VoiceActivityDetector>> d = pool_->take();
    if (!d.ok()) return d.error();
    base::Result<std::vector<speaker::SpeechSpan>> out = run(**d, samples);
    // The instance goes back even after a failed run, because the next pass's Begin resets it.
    pool_->give(std::move(*d));
    return out;
  }

  std::string Name() const override { return "silero-vad"; }

 private:
  base::Result<std::vector<speaker::SpeechSpan>> run(VoiceActivityDetector& d, std::span<const float> samples) {
    if (base::Error e = d.Begin(); !e.ok()) return e;
    // An empty recording takes no turn: Begin and Finish alone give an empty list.
    for (size_t at = 0; at < samples.size(); at += kPieceSamples) {
      // The lane is held for the piece alone: the detector instance is
      // this request's own, the lane only the core it runs on.
      base::Result<speaker::ModelLanes::Turn> turn = pool_->lanes_->Acquire(cancel_, speaker::ModelLanes::Size::kShort);
      // A cancelled or failed wait ends the pass here, between pieces.
      if (!turn.ok()) return base::Error::Context("sherpa: speech detection", turn.error());
      // Every piece but the last holds exactly 60 windows, as Feed requires. For example, 70000
      // samples give 30720, 30720 and 8560, and the 368 samples past the last whole window are not
      // judged.
      const size_t n = std::min<size_t>(kPieceSamples, samples.size() - at);
      if (base::Error e = d.Feed(samples.subspan(at, n)); !e.ok()) return e;
    }
    return d.Finish();
  }

  VadPool* const pool_;
  const base::Context* const cancel_;
};

base::Result<std::unique_ptr<VadPool>> VadPool::New(const std::string& model_path, int64_t threads,
                                                    speaker::ModelLanes* lanes) {
  base::Result<std::unique_ptr<VoiceActivityDetector>> first = VoiceActivityDetector::New(model_path, threads);
  if (!first.ok()) return first.error();
  std::unique_ptr<VadPool> pool(new VadPool(nullptr, model_path, threads, lanes));
  pool->give(std::move(*first));
  // give leaves opened_ alone, so the eagerly opened instance is counted here.
  pool->opened_ = 1;
  return pool;
}

base::Result<std::unique_ptr<VadPool>> VadPool::New(const VadApi& api, const std::string& model_path,
                                                    int64_t threads, speaker::ModelLanes* lanes) {
  base::Result<std::unique_ptr<VoiceActivityDetector>> first = VoiceActivityDetector::New(api, model_path, threads);
  if (!first.ok()) return first.error();
  std::unique_ptr<VadPool> pool(new VadPool(&api, model_path, threads, lanes));
  pool->give(std::move(*first));
  pool->opened_ = 1;
  return pool;
}

std::unique_ptr<speaker::SpeechDetector> VadPool::ForRequest(const base::Context* cancel) {
  return std::make_unique<Pass>(this, cancel);
}

int64_t VadPool::Instances() const {
  std::lock_guard<std::mutex> lock(mu_);
  return opened_;
}

base::Result<std::unique_ptr<VoiceActivityDetector>> VadPool::take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The most recently returned instance is reused first.
    if (!idle_.empty()) {
      std::unique_ptr<VoiceActivityDetector> d = std::move(idle_.back());
      idle_.pop_back();
      return d;
    }
  }
  // Opened outside the lock: the file was checked when the pool was made.
  base::Result<std::unique_ptr<VoiceActivityDetector>> d =
      api_ != nullptr ? VoiceActivityDetector::New(*api_, model_path_, threads_)
                      : VoiceActivityDetector::New(model_path_, threads_);
  // Only successful opens count, and a failed one leaves nothing to give back.
  if (d.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    ++opened_;
  }
  return d;
}

void VadPool::give(std::unique_ptr<VoiceActivityDetector> d) {
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(std::move(d));
}

}  // namespace sherpa
