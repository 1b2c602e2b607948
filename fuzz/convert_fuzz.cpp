// Fuzzes the conversion of recordings (FFmpeg's demuxers and decoders
// behind our own I/O context, the mixing and the resampler).
//
// Input: a whole recording. The conversion either gives samples, each in
// [-1, 1) and no more than the length limit allows, having counted at
// least their bytes, or fails with one of its documented errors: an
// unsupported format, a recording too long or too costly to decode, no
// room, or out of memory. A cancellation context that is never cancelled
// is polled throughout.
#include <cstdint>
#include <span>
#include <string>

#include "base/context.h"
#include "media/convert.h"
#include "speaker/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  media::ConvertOptions options;
  options.max_seconds = 30;
  int64_t counted = 0;
  static const base::Context never;
  options.cancel = &never;
  // Room for the working memory, the largest index counted and 20 s of
  // samples (twice, while they grow); past that, no room.
  options.take = [&counted](int64_t n) {
    if (counted + n > (int64_t{72} << 20) + 2 * 20 * 16000 * 4 + (int64_t{1} << 18)) return false;
    counted += n;
    return true;
  };
  base::Result<std::vector<float>> r = media::ConvertRecording(std::span<const uint8_t>(data, size), options);
  if (!r.ok()) {
    const base::Error& e = r.error();
    if (e.Is(speaker::ErrUnsupportedAudio()) || e.Is(media::ErrTooLong()) || e.Is(media::ErrTooCostly()) ||
        e.Is(media::ErrNoRoom())) {
      return 0;
    }
    if (e.text().rfind("out of memory", 0) == 0) return 0;
    __builtin_trap();
  }
  if (r->size() > static_cast<size_t>(options.max_seconds) * 16000) __builtin_trap();
  if (counted < static_cast<int64_t>(r->size() * sizeof(float))) __builtin_trap();
  for (const float s : *r) {
    if (!(s >= -1.0f && s < 1.0f)) __builtin_trap();
  }
  return 0;
}
