/*
 * Checks that MixToMono turns raw decoder planes of each sample layout, packed or planar, into one
 * exact float per frame, and that ClampSample keeps samples in [-1, 1).
 */
#include "media/mix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace media {
namespace {

// Copies the samples' raw bytes in the machine's byte order, as a decoder's plane would hold them.
template <typename T>
std::vector<uint8_t> bytesOf(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

TEST(MixToMono, Layouts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    SampleLayout layout;
    bool planar;
    int channels;
    std::vector<std::vector<uint8_t>> planes;
    std::vector<float> want;
  };
  // Integers are divided by 2^(bits-1), u8 after subtracting 128, and channels are averaged:
  // (16384 + -8192) / 32768 / 2 = 0.125. In the NaN case, 5.0 counts as 1.0 and NaN as 0, giving
  // 0.5, and -7.0 counts as -1, giving (-1 + 0.5) / 2 = -0.25.
  const Case kCases[] = {
      {"s16 mono as PCM16", SampleLayout::kS16, false, 1, {bytesOf<int16_t>({-32768, 32767, 0, 1})},
       {-1.0f, 0.999969482421875f, 0.0f, 1.0f / 32768}},
      {"s16 stereo packed: the mean", SampleLayout::kS16, false, 2, {bytesOf<int16_t>({16384, -8192, 100, 100})},
       {0.125f, 100.0f / 32768}},
      {"float planar", SampleLayout::kFlt, true, 2, {bytesOf<float>({0.5f, 1.0f}), bytesOf<float>({-0.25f, 1.0f})},
       {0.125f, 1.0f}},
      {"float out of range and NaN, per channel", SampleLayout::kFlt, false, 2,
       {bytesOf<float>({5.0f, nan, -7.0f, 0.5f})}, {0.5f, -0.25f}},
      {"u8 centre is silence", SampleLayout::kU8, false, 1, {{128, 0, 255}}, {0.0f, -1.0f, 127.0f / 128}},
      {"s32 full scale", SampleLayout::kS32, false, 1, {bytesOf<int32_t>({INT32_MIN, 1 << 30})}, {-1.0f, 0.5f}},
      {"double three channels", SampleLayout::kDbl, false, 3, {bytesOf<double>({0.3, 0.3, 0.3})}, {0.3f}},
      {"s64", SampleLayout::kS64, true, 1, {bytesOf<int64_t>({INT64_MIN, int64_t{1} << 62})}, {-1.0f, 0.5f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<const uint8_t*> planes;
    for (const auto& p : c.planes) planes.push_back(p.data());
    // Prefilled with 42 so that any sample the mix leaves unwritten fails the comparison.
    std::vector<float> got(c.want.size(), 42.0f);
    MixToMono(planes.data(), c.planar, c.layout, c.channels, c.want.size(), got.data());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], c.want[i]) << i;
    }
  }
}

// 1.0, larger values and infinity become the largest float below 1. -1.0 itself is kept, anything
// lower becomes -1, and NaN becomes silence.
TEST(ClampSample, HalfOpenRange) {
  EXPECT_EQ(ClampSample(1.0f), 0x1.fffffep-1f);
  EXPECT_EQ(ClampSample(3.5f), 0x1.fffffep-1f);
  EXPECT_EQ(ClampSample(std::numeric_limits<float>::infinity()), 0x1.fffffep-1f);
  EXPECT_EQ(ClampSample(-1.0f), -1.0f);
  EXPECT_EQ(ClampSample(-1.5f), -1.0f);
  EXPECT_EQ(ClampSample(std::numeric_limits<float>::quiet_NaN()), 0.0f);
  EXPECT_EQ(ClampSample(0.25f), 0.25f);
}

}  // namespace
}  // namespace media
