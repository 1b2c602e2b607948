// The voices' exact search (src/voices/search.h) beside FAISS's exact
// inner-product index (IndexFlatIP, Debian's libfaiss-dev) over the same
// random unit vectors, in one process, one thread each:
//
//   build/search_faiss [rows=1000000] [queries=30] [k=10]
//
// Prints the median and mean time of one top-k query for both, their
// ratio, whether every query's top-k rows are the same, and the memory of
// the search's rows against the raw vectors (rows x 192 x 4 bytes).
#include <faiss/IndexFlat.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "voices/search.h"

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int queries = argc > 2 ? std::atoi(argv[2]) : 30;
  const int k = argc > 3 ? std::atoi(argv[3]) : 10;
  constexpr int kDim = 192;
  omp_set_num_threads(1);
  std::mt19937 rng(1);
  std::normal_distribution<float> n;
  auto unit = [&](float* v) {
    double ss = 0;
    for (int j = 0; j < kDim; ++j) {
      v[j] = n(rng);
      ss += static_cast<double>(v[j]) * v[j];
    }
    for (int j = 0; j < kDim; ++j) v[j] = static_cast<float>(v[j] / std::sqrt(ss));
  };
  voices::Matrix m(kDim);
  faiss::IndexFlatIP flat(kDim);
  {
    std::vector<float> chunk(static_cast<size_t>(65536) * kDim);
    for (int64_t done = 0; done < rows;) {
      const int64_t c = std::min<int64_t>(65536, rows - done);
      for (int64_t i = 0; i < c; ++i) unit(&chunk[static_cast<size_t>(i) * kDim]);
      for (int64_t i = 0; i < c; ++i) m.Append({&chunk[static_cast<size_t>(i) * kDim], kDim});
      flat.add(c, chunk.data());
      done += c;
    }
  }
  std::vector<float> q(static_cast<size_t>(queries) * kDim);
  for (int i = 0; i < queries; ++i) unit(&q[static_cast<size_t>(i) * kDim]);
  std::vector<double> ours, theirs, shared, ours_cpu, theirs_cpu;
  // CPU time of this thread: on a busy machine the wall clock counts the
  // time other processes had the core, the CPU time does not.
  auto cpu = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  int same = 0;
  std::vector<float> dist(static_cast<size_t>(k));
  std::vector<faiss::Index::idx_t> ids(static_cast<size_t>(k));
  for (int i = 0; i < queries; ++i) {
    const float* qi = &q[static_cast<size_t>(i) * kDim];
    const double c0 = cpu();
    auto t0 = std::chrono::steady_clock::now();
    const std::vector<voices::Hit> hits = voices::TopK(m, {qi, kDim}, k);
    auto t1 = std::chrono::steady_clock::now();
    const double c1 = cpu();
    flat.search(1, qi, k, dist.data(), ids.data());
    auto t2 = std::chrono::steady_clock::now();
    const double c2 = cpu();
    ours_cpu.push_back(c1 - c0);
    theirs_cpu.push_back(c2 - c1);
    const std::vector<voices::Hit> par = voices::TopKParallel(m, {qi, kDim}, k, 2);
    auto t3 = std::chrono::steady_clock::now();
    shared.push_back(std::chrono::duration<double>(t3 - t2).count());
    ours.push_back(std::chrono::duration<double>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double>(t2 - t1).count());
    bool eq = hits.size() == static_cast<size_t>(k) && par.size() == hits.size();
    for (size_t j = 0; eq && j < par.size(); ++j) eq = par[j].row == hits[j].row;
    for (int j = 0; eq && j < k; ++j) eq = hits[static_cast<size_t>(j)].row == ids[static_cast<size_t>(j)];
    same += eq ? 1 : 0;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
  };
  const double raw = static_cast<double>(rows) * kDim * 4;
  std::printf("rows %lld, dim %d, top-%d, %d queries, one thread each\n", static_cast<long long>(rows), kDim, k, queries);
  std::printf("%-22s %10s %10s %14s\n", "", "median ms", "mean ms", "median CPU ms");
  std::printf("%-22s %10.2f %10.2f %14.2f\n", "FAISS IndexFlatIP", median(theirs) * 1e3, mean(theirs) * 1e3,
              median(theirs_cpu) * 1e3);
  std::printf("%-22s %10.2f %10.2f %14.2f\n", "voices::TopK", median(ours) * 1e3, mean(ours) * 1e3,
              median(ours_cpu) * 1e3);
  std::printf("%-22s %10.2f %10.2f\n", "voices::TopKParallel/2", median(shared) * 1e3, mean(shared) * 1e3);
  std::printf("ratio (ours / FAISS, median, one thread each): %.3f wall, %.3f CPU\n", median(ours) / median(theirs),
              median(ours_cpu) / median(theirs_cpu));
  std::printf("same top-%d rows in order: %d of %d queries\n", k, same, queries);
  std::printf("memory of the rows: %.1f MiB for %.1f MiB of raw vectors (%.4fx)\n", m.MemoryBytes() / 1048576.0,
              raw / 1048576.0, m.MemoryBytes() / raw);
  return same == queries ? 0 : 1;
}
