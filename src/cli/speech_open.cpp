#include "cli/speech_open.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/path.h"
#include "sherpa/vad.h"

namespace cli {

speaker::SpeechDetector* SpeechSlot::Get() {
  std::call_once(once_, [this] {
    const std::string path = base::JoinPath({model_dir_, sherpa::kVadModelFile});
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      if (log_) log_->Info("speech detection", {{"detector", "energy-gate"}, {"reason", "no " + path}});
      return;
    }
    base::Result<std::unique_ptr<sherpa::VoiceActivityDetector>> vad = sherpa::VoiceActivityDetector::New(path, threads_);
    if (!vad.ok()) {
      if (log_) log_->Info("speech detection", {{"detector", "energy-gate"}, {"error", vad.error().text()}});
      return;
    }
    detector_ = std::move(*vad);
    if (log_) log_->Info("speech detection", {{"detector", "silero-vad"}, {"model", path}});
  });
  return detector_.get();
}

}  // namespace cli
