// Fuzzes the media-type parser and decodeAudio.
//
// Input: one length byte n, then n bytes of Content-Type value, then the
// body. A media type that comes out is lower-case, token or token/token,
// and parses to itself; decodeAudio either decodes or fails with an error
// that wraps the unsupported-audio sentinel, and raw types give exactly
// one sample per two bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "api/media.h"
#include "speaker/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t n = data[0] < size - 1 ? data[0] : size - 1;
  const std::string_view content_type(reinterpret_cast<const char*>(data + 1), n);
  const std::span<const uint8_t> body(data + 1 + n, size - 1 - n);

  const std::string type = api::MediaType(content_type);
  if (!type.empty()) {
    for (const char c : type) {
      if (c >= 'A' && c <= 'Z') __builtin_trap();
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) __builtin_trap();
    }
    if (api::MediaType(type) != type) __builtin_trap();
  }
  base::Result<std::vector<float>> r = api::decodeAudio(content_type, body);
  if (!r.ok()) {
    if (!r.error().Is(speaker::ErrUnsupportedAudio())) __builtin_trap();
    return 0;
  }
  const bool raw = type == "audio/l16" || type == "audio/pcm" || type == "application/octet-stream";
  if (raw && r->size() != body.size() / 2) __builtin_trap();
  for (const float s : *r) {
    if (!(s >= -1.0f && s < 1.0f)) __builtin_trap();
  }
  return 0;
}
