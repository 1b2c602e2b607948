#include "api/request_audio.h"

#include <algorithm>
#include <chrono>

#include "api/conversion_metrics.h"
#include "api/media.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/excerpt.h"
#include "media/convert.h"
#include "speaker/wav.h"

namespace api {

namespace {

// How sure (of 100) the probe must be before an octet-stream body is taken
// for a recording rather than raw samples: half, the score FFmpeg gives an
// MP3 stream of seven frames in a row, far above what raw speech reaches.
constexpr int kSureProbe = 50;

bool converted(std::string_view type) {
  if (type.empty() || type == "audio/wav" || type == "audio/wave" || type == "audio/x-wav" ||
      type == "audio/vnd.wave") {
    return true;
  }
  return std::find(std::begin(kConvertTypes), std::end(kConvertTypes), type) != std::end(kConvertTypes);
}

// What WholeClipRunBytes counts: per second of audio (16 000 samples), and
// once. `tindrel embed` of noise peaks at 40 MB for 60 s, 159 MB for 600 s
// and 378 MB for 1800 s: 182 KB per second, of which the WAV file and its
// samples are 96 KB; the run itself stays under 128 KiB a second with the
// stand-in model (a larger model holds more: measure it again with it).
constexpr int64_t kRunBytesPerSecond = 128 << 10;
constexpr int64_t kRunBytesFixed = 4 << 20;
// Plain clips shorter than this (one minute) count no run memory.
constexpr int64_t kCountedRunSamples = 60 * 16000;

base::Result<std::vector<float>> convert(MemoryMeter& meter, std::span<const uint8_t> body, bool whole_clip,
                                         const base::Context* cancel) {
  static const base::Result<int64_t> max_seconds = media::MaxSecondsFromEnv();
  if (!max_seconds.ok()) {
    return base::Error::Wrap(media::ErrUnavailable().text() + ": " + max_seconds.error().text(),
                             media::ErrUnavailable());
  }
  // The samples are counted as they are made.
  media::ConvertOptions options;
  options.max_seconds = *max_seconds;
  if (whole_clip && !meter.Add(kRunBytesFixed)) return media::ErrNoRoom();
  // A second of samples is 64000 bytes; the run's share comes with them.
  options.take = [&meter, whole_clip](int64_t n) {
    return meter.Add(whole_clip ? n + n * kRunBytesPerSecond / 64000 : n);
  };
  options.cancel = cancel;
  const auto start = std::chrono::steady_clock::now();
  base::Result<std::vector<float>> samples = media::ConvertRecording(body, options);
  CountConversion(samples.ok() ? base::Error() : samples.error(), std::chrono::steady_clock::now() - start);
  return samples;
}

// Samples decoded whole are counted once they are there, with what a
// whole-clip run on them will hold.
base::Result<std::vector<float>> counted(base::Result<std::vector<float>> samples, MemoryMeter& meter,
                                         bool whole_clip) {
  if (!samples.ok()) return samples;
  int64_t bytes = static_cast<int64_t>(samples->capacity() * sizeof(float));
  if (whole_clip) bytes += WholeClipRunBytes(static_cast<int64_t>(samples->size()));
  if (!meter.Add(bytes)) return media::ErrNoRoom();
  return samples;
}

}  // namespace

base::Result<std::vector<float>> DecodeRequestAudio(const Request& req, MemoryMeter& meter, bool whole_clip) {
  const std::string_view content_type = req.Header("Content-Type").value_or("");
  const auto* bytes = reinterpret_cast<const uint8_t*>(req.body.data());
  const std::span<const uint8_t> body(bytes, req.body.size());
  if (QueryValue(req.raw_query, "convert").value_or("") != "1") return counted(decodeAudio(content_type, body), meter, whole_clip);

  const std::string type = MediaType(content_type);
  if (type == "audio/l16" || type == "audio/pcm") return counted(decodeAudio(content_type, body), meter, whole_clip);
  if (type == "application/octet-stream") {
    base::Result<media::Probe> probe = media::ProbeRecording(body);
    if (!probe.ok()) return probe.error();
    if (probe->container.empty() || probe->score < kSureProbe) return counted(decodeAudio(content_type, body), meter, whole_clip);
    return convert(meter, body, whole_clip, req.cancel);
  }
  if (converted(type)) return convert(meter, body, whole_clip, req.cancel);
  const base::Error& unsupported = speaker::ErrUnsupportedAudio();
  // The type as far as a message shows outside text.
  return base::Error::Wrap(unsupported.text() + ": Content-Type " + base::QuotedExcerpt(type) +
                               "; want audio/wav, audio/mpeg, audio/mp4, audio/ogg, audio/webm, audio/flac or "
                               "application/octet-stream",
                           unsupported);
}

int64_t WholeClipRunBytes(int64_t samples) {
  // A run on a clip under a minute holds little beside its samples, and
  // such clips were always served by budgets that hold just them.
  if (samples < kCountedRunSamples) return 0;
  return kRunBytesFixed + samples / 16000 * kRunBytesPerSecond + samples % 16000 * kRunBytesPerSecond / 16000;
}

Response AudioRefusal(const base::Error& e) {
  if (e.Is(base::ErrCanceled())) return canceled();
  if (e.Is(media::ErrNoRoom())) return busy();
  if (e.Is(media::ErrTooLong()) || e.Is(media::ErrTooCostly())) return writeErr(ApiError::kTooLarge, e.text());
  if (e.Is(media::ErrUnavailable())) return writeErr(ApiError::kInternal, e.text());
  return writeErr(ApiError::kUnsupportedMedia, e.text());
}

}  // namespace api
