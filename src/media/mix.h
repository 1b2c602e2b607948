// Mixing decoded audio down to one channel of 32-bit float samples.
//
// A decoder hands over frames in one of FFmpeg's sample formats (8-bit
// unsigned, 16-, 32- or 64-bit signed, 32- or 64-bit float; packed or one
// plane per channel). MixToMono turns one frame into mono: the mean of the
// channels, each sample scaled to [-1, 1] the way the WAV reader scales
// 16-bit samples (a 16-bit value v becomes v * 2^-15 in float arithmetic,
// so one channel of 16-bit samples comes out bit for bit as PCM16 would
// make it). Values outside [-1, 1] are clamped and NaN becomes 0, so that
// nothing unbounded reaches the resampler.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace media {

// The sample layouts MixToMono reads, FFmpeg's AVSampleFormat values by
// another name (kept apart so that this file needs no FFmpeg header).
enum class SampleLayout { kU8, kS16, kS32, kFlt, kDbl, kS64 };

// Mixes `frames` samples of `channels` channels to `out` (room for
// `frames` floats). `planes` holds one pointer per channel when `planar`,
// else one pointer to interleaved samples.
// REQUIRES: channels >= 1.
void MixToMono(const uint8_t* const* planes, bool planar, SampleLayout layout, int channels, size_t frames,
               float* out);

// Clamps to [-1, 1): 1 and above become the largest float below 1, below -1
// becomes -1, NaN becomes 0.
float ClampSample(float v);

}  // namespace media
