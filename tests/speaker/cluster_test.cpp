// The dense eigen-solver under the clustering, and the clustering itself on
// groups of vectors whose answer is plain.
#include "speaker/cluster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace speaker {
namespace {

TEST(SymmetricEigen, KnownSpectra) {
  struct Case {
    const char* name;
    std::vector<double> a;
    std::vector<double> want;  // ascending
  };
  const Case kCases[] = {
      {"one", {5}, {5}},
      {"diagonal, unsorted", {3, 0, 0, 0, -1, 0, 0, 0, 2}, {-1, 2, 3}},
      {"two by two", {2, 1, 1, 2}, {1, 3}},
      // The path graph's Laplacian on three nodes: 0, 1, 3.
      {"path laplacian", {1, -1, 0, -1, 2, -1, 0, -1, 1}, {0, 1, 3}},
      // Two components: a double zero, which the solver must keep apart.
      {"two components", {1, -1, 0, 0, -1, 1, 0, 0, 0, 0, 1, -1, 0, 0, -1, 1}, {0, 0, 2, 2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<int64_t>(c.want.size());
    std::vector<double> vec;
    const std::vector<double> got = SymmetricEigen(c.a, n, &vec);
    ASSERT_EQ(got.size(), c.want.size());
    EXPECT_EQ(SymmetricEigen(c.a, n, nullptr), got);  // the same values without vectors
    for (int64_t j = 0; j < n; ++j) {
      EXPECT_NEAR(got[j], c.want[j], 1e-12);
      // A v = lambda v, |v| = 1.
      double norm = 0;
      for (int64_t i = 0; i < n; ++i) {
        double av = 0;
        for (int64_t m = 0; m < n; ++m) av += c.a[i * n + m] * vec[m * n + j];
        EXPECT_NEAR(av, got[j] * vec[i * n + j], 1e-12);
        norm += vec[i * n + j] * vec[i * n + j];
      }
      EXPECT_NEAR(norm, 1, 1e-12);
    }
  }
}

// `per` unit vectors near each of the axes in `axes` (of `dim`), in turn
// order: axis 0's, then axis 1's, ...
std::vector<float> groups(const std::vector<int>& axes, int per, int dim) {
  std::vector<float> x;
  for (size_t g = 0; g < axes.size(); ++g) {
    for (int i = 0; i < per; ++i) {
      std::vector<float> v(static_cast<size_t>(dim), 0.0f);
      v[axes[g]] = 1;
      v[(axes[g] + 1 + i % (dim - 1)) % dim] = 0.05f * static_cast<float>(i % 3 + 1);
      double n = 0;
      for (float c : v) n += c * c;
      for (float& c : v) c = static_cast<float>(c / std::sqrt(n));
      x.insert(x.end(), v.begin(), v.end());
    }
  }
  return x;
}

TEST(SpectralCluster, SeparateGroups) {
  struct Case {
    const char* name;
    std::vector<int> axes;
    int per;
    int speakers;
    std::vector<int> want_first;  // label of each group's first row
    int want_count;
  };
  const Case kCases[] = {
      {"two estimated", {0, 1}, 12, 0, {0, 1}, 2},
      {"three estimated", {0, 1, 2}, 12, 0, {0, 1, 2}, 3},
      {"four estimated", {3, 0, 2, 1}, 10, 0, {0, 1, 2, 3}, 4},
      {"three given", {0, 1, 2}, 12, 3, {0, 1, 2}, 3},
      {"given one", {0, 1}, 12, 1, {0, 0}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int dim = 6;
    const std::vector<float> x = groups(c.axes, c.per, dim);
    ClusterOptions opt;
    opt.speakers = c.speakers;
    const std::vector<int> got = SpectralCluster(x, dim, opt);
    ASSERT_EQ(got.size(), c.axes.size() * static_cast<size_t>(c.per));
    int most = 0;
    for (size_t g = 0; g < c.axes.size(); ++g) {
      for (int i = 0; i < c.per; ++i) {
        EXPECT_EQ(got[g * c.per + i], c.want_first[g]) << "group " << g << " row " << i;
        most = std::max(most, got[g * c.per + i]);
      }
    }
    EXPECT_EQ(most + 1, c.want_count);
  }
  // Fewer than three rows: one speaker unless told otherwise.
  const std::vector<float> two = groups({0, 1}, 1, 6);
  EXPECT_EQ(SpectralCluster(two, 6, {}), (std::vector<int>{0, 0}));
  ClusterOptions given;
  given.speakers = 2;
  EXPECT_EQ(SpectralCluster(two, 6, given), (std::vector<int>{0, 1}));
  EXPECT_TRUE(SpectralCluster({}, 6, {}).empty());
}

}  // namespace
}  // namespace speaker
