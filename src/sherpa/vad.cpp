#include "sherpa/vad.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "sherpa/guard.h"
#include "sherpa/loader.h"
#include "sherpa/model_check.h"

namespace sherpa {
namespace {

// Samples per model run: the window Silero models take at 16 kHz. The
// audio goes to the library one window a call: the library calls a whole
// call speech when any window in it is, and places a stretch's start by the
// end of the call, so larger calls (fewer calls, the same model runs)
// would blur every boundary to the call's length.
constexpr int32_t kWindow = static_cast<int32_t>(VoiceActivityDetector::kWindowSamples);

// The library keeps every sample of a stretch of speech in progress and
// copies all of them out again after every window, so a long stretch costs
// time in its square and, past the buffer, a line on standard error. Ending
// the stretch in progress after each second of audio bounds both; the
// next window that is still speech starts a new stretch where the last
// one ended, and touching stretches are joined here.
constexpr int64_t kFlushEvery = 16000;
// Room for a second of speech, the library's look-back before a stretch
// and its look-ahead after one, with margin.
constexpr float kBufferSeconds = 4;

bool allBound(const VadApi& api) {
  return api.create && api.destroy && api.accept_waveform && api.empty && api.detected && api.pop && api.front &&
         api.destroy_segment && api.flush && api.reset;
}

base::Error callError(const char* symbol, const base::Error& thrown) {
  return base::Error::Wrap(std::string("sherpa: ") + symbol + ": " + thrown.text(), thrown);
}

// Moves every finished stretch out of the library into `out`.
base::Error drain(const VadApi& api, VadHandle h, int64_t total, std::vector<speaker::SpeechSpan>& out) {
  for (;;) {
    int32_t empty = 1;
    if (base::Error e = Guard([&] { empty = api.empty(h); }); !e.ok()) return callError(kSymVadEmpty, e);
    if (empty != 0) return base::Error();
    const SpeechSegment* seg = nullptr;
    if (base::Error e = Guard([&] { seg = api.front(h); }); !e.ok()) return callError(kSymVadFront, e);
    if (seg == nullptr) return base::Error::New("sherpa: VAD returned no segment");
    const int64_t start = seg->start, n = seg->n;
    if (base::Error e = Guard([&] { api.destroy_segment(seg); }); !e.ok()) return callError(kSymDestroySegment, e);
    if (base::Error e = Guard([&] { api.pop(h); }); !e.ok()) return callError(kSymVadPop, e);
    if (start < 0 || n < 0 || start > total) return base::Error::New("sherpa: VAD segment out of range");
    const int64_t end = std::min(total, start + n);
    if (end <= start) continue;
    if (!out.empty() && start <= out.back().end) {
      out.back().end = std::max(out.back().end, end);
    } else {
      out.push_back({start, end});
    }
  }
}

}  // namespace

base::Result<std::unique_ptr<VoiceActivityDetector>> VoiceActivityDetector::New(const std::string& model_path,
                                                                                int64_t threads) {
  if (base::Error e = CheckVadModelFile(model_path); !e.ok()) return e;
  base::Result<const VadApi*> api = LoadVoiceActivity();
  if (!api.ok()) return api.error();
  return New(**api, model_path, threads);
}

base::Result<std::unique_ptr<VoiceActivityDetector>> VoiceActivityDetector::New(const VadApi& api,
                                                                                const std::string& model_path,
                                                                                int64_t threads) {
  if (!allBound(api)) return base::Error::New("sherpa: libraries not loaded");
  const std::string model = model_path;
  const std::string provider = "cpu";
  VadConfig config;
  config.silero.model = model.c_str();
  config.silero.threshold = 0.5f;
  // Short: pauses between words are bridged by diarization itself, which
  // wants to see them to cut its windows at turns.
  config.silero.min_silence_duration = 0.1f;
  config.silero.min_speech_duration = 0.1f;
  config.silero.window_size = kWindow;
  // Never reached (see kFlushEvery): past it the library would raise its
  // threshold to 0.9.
  config.silero.max_speech_duration = 600;
  config.sample_rate = 16000;
  config.num_threads = threads < 1 ? 1 : static_cast<int32_t>(std::min<int64_t>(threads, 256));
  config.provider = provider.c_str();
  config.debug = 0;

  VadHandle h = nullptr;
  if (base::Error e = Guard([&] { h = api.create(&config, kBufferSeconds); }); !e.ok()) {
    return base::Error::Wrap("sherpa: could not load VAD model " + model_path + ": " + e.text(), e);
  }
  if (h == nullptr) return base::Error::New("sherpa: could not load VAD model " + model_path);
  return std::unique_ptr<VoiceActivityDetector>(new VoiceActivityDetector(api, h));
}

VoiceActivityDetector::~VoiceActivityDetector() {
  (void)Guard([&] { api_->destroy(h_); });
}

base::Result<std::vector<speaker::SpeechSpan>> VoiceActivityDetector::Speech(std::span<const float> samples) {
  if (samples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return base::Error::New("sherpa: clip of " + std::to_string(samples.size()) +
                            " samples is too long for the VAD (at most 2147483647)");
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (base::Error e = Begin(); !e.ok()) return e;
  base::Error fed = Feed(samples);
  base::Result<std::vector<speaker::SpeechSpan>> out = fed.ok() ? Finish() : base::Result<std::vector<speaker::SpeechSpan>>(fed);
  // The next recording starts from a fresh state, also after a failure.
  if (base::Error e = Guard([&] { api_->reset(h_); }); !e.ok() && out.ok()) return callError(kSymVadReset, e);
  return out;
}

base::Error VoiceActivityDetector::Begin() {
  found_.clear();
  fed_ = 0;
  since_flush_ = 0;
  if (base::Error e = Guard([&] { api_->reset(h_); }); !e.ok()) return callError(kSymVadReset, e);
  return base::Error();
}

base::Error VoiceActivityDetector::Feed(std::span<const float> piece) {
  // The library counts samples in 32 bits.
  if (fed_ + static_cast<int64_t>(piece.size()) > std::numeric_limits<int32_t>::max()) {
    return base::Error::New("sherpa: clip of " + std::to_string(fed_ + static_cast<int64_t>(piece.size())) +
                            " samples is too long for the VAD (at most 2147483647)");
  }
  const auto n = static_cast<int64_t>(piece.size());
  for (int64_t at = 0; at + kWindow <= n; at += kWindow) {
    if (base::Error e = Guard([&] { api_->accept_waveform(h_, piece.data() + at, kWindow); }); !e.ok()) {
      return callError(kSymVadAccept, e);
    }
    fed_ += kWindow;
    if (base::Error e = drain(*api_, h_, fed_, found_); !e.ok()) return e;
    since_flush_ += kWindow;
    if (since_flush_ < kFlushEvery) continue;
    since_flush_ = 0;
    int32_t in_speech = 0;
    if (base::Error e = Guard([&] { in_speech = api_->detected(h_); }); !e.ok()) return callError(kSymVadDetected, e);
    if (in_speech == 0) continue;
    if (base::Error e = Guard([&] { api_->flush(h_); }); !e.ok()) return callError(kSymVadFlush, e);
    if (base::Error e = drain(*api_, h_, fed_, found_); !e.ok()) return e;
  }
  // A part window only ends a pass.
  fed_ += n % kWindow;
  return base::Error();
}

base::Result<std::vector<speaker::SpeechSpan>> VoiceActivityDetector::Finish() {
  if (base::Error e = Guard([&] { api_->flush(h_); }); !e.ok()) return callError(kSymVadFlush, e);
  if (base::Error e = drain(*api_, h_, fed_, found_); !e.ok()) return e;
  return std::move(found_);
}

}  // namespace sherpa
