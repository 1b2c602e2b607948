#include "voices/search.h"

#include <algorithm>
#include <cstring>

namespace voices {

float* Matrix::rowPtr(int64_t i) const {
  return blocks_[static_cast<size_t>(i / kBlockRows)].get() + (i % kBlockRows) * dim_;
}

int64_t Matrix::Append(std::span<const float> row) {
  if (rows_ == static_cast<int64_t>(blocks_.size()) * kBlockRows) {
    // Zeroed, so that the rows past size() in the last block score 0 and
    // never hold an erased voice's values.
    blocks_.emplace_back(new float[static_cast<size_t>(kBlockRows) * dim_]());
  }
  const int64_t i = rows_++;
  Set(i, row);
  return i;
}

void Matrix::Set(int64_t i, std::span<const float> row) {
  std::memcpy(rowPtr(i), row.data(), sizeof(float) * static_cast<size_t>(dim_));
}

int64_t Matrix::RemoveSwap(int64_t i) {
  const int64_t last = rows_ - 1;
  int64_t moved = -1;
  if (i != last) {
    std::memcpy(rowPtr(i), rowPtr(last), sizeof(float) * static_cast<size_t>(dim_));
    moved = last;
  }
  std::memset(rowPtr(last), 0, sizeof(float) * static_cast<size_t>(dim_));
  --rows_;
  if (rows_ <= (static_cast<int64_t>(blocks_.size()) - 1) * kBlockRows) blocks_.pop_back();
  return moved;
}

std::span<const float> Matrix::Row(int64_t i) const { return {rowPtr(i), static_cast<size_t>(dim_)}; }

int64_t Matrix::MemoryBytes() const {
  return static_cast<int64_t>(blocks_.size()) * kBlockRows * dim_ * static_cast<int64_t>(sizeof(float)) +
         static_cast<int64_t>(blocks_.capacity() * sizeof(blocks_[0]));
}

namespace {

// The helpers below are inlined into both builds of Dots; their 32-byte
// vector arguments never cross a call a caller outside this file makes.
#pragma GCC diagnostic ignored "-Wpsabi"

typedef float V8 __attribute__((vector_size(32)));

inline V8 load8(const float* p) {
  V8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline float hsum(V8 v) {
  return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
}

}  // namespace

// Four rows per pass, so that each eight floats of the query are loaded
// once for four rows; one accumulator per row keeps the passes
// independent.
__attribute__((target_clones("arch=haswell", "default"))) void Dots(const float* data, int64_t rows, int dim,
                                                                     const float* q, float* out) {
  int64_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const float* a = data + r * dim;
    const float* b = a + dim;
    const float* c = b + dim;
    const float* d = c + dim;
    V8 sa = {}, sb = {}, sc = {}, sd = {};
    for (int j = 0; j < dim; j += 8) {
      const V8 qv = load8(q + j);
      sa += load8(a + j) * qv;
      sb += load8(b + j) * qv;
      sc += load8(c + j) * qv;
      sd += load8(d + j) * qv;
    }
    out[r] = hsum(sa);
    out[r + 1] = hsum(sb);
    out[r + 2] = hsum(sc);
    out[r + 3] = hsum(sd);
  }
  for (; r < rows; ++r) {
    const float* a = data + r * dim;
    V8 s = {};
    for (int j = 0; j < dim; j += 8) s += load8(a + j) * load8(q + j);
    out[r] = hsum(s);
  }
}

std::vector<Hit> TopK(const Matrix& m, std::span<const float> q, int k) {
  std::vector<Hit> best;
  if (k <= 0 || m.size() == 0) return best;
  const size_t want = static_cast<size_t>(std::min<int64_t>(k, m.size()));
  best.reserve(want + 1);
  // `best` is a min-heap on (score, -row): its top is the weakest kept.
  const auto weaker = [](const Hit& x, const Hit& y) {
    return x.score > y.score || (x.score == y.score && x.row < y.row);
  };
  std::vector<float> scores(static_cast<size_t>(Matrix::kBlockRows));
  m.ForEachBlock([&](int64_t first, const float* data, int64_t n) {
    Dots(data, n, m.dim(), q.data(), scores.data());
    for (int64_t i = 0; i < n; ++i) {
      const float s = scores[static_cast<size_t>(i)];
      if (best.size() < want) {
        best.push_back({first + i, s});
        std::push_heap(best.begin(), best.end(), weaker);
      } else if (s > best.front().score) {
        std::pop_heap(best.begin(), best.end(), weaker);
        best.back() = {first + i, s};
        std::push_heap(best.begin(), best.end(), weaker);
      }
    }
  });
  std::sort_heap(best.begin(), best.end(), weaker);
  return best;
}

}  // namespace voices
