// Exact search over unit vectors: the rows of a Matrix ranked by their dot
// product with a query (their cosine, since every row and query has unit
// length).
//
// A Matrix keeps its rows in fixed blocks of kBlockRows contiguous rows, so
// that growing never copies what is there and holds at most one partly
// filled block beyond the rows themselves (a million 192-d rows take 1.00x
// their raw bytes plus under 3 MiB). TopK streams the blocks through a
// kernel that scores four rows per pass over the query, in eight-float
// lanes, built twice (AVX2 with FMA, and the baseline) and chosen at load
// time by the CPU it runs on.
//
// Thread safety: a Matrix may be read from any number of threads at once;
// writes need the caller's exclusion.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace voices {

class Matrix {
 public:
  static constexpr int64_t kBlockRows = 4096;

  explicit Matrix(int dim) : dim_(dim) {}

  int dim() const { return dim_; }
  int64_t size() const { return rows_; }

  // Appends a row of dim() values and returns its index.
  int64_t Append(std::span<const float> row);
  // Overwrites row `i`. REQUIRES: i < size().
  void Set(int64_t i, std::span<const float> row);
  // Removes row `i` by moving the last row into its place (returns the old
  // index of the row moved, or -1 when `i` was the last). The vacated
  // storage is zeroed.
  int64_t RemoveSwap(int64_t i);
  // REQUIRES: i < size().
  std::span<const float> Row(int64_t i) const;

  // Bytes held by the rows' storage.
  int64_t MemoryBytes() const;

  int64_t blocks() const { return static_cast<int64_t>(blocks_.size()); }

  // Visits the rows block by block: fn(first_row, data, rows), blocks
  // [begin, end) (all by default).
  template <typename Fn>
  void ForEachBlock(Fn&& fn, int64_t begin = 0, int64_t end = -1) const {
    if (end < 0 || end > static_cast<int64_t>(blocks_.size())) end = static_cast<int64_t>(blocks_.size());
    for (size_t b = static_cast<size_t>(begin); b < static_cast<size_t>(end); ++b) {
      const int64_t first = static_cast<int64_t>(b) * kBlockRows;
      const int64_t n = std::min<int64_t>(kBlockRows, rows_ - first);
      if (n > 0) fn(first, blocks_[b].get(), n);
    }
  }

 private:
  float* rowPtr(int64_t i) const;
  int dim_;
  int64_t rows_ = 0;
  std::vector<std::unique_ptr<float[]>> blocks_;
};

struct Hit {
  int64_t row = 0;
  float score = 0;
};

// The `k` rows of `m` with the highest dot product with `q` (dim() values),
// best first; among equal scores the lower row first. Fewer when `m` has
// fewer rows; none for k <= 0.
std::vector<Hit> TopK(const Matrix& m, std::span<const float> q, int k);

// TopK with the blocks shared out over `threads` threads (the calling one
// among them): the same answer, in order, as TopK. Below kParallelRows
// rows, or with threads <= 1, it is TopK.
inline constexpr int64_t kParallelRows = 32768;
std::vector<Hit> TopKParallel(const Matrix& m, std::span<const float> q, int k, int threads);

// Dot products of `rows` consecutive rows of `dim` floats at `data` with
// `q`, into out[0..rows). REQUIRES: dim is a multiple of 8.
void Dots(const float* data, int64_t rows, int dim, const float* q, float* out);

}  // namespace voices
