/*
 * Reads one decoded frame sample by sample, turning each into a double in [-1, 1] by its layout's
 * scale, bounding it and writing the channel mean as a float. A lone channel skips the sum and
 * division, so its value passes through unchanged. ClampSample is separate and gives the final
 * [-1, 1) range.
 */
#include "media/mix.h"

#include <cmath>
#include <cstring>

namespace media {

namespace {

constexpr float kS16Scale = 1.0f / 32768.0f;
constexpr float kBelowOne = 0x1.fffffep-1f;  // the largest float below 1

// One sample as a float in [-1, 1] (NaN kept for the caller).
template <typename T>
double load(const uint8_t* p);

template <>
double load<uint8_t>(const uint8_t* p) {
  // Unsigned 8-bit samples centre on 128: 0 gives -1, 128 gives 0, 255 gives 127/128.
  return (static_cast<double>(*p) - 128.0) / 128.0;
}
template <>
double load<int16_t>(const uint8_t* p) {
  int16_t v;
  std::memcpy(&v, p, sizeof v);
  // The product is taken in float, not double, so the result equals the float v * 2^-15 exactly;
  // 16384 gives 0.5 and -32768 gives -1.
  return static_cast<double>(static_cast<float>(v) * kS16Scale);
}
template <>
double load<int32_t>(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<double>(v) / 2147483648.0;
}
template <>
double load<int64_t>(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<double>(v) / 9223372036854775808.0;
}
template <>
double load<float>(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <>
double load<double>(const uint8_t* p) {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

float bound(double v) {
  if (std::isnan(v)) return 0;
  if (v > 1) return 1;
  if (v < -1) return -1;
  return static_cast<float>(v);
}

template <typename T>
void mix(const uint8_t* const* planes, bool planar, int channels, size_t frames, float* out) {
  constexpr size_t kSize = sizeof(T);
  if (channels == 1) {
    const uint8_t* p = planes[0];
    for (size_t i = 0; i < frames; ++i) out[i] = bound(load<T>(p + i * kSize));
    return;
  }
  const auto n = static_cast<size_t>(channels);
  for (size_t i = 0; i < frames; ++i) {
    double sum = 0;
    for (size_t c = 0; c < n; ++c) {
      // Each channel is bounded before the mean, so one NaN or huge value
      // spoils only its own channel.
      const uint8_t* p = planar ? planes[c] + i * kSize : planes[0] + (i * n + c) * kSize;
      sum += bound(load<T>(p));
    }
    // Example: channels at 1.0 and NaN are bounded to 1 and 0, so the mean is 0.5.
    out[i] = bound(sum / static_cast<double>(n));
  }
}

}  // namespace

void MixToMono(const uint8_t* const* planes, bool planar, SampleLayout layout, int channels, size_t frames,
               float* out) {
  switch (layout) {
    case SampleLayout::kU8: return mix<uint8_t>(planes, planar, channels, frames, out);
    case SampleLayout::kS16: return mix<int16_t>(planes, planar, channels, frames, out);
    case SampleLayout::kS32: return mix<int32_t>(planes, planar, channels, frames, out);
    case SampleLayout::kFlt: return mix<float>(planes, planar, channels, frames, out);
    case SampleLayout::kDbl: return mix<double>(planes, planar, channels, frames, out);
    case SampleLayout::kS64: return mix<int64_t>(planes, planar, channels, frames, out);
  }
}

float ClampSample(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 1) return kBelowOne;
  if (v < -1) return -1;
  return v;
}

}  // namespace media
