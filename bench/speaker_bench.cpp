// Speed of the speaker package's hot paths: WAV decoding (bytes per second)
// and the 192-d vector operations the score paths run per pair.
//
// Rates are per CPU second of the benchmark thread (page faults included, as
// system time): on a shared machine that is steadier than wall time. Compare
// the Time and CPU columns to see how loaded the machine was.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "speaker/engine.h"
#include "speaker/scoring.h"
#include "speaker/wav.h"

namespace {

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A canonical 16 kHz mono PCM16 file whose data chunk is `data_bytes` long,
// filled with a deterministic noise-like signal.
std::vector<uint8_t> makeWAV(uint32_t data_bytes) {
  std::vector<uint8_t> b;
  b.reserve(44 + data_bytes);
  const uint8_t head[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E',
                          'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0};
  b.insert(b.end(), std::begin(head), std::end(head));
  put32(b, 16000);
  put32(b, 32000);
  b.push_back(2);
  b.push_back(0);
  b.push_back(16);
  b.push_back(0);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put32(b, data_bytes);
  uint32_t x = 12345;
  for (uint32_t i = 0; i < data_bytes; ++i) {
    x = x * 1664525u + 1013904223u;
    b.push_back(static_cast<uint8_t>(x >> 24));
  }
  return b;
}

std::vector<float> vec192(float scale, double phase) {
  std::vector<float> v(192);
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = scale * static_cast<float>(std::sin(0.37 * static_cast<double>(i) + phase));
  }
  return v;
}

void BM_ReadWAV(benchmark::State& state) {
  const std::vector<uint8_t> file = makeWAV(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    base::Result<std::vector<float>> r = speaker::ReadWAV(file);
    benchmark::DoNotOptimize(r);
    if (!r.ok()) state.SkipWithError("ReadWAV failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(file.size()));
}
// 64 MiB (the HTTP body cap) and a 3 s clip.
BENCHMARK(BM_ReadWAV)->Arg(64 << 20)->Arg(96000)->Unit(benchmark::kMicrosecond);

void BM_Cosine(benchmark::State& state) {
  const std::vector<float> a = vec192(1.0f, 0.0);
  const std::vector<float> b = vec192(0.5f, 0.3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    base::Result<double> r = speaker::Cosine(a, b);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Cosine);

void BM_Centered(benchmark::State& state) {
  const std::vector<float> v = vec192(1.0f, 0.0);
  const std::vector<float> mean = vec192(0.1f, 1.1);
  for (auto _ : state) {
    base::Result<std::vector<float>> r = speaker::Centered(v, std::span<const float>(mean));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Centered);

void BM_CenteredNoMean(benchmark::State& state) {
  const std::vector<float> v = vec192(1.0f, 0.0);
  for (auto _ : state) {
    base::Result<std::vector<float>> r = speaker::Centered(v, std::nullopt);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CenteredNoMean);

// The loudness gate runs once per window before any model run.
void BM_RMS3s(benchmark::State& state) {
  std::vector<float> clip(48000);
  for (size_t i = 0; i < clip.size(); ++i) clip[i] = 0.1f * static_cast<float>(std::sin(0.01 * i));
  for (auto _ : state) {
    benchmark::DoNotOptimize(clip.data());
    benchmark::DoNotOptimize(speaker::RMS(clip));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(clip.size() * sizeof(float)));
}
BENCHMARK(BM_RMS3s);

}  // namespace
