#include "api/request_audio.h"

#include <algorithm>

#include "api/media.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/quote.h"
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

base::Result<std::vector<float>> convert(MemoryMeter& meter, std::span<const uint8_t> body,
                                         const base::Context* cancel) {
  static const base::Result<int64_t> max_seconds = media::MaxSecondsFromEnv();
  if (!max_seconds.ok()) {
    return base::Error::Wrap(media::ErrUnavailable().text() + ": " + max_seconds.error().text(),
                             media::ErrUnavailable());
  }
  // The samples are counted as they are made.
  media::ConvertOptions options;
  options.max_seconds = *max_seconds;
  options.take = [&meter](int64_t n) { return meter.Add(n); };
  options.cancel = cancel;
  return media::ConvertRecording(body, options);
}

// Samples decoded whole are counted once they are there.
base::Result<std::vector<float>> counted(base::Result<std::vector<float>> samples, MemoryMeter& meter) {
  if (samples.ok() && !meter.Add(static_cast<int64_t>(samples->capacity() * sizeof(float)))) {
    return media::ErrNoRoom();
  }
  return samples;
}

}  // namespace

base::Result<std::vector<float>> DecodeRequestAudio(const Request& req, MemoryMeter& meter) {
  const std::string_view content_type = req.Header("Content-Type").value_or("");
  const auto* bytes = reinterpret_cast<const uint8_t*>(req.body.data());
  const std::span<const uint8_t> body(bytes, req.body.size());
  if (QueryValue(req.raw_query, "convert").value_or("") != "1") return counted(decodeAudio(content_type, body), meter);

  const std::string type = MediaType(content_type);
  if (type == "audio/l16" || type == "audio/pcm") return counted(decodeAudio(content_type, body), meter);
  if (type == "application/octet-stream") {
    base::Result<media::Probe> probe = media::ProbeRecording(body);
    if (!probe.ok()) return probe.error();
    if (probe->container.empty() || probe->score < kSureProbe) return counted(decodeAudio(content_type, body), meter);
    return convert(meter, body, req.cancel);
  }
  if (converted(type)) return convert(meter, body, req.cancel);
  const base::Error& unsupported = speaker::ErrUnsupportedAudio();
  return base::Error::Wrap(unsupported.text() + ": Content-Type " + base::Quote(type) +
                               "; want audio/wav, audio/mpeg, audio/mp4, audio/ogg, audio/webm, audio/flac or "
                               "application/octet-stream",
                           unsupported);
}

Response AudioRefusal(const base::Error& e) {
  if (e.Is(base::ErrCanceled())) return canceled();
  if (e.Is(media::ErrNoRoom())) return busy();
  if (e.Is(media::ErrTooLong())) return writeErr(ApiError::kTooLarge, e.text());
  if (e.Is(media::ErrUnavailable())) return writeErr(ApiError::kInternal, e.text());
  return writeErr(ApiError::kUnsupportedMedia, e.text());
}

}  // namespace api
