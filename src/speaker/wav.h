// WAV decoding for the one audio layout tindrel accepts: RIFF/WAVE holding
// 16-bit signed little-endian PCM, one channel, 16000 samples per second.
//
// ReadWAV works on a whole file already in memory and never reads outside
// it: a chunk header cut off by the end of the input ends the chunk walk, and
// a data chunk that claims more bytes than remain is cut at the end of the
// input. Every rejection wraps ErrUnsupportedAudio(), so callers can tell a
// bad audio layout from other failures by identity.
//
// Thread safety: pure functions; call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace speaker {

// The sentinel every ReadWAV rejection wraps: text "unsupported audio format".
const base::Error& ErrUnsupportedAudio();

// Decodes a complete RIFF/WAVE file. On success returns the samples in file
// order, each in [-1, 1), at 16000 Hz (an empty data chunk gives an empty
// vector). On failure returns an error wrapping ErrUnsupportedAudio() whose
// text is "unsupported audio format: <detail>", e.g. "...: no data chunk".
base::Result<std::vector<float>> ReadWAV(std::span<const uint8_t> file);

// Converts raw 16-bit little-endian samples: n bytes give n/2 samples, each
// the signed value times 2^-15. A trailing odd byte is ignored. Never fails.
std::vector<float> PCM16(std::span<const uint8_t> bytes);

}  // namespace speaker
