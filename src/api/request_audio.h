// The audio of an embed or diarize request, with or without conversion.
//
// Without "convert=1" in the query the body goes to decodeAudio (media.h),
// and every answer is what it has always been. With it, the body may be a
// recording in any format media::ConvertRecording accepts, recognised by its
// content; the Content-Type decides only what is looked at:
//   audio/l16, audio/pcm                    raw s16le mono 16 kHz, as without it
//   application/octet-stream                a recording when the content is one
//                                           (probed), else raw as without it
//   no media type, the WAV types, and       converted
//   kConvertTypes
//   anything else                           refused (415)
// The samples are counted on the route's meter (route_meter.h): what the
// conversion decodes as it is made, what decodeAudio decodes once it is
// there; without room the error is media::ErrNoRoom (503 busy).
//
// Thread safety: pure functions of the request (and the environment, read
// once).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "base/error.h"

namespace api {

// The media types a converted body may carry besides the WAV and raw ones.
inline constexpr std::string_view kConvertTypes[] = {
    "audio/mpeg", "audio/mp3",  "audio/mp4",  "audio/x-m4a",   "audio/aac",  "audio/ogg",    "audio/opus",
    "audio/webm", "audio/flac", "audio/x-flac", "audio/aiff", "audio/x-aiff", "audio/x-caf",
};

// The samples of the request's body, counted on `meter`: decodeAudio's
// outcome without "convert=1", else the conversion's. Errors: decodeAudio's, the
// conversion's (media/convert.h), and for a media type outside the table
// "unsupported audio format: Content-Type \"text/plain\"; want audio/wav,
// audio/mpeg, audio/mp4, audio/ogg, audio/webm, audio/flac or
// application/octet-stream" (a type over 256 bytes long shown as
// base::QuotedExcerpt shows it). Each conversion is counted in the
// conversion metrics (conversion_metrics.h).
// With `whole_clip` (the samples go to one whole-clip model run), what the
// run will hold (WholeClipRunBytes) is counted too, as the samples are
// made, so that a recording too long for the budget is refused while it is
// decoded rather than after.
base::Result<std::vector<float>> DecodeRequestAudio(const Request& req, MemoryMeter& meter, bool whole_clip = false);

// What one whole-clip model run holds on a clip of `samples` samples, past
// the samples themselves: the extractor's copy of the audio, its features
// (80 per 10 ms) and their copies on the way into the model, and the
// model's own working memory, which grows with the clip. Measured with the
// sherpa-onnx extractor (`tindrel embed` on clips of 1, 10 and 30
// minutes); DecodeRequestAudio counts it for a whole-clip route. A clip
// under a minute counts none (0).
int64_t WholeClipRunBytes(int64_t samples);

// The answer to a body DecodeRequestAudio refused:
//   no room in the memory budget   503 "busy" (busy())
//   recording too long, or too     413 "too_large", the error's text
//   costly to decode
//   conversion unavailable         500 "internal", the error's text
//   anything else                  415 "unsupported_media", the error's text
// Without "convert=1" only the last can occur.
Response AudioRefusal(const base::Error& e);

}  // namespace api
