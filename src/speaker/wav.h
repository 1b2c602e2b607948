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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"

namespace speaker {

// The sentinel every ReadWAV rejection wraps: text "unsupported audio format".
const base::Error& ErrUnsupportedAudio();

// The longest clip ReadWAV decodes, in samples: the native library takes
// sample counts as 32-bit signed integers.
inline constexpr uint64_t kMaxSamples = 2147483647;

// Decodes a complete RIFF/WAVE file. On success returns the samples in file
// order, each in [-1, 1), at 16000 Hz (an empty data chunk gives an empty
// vector). On failure returns an error wrapping ErrUnsupportedAudio() whose
// text is "unsupported audio format: <detail>", e.g. "...: no data chunk",
// or "...: clip of <n> samples is too long (at most 2147483647)" (refused
// before decoding). When memory for the samples cannot be had, the error
// is "out of memory for <n> samples" (not wrapping the sentinel).
base::Result<std::vector<float>> ReadWAV(std::span<const uint8_t> file);

// Reads `n` bytes at `offset` of a file into `dst`; false when it cannot.
using ReadAt = std::function<bool(uint64_t offset, uint8_t* dst, size_t n)>;

// Judges a WAV file of `size` bytes from its headers alone, read through
// `read_at` (a few bytes at a time; never a sample): returns the error
// ReadWAV would return for the whole file, or ok when ReadWAV would decode
// it. Lets a caller refuse a file of gigabytes without reading it. When
// `read_at` fails the result is an error of no particular text; the caller
// knows why its read failed.
base::Error CheckWAVHeaders(const ReadAt& read_at, uint64_t size);

// Converts raw 16-bit little-endian samples: n bytes give n/2 samples, each
// the signed value times 2^-15. A trailing odd byte is ignored. Never fails.
std::vector<float> PCM16(std::span<const uint8_t> bytes);

}  // namespace speaker
