// Audio bodies of the embed route: the Content-Type media type and the
// decoding it selects.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace api {

// The media type of a Content-Type value, as RFC 2045 and Go's
// mime.ParseMediaType read it: the part before the first ';', trimmed and
// lower-cased, which must be a token or token "/" token. Returns "" when it
// is not, or when the parameters name one parameter twice with different
// values; other faults in the parameter list are ignored (the parameters
// themselves are not used).
std::string MediaType(std::string_view content_type);

// Decodes an embed body by its Content-Type (the first value; "" when the
// header is absent):
//   audio/wav, audio/wave, audio/x-wav, audio/vnd.wave   ReadWAV
//   audio/l16, audio/pcm, application/octet-stream       PCM16 (mono 16 kHz s16le,
//                                                        whatever the parameters say)
//   no media type                                       ReadWAV when the body starts
//                                                        with "RIFF", else refused
// Every refusal wraps speaker::ErrUnsupportedAudio():
//   "unsupported audio format: set Content-Type to audio/wav or
//    application/octet-stream (raw s16le mono 16 kHz)"
//   "unsupported audio format: empty body" (raw body under 2 bytes)
//   "unsupported audio format: Content-Type \"text/plain\"; want audio/wav or
//    application/octet-stream" (a type over 256 bytes long shown as
//    base::QuotedExcerpt shows it)
// and the WAV reader's own rejections.
base::Result<std::vector<float>> decodeAudio(std::string_view content_type,
                                             std::span<const uint8_t> body);

}  // namespace api
