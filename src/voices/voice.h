// A remembered voice and the rules every part of the voices subsystem
// shares: what a name may be, how many voices and samples there may be, and
// how a voice's print follows from its samples.
//
// A voice is the normalised mean of its samples. What is kept is the sum of
// its samples' unit vectors and their count; the print (the unit vector
// searched and compared) is that sum scaled to unit length, so one more
// sample never needs the earlier ones.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace voices {

// The length of every vector kept (the only embedding size served).
inline constexpr int kDim = 192;

// A name is 1 to kMaxNameBytes bytes of valid UTF-8 without U+0000.
inline constexpr size_t kMaxNameBytes = 256;
// Voices one owner (one key in hosted mode) may keep.
inline constexpr int64_t kMaxVoicesPerOwner = 1000000;
// Samples one voice may take; an enrolment past it is refused.
inline constexpr int64_t kMaxSamplesPerVoice = 10000;

struct Voice {
  std::string owner;   // "local", or the owner of a key (owner.h)
  std::string name;
  std::string model;   // the model that made every sample: "sha256:<64 hex>"
  int64_t samples = 0;
  int64_t created_ms = 0;  // Unix time in milliseconds
  int64_t updated_ms = 0;
  std::vector<float> sum;  // kDim values: the sum of the samples' unit vectors
};

// Empty when `name` may name a voice, else why not: "name is empty",
// "name is longer than 256 bytes", "name is not valid UTF-8" or
// "name contains U+0000".
std::string NameFault(std::string_view name);

// The voice's print: `sum` scaled to unit length (zeros stay zeros).
std::vector<float> Print(std::span<const float> sum);

// `v` scaled to unit length into `out` (resized to v.size()); false when
// `v` has no length or a value that is not finite.
bool UnitVector(std::span<const float> v, std::vector<float>& out);

// The first kDim floats' bytes, little-endian (as stored), and back. The
// reader fails unless the blob holds exactly kDim finite floats.
std::string VectorBlob(std::span<const float> v);
base::Result<std::vector<float>> BlobVector(std::string_view blob);

// Milliseconds since the Unix epoch, now.
int64_t NowMs();

// A time as RFC 3339 in UTC with milliseconds: "2026-12-17T16:05:09.120Z".
std::string Rfc3339(int64_t ms);

}  // namespace voices
