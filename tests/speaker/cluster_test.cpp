// The dense eigen-solver under the clustering, and the clustering itself on
// groups of vectors whose answer is plain.
#include "speaker/cluster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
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

namespace speaker {
namespace {

// Unit rows around two directions in the plane of axes 0 and 1, at angles
// ±half from axis 0, each row turned by a normal deviate of `sd` radians,
// with a little of axis 2 so that no two rows coincide.
std::vector<float> twoClouds(double half, double sd, int per, std::vector<int>& labels, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> turn(0, sd);
  std::vector<float> x;
  labels.clear();
  for (int g = 0; g < 2; ++g) {
    for (int i = 0; i < per; ++i) {
      const double a = (g == 0 ? half : -half) + turn(rng);
      const double z = 1e-3 * (i % 7);
      const double n = std::sqrt(1 + z * z);
      x.insert(x.end(), {static_cast<float>(std::cos(a) / n), static_cast<float>(std::sin(a) / n),
                         static_cast<float>(z / n)});
      labels.push_back(g);
    }
  }
  return x;
}

// Two clouds 2 * half apart in angle, each of standard deviation sd: the
// projection's modes lie about 2 half / sd deviations apart, whatever the
// scale; one cloud cut in two at its middle shows about 3.
TEST(ModeSeparation, MeasuresModesInDeviations) {
  struct Case {
    const char* name;
    double half, sd;
    double lo, hi;
  };
  const Case cases[] = {
      {"far apart", 0.3, 0.03, 15, 25},
      {"as far, ten times closer and tighter", 0.03, 0.003, 15, 25},
      {"alike but apart", 0.1, 0.02, 7, 13},
      {"touching", 0.03, 0.02, 2, 4.9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> labels;
    const std::vector<float> x = twoClouds(c.half, c.sd, 200, labels, 7);
    const double d = ModeSeparation(x, 3, labels, 0, 1);
    EXPECT_GT(d, c.lo);
    EXPECT_LT(d, c.hi);
    // Symmetric in the two groups.
    EXPECT_NEAR(ModeSeparation(x, 3, labels, 1, 0), d, 1e-9 * d);
  }
}

// One cloud cut at its middle, the way 2-means splits one voice: under the
// threshold diarization uses (5), for many draws.
TEST(ModeSeparation, OneCloudCutInTwo) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::vector<int> labels;
    std::vector<float> x = twoClouds(0, 0.05, 100, labels, seed);
    // Relabel by side of axis 0: a cut through the middle of one cloud.
    for (size_t i = 0; i < labels.size(); ++i) labels[i] = x[i * 3 + 1] > 0 ? 0 : 1;
    const double d = ModeSeparation(x, 3, labels, 0, 1);
    EXPECT_GT(d, 0);
    EXPECT_LT(d, 4.5);
  }
}

TEST(ModeSeparation, Degenerate) {
  std::vector<int> labels;
  const std::vector<float> x = twoClouds(0.3, 0.03, 10, labels, 3);
  // One group empty, a label that is not there, rows left out.
  EXPECT_EQ(ModeSeparation(x, 3, labels, 0, 5), 0);
  std::vector<int> masked(labels.size(), -1);
  masked[0] = 0;
  masked[10] = 1;
  EXPECT_EQ(ModeSeparation(x, 3, masked, 0, 1), 0);  // two rows only
  // Identical rows in each group: no spread along the line at all, yet
  // groups apart: the floor on the variances keeps it finite and large.
  std::vector<float> same;
  std::vector<int> same_labels;
  for (int i = 0; i < 20; ++i) {
    same.insert(same.end(), {1, 0, 0});
    same_labels.push_back(0);
    same.insert(same.end(), {0, 1, 0});
    same_labels.push_back(1);
  }
  const double d = ModeSeparation(same, 3, same_labels, 0, 1);
  EXPECT_TRUE(std::isfinite(d));
  EXPECT_GT(d, 5);
  // Every row the same: nothing to separate.
  std::vector<float> one(60, 0);
  for (size_t i = 0; i < one.size(); i += 3) one[i] = 1;
  std::vector<int> halves(20, 0);
  for (size_t i = 10; i < 20; ++i) halves[i] = 1;
  EXPECT_EQ(ModeSeparation(one, 3, halves, 0, 1), 0);
}

}  // namespace
}  // namespace speaker
