/*
 * Opens the Silero detector pool at most once, on the first ForRequest, and otherwise leaves it
 * null so callers fall back to the energy gate; Detector reads the outcome through the opened_
 * flag, or guesses from the model file before that flag is set.
 */
#include "cli/speech_open.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/path.h"

namespace cli {

std::unique_ptr<speaker::SpeechDetector> SpeechSlot::ForRequest(const base::Context* cancel) {
  std::call_once(once_, [this] {
    // Its destructor marks the decision on every way out of the lambda, the early returns
    // included; the release store pairs with Detector's acquire load so pool_ is seen already
    // written.
    struct Decided {
      std::atomic<bool>* opened;
      ~Decided() { opened->store(true, std::memory_order_release); }
    } decided{&opened_};
    const std::string path = base::JoinPath({model_dir_, sherpa::kVadModelFile});
    struct stat st;
    // Only a missing file counts as absent; any other stat failure falls through so that
    // VadPool::New reports why.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      if (log_) log_->Info("speech detection", {{"detector", "energy-gate"}, {"reason", "no " + path}});
      return;
    }
    base::Result<std::unique_ptr<sherpa::VadPool>> vad = sherpa::VadPool::New(path, threads_, lanes_);
    if (!vad.ok()) {
      if (log_) log_->Info("speech detection", {{"detector", "energy-gate"}, {"error", vad.error().text()}});
      return;
    }
    pool_ = std::move(*vad);
    if (log_) log_->Info("speech detection", {{"detector", "silero-vad"}, {"model", path}});
  });
  if (pool_ == nullptr) return nullptr;
  return pool_->ForRequest(cancel);
}

std::string SpeechSlot::Detector() const {
  if (opened_.load(std::memory_order_acquire)) return pool_ ? "silero-vad" : "energy-gate";
  struct stat st;
  const std::string path = base::JoinPath({model_dir_, sherpa::kVadModelFile});
  return ::stat(path.c_str(), &st) == 0 ? "silero-vad" : "energy-gate";
}

}  // namespace cli
