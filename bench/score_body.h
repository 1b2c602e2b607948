// Test vectors and score bodies for the benchmarks, the same in every one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json_write.h"

namespace bench {

constexpr int kDim = 192;

// Deterministic unit-scale components with full float mantissas, like a
// normalised embedding.
inline std::vector<float> MakeVector(uint32_t seed) {
  std::vector<float> v(kDim);
  uint32_t x = seed * 2654435761u + 1;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    f = static_cast<float>(static_cast<int32_t>(x)) / 2147483648.0f * 0.2f;
  }
  return v;
}

// {"candidates":{"spk00000":[...],...},"embedding":[...]} with n candidates.
inline std::string CandidatesBody(int n) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("candidates");
  w.BeginObject();
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "spk%05d", i);
    w.Key(name);
    w.Float32Array(MakeVector(static_cast<uint32_t>(i) + 10));
  }
  w.EndObject();
  w.Key("embedding");
  w.Float32Array(MakeVector(3));
  w.EndObject();
  return w.Take();
}

}  // namespace bench
