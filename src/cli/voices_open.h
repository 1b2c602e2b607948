// The server's voices: where they are kept (voices/location.h), the store
// opened and loaded, the served model's identity and threshold, and the
// voices' metrics, owned together for serve.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/voice_metrics.h"
#include "api/voices_route.h"
#include "base/error.h"
#include "base/log.h"
#include "voices/voices.h"

namespace cli {

class VoicesSlot {
 public:
  // Opens the store `flag` (or SPEAKER_VOICES, or the default) names and
  // loads its voices; `threshold` ("" = the model's calibration) is the
  // server's threshold; `model_path` the served model's file, hashed on
  // first use. Errors: the store's (a damaged file, a newer schema, a file
  // in use), "serve: --voice-threshold must be a number from -1 to 1",
  // SPEAKER_VOICE_OWNERS's.
  static base::Result<std::unique_ptr<VoicesSlot>> Open(const std::string& flag, const std::string& threshold,
                                                        std::string model_path, base::Logger* log);

  voices::Voices* voices() const { return voices_.get(); }
  api::VoiceMetrics* metrics() { return &metrics_; }
  // The served model as voices see it, computed once.
  base::Result<api::VoiceModel> Model();

 private:
  std::unique_ptr<voices::Voices> voices_;
  api::VoiceMetrics metrics_;
  std::string model_path_;
  std::optional<double> threshold_;
  std::once_flag once_;
  base::Result<api::VoiceModel> model_ = base::Error::New("not computed");
};

}  // namespace cli
