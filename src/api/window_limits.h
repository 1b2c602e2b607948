// What one request may ask of the model: the bounds on windowed work that
// /v1/embed (with "window") and /v1/diarize check before any window is
// embedded, both in proportion to the audio the request carries.
//
//   - Windows: at most ten per second of audio, plus ten (MaxWindows). A
//     windowed answer then takes about as many bytes as the audio it came
//     from (a 192-dimension window usually writes under 3168 bytes, a
//     tenth of a second of audio is 3200).
//   - Audio handed to the model: the windows together may cover the clip
//     at most twenty times over, plus ten seconds (MaxWindowedSamples), so
//     the model time stays in proportion to the clip however long each
//     window is. Default windows cover a clip once (/v1/embed) or twice
//     (/v1/diarize); 1 s windows every 0.1 s cover it ten times.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace api {

// The most windows one request may ask for over `samples` samples.
int64_t MaxWindows(size_t samples);

// The most samples one request's windows may hand the model in all over a
// clip of `samples` samples.
double MaxWindowedSamples(size_t samples);

// Why a request may not have windows that number `count` at most and
// hand the model `windowed` samples in all over a clip of `samples`
// samples, or nullopt when it may. The messages (400 "bad_window"):
//   "hop too small: N windows, at most M per request"
//   "windows cover N s of audio in all, at most M s for this clip (20
//    times its length, plus 10 s)"
std::optional<std::string> WindowLimitFault(size_t samples, int64_t count, double windowed);

}  // namespace api
