#include "voices/search.h"

#include <algorithm>
#include <cstring>
#include <thread>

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

namespace {

// Among equal scores the lower row ranks first: a total order, so any
// split of the rows merges back to the one answer.
bool better(const Hit& x, const Hit& y) { return x.score > y.score || (x.score == y.score && x.row < y.row); }

// The best `want` of blocks [begin, end), best first.
std::vector<Hit> topBlocks(const Matrix& m, std::span<const float> q, size_t want, int64_t begin, int64_t end) {
  std::vector<Hit> best;
  best.reserve(want + 1);
  // `best` is a heap whose top is the weakest kept.
  std::vector<float> scores(static_cast<size_t>(Matrix::kBlockRows));
  m.ForEachBlock(
      [&](int64_t first, const float* data, int64_t n) {
        Dots(data, n, m.dim(), q.data(), scores.data());
        for (int64_t i = 0; i < n; ++i) {
          const float s = scores[static_cast<size_t>(i)];
          if (best.size() < want) {
            best.push_back({first + i, s});
            std::push_heap(best.begin(), best.end(), better);
          } else if (s > best.front().score) {
            std::pop_heap(best.begin(), best.end(), better);
            best.back() = {first + i, s};
            std::push_heap(best.begin(), best.end(), better);
          }
        }
      },
      begin, end);
  std::sort_heap(best.begin(), best.end(), better);
  return best;
}

}  // namespace

std::vector<Hit> TopK(const Matrix& m, std::span<const float> q, int k) {
  if (k <= 0 || m.size() == 0) return {};
  return topBlocks(m, q, static_cast<size_t>(std::min<int64_t>(k, m.size())), 0, m.blocks());
}

std::vector<Hit> TopKParallel(const Matrix& m, std::span<const float> q, int k, int threads) {
  if (threads <= 1 || m.size() < kParallelRows) return TopK(m, q, k);
  if (k <= 0) return {};
  const size_t want = static_cast<size_t>(std::min<int64_t>(k, m.size()));
  const int64_t blocks = m.blocks();
  const int parts = static_cast<int>(std::min<int64_t>(threads, blocks));
  std::vector<std::vector<Hit>> found(static_cast<size_t>(parts));
  std::vector<std::thread> helpers;
  for (int t = 1; t < parts; ++t) {
    helpers.emplace_back([&, t] {
      found[static_cast<size_t>(t)] = topBlocks(m, q, want, blocks * t / parts, blocks * (t + 1) / parts);
    });
  }
  found[0] = topBlocks(m, q, want, 0, blocks / parts);
  for (std::thread& h : helpers) h.join();
  std::vector<Hit> all;
  for (const std::vector<Hit>& f : found) all.insert(all.end(), f.begin(), f.end());
  std::sort(all.begin(), all.end(), better);
  all.resize(std::min(all.size(), want));
  return all;
}

}  // namespace voices
