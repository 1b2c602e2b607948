/*
 * Implements the shared voice rules: name checks, scaling to unit length, the byte form of stored
 * vectors, and time formatting.
 */
#include "voices/voice.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <ctime>

#include "base/utf8.h"

namespace voices {

// VectorBlob and BlobVector copy the floats' memory as it is, so the bytes are little-endian only
// on a little-endian host; this stops the build anywhere else.
static_assert(std::endian::native == std::endian::little, "vectors are stored little-endian as in memory");

std::string NameFault(std::string_view name) {
  if (name.empty()) return "name is empty";
  if (name.size() > kMaxNameBytes) return "name is longer than " + std::to_string(kMaxNameBytes) + " bytes";
  // Walks the name rune by rune; a zero length from DecodeRune is taken as invalid UTF-8.
  for (size_t i = 0; i < name.size();) {
    char32_t rune = 0;
    const size_t n = base::DecodeRune(name.substr(i), &rune);
    if (n == 0) return "name is not valid UTF-8";
    if (rune == 0) return "name contains U+0000";
    i += n;
  }
  return "";
}

// The sum of squares is kept in double. A non-finite input returns false before `out` is touched;
// a zero or overflowing sum returns false after `out` is resized.
bool UnitVector(std::span<const float> v, std::vector<float>& out) {
  double ss = 0;
  for (const float x : v) {
    if (!std::isfinite(x)) return false;
    ss += static_cast<double>(x) * x;
  }
  out.resize(v.size());
  if (!(ss > 0) || !std::isfinite(ss)) return false;
  const double inv = 1.0 / std::sqrt(ss);
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] * inv);
  return true;
}

std::vector<float> Print(std::span<const float> sum) {
  std::vector<float> out;
  // A sum of all zeros or with a non-finite value gives a print of zeros of the same size.
  if (!UnitVector(sum, out)) out.assign(sum.size(), 0.0f);
  return out;
}

std::string VectorBlob(std::span<const float> v) {
  // Copies every element given, whatever the count, while BlobVector accepts only exactly kDim
  // floats (768 bytes).
  std::string out(v.size() * sizeof(float), '\0');
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

base::Result<std::vector<float>> BlobVector(std::string_view blob) {
  // The size check guards the memcpy, which copies exactly kDim floats.
  if (blob.size() != kDim * sizeof(float)) {
    return base::Error::New("stored vector has " + std::to_string(blob.size()) + " bytes, want " +
                            std::to_string(kDim * sizeof(float)));
  }
  std::vector<float> v(kDim);
  std::memcpy(v.data(), blob.data(), blob.size());
  for (const float x : v) {
    if (!std::isfinite(x)) return base::Error::New("stored vector holds a value that is not finite");
  }
  return v;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Rfc3339(int64_t ms) {
  // Seconds are floored, not truncated, so the fraction is never negative: ms = -1 gives secs = -1
  // and frac = 999 (23:59:59.999 the day before the epoch), and ms = 1500 gives secs = 1, frac =
  // 500.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int64_t frac = ms - static_cast<int64_t>(secs) * 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac));
  return buf;
}

}  // namespace voices
