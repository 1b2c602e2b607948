/*
 * Tests voice search. TopK and TopKParallel over a Matrix must rank rows the same way a
 * brute-force double-precision dot product does, and equal scores go to the lower row.
 * Catalogue::Search must return only one owner's voices of one model. Rows are random unit vectors
 * from a fixed seed, so every run draws the same data.
 */
#include "voices/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "voices/catalogue.h"

namespace {

// Draws each component from a standard normal and divides by the Euclidean norm, giving a unit
// vector whose dot products are cosines.
std::vector<float> randomUnit(std::mt19937& rng, int dim) {
  std::normal_distribution<float> n;
  std::vector<float> v(static_cast<size_t>(dim));
  double ss = 0;
  for (float& x : v) {
    x = n(rng);
    ss += x * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(ss));
  return v;
}

// The ranking by brute force in double precision.
std::vector<int64_t> bruteTop(const std::vector<std::vector<float>>& rows, const std::vector<float>& q, int k) {
  // Sorting pairs of negated score and row puts the highest score first and, among equal scores,
  // the lower row first.
  std::vector<std::pair<double, int64_t>> s;
  for (size_t i = 0; i < rows.size(); ++i) {
    double d = 0;
    for (size_t j = 0; j < q.size(); ++j) d += static_cast<double>(rows[i][j]) * q[j];
    s.emplace_back(-d, static_cast<int64_t>(i));
  }
  std::sort(s.begin(), s.end());
  std::vector<int64_t> out;
  // A k larger than the row count returns every row, e.g. 3 rows with k of 10 give 3.
  for (int i = 0; i < k && i < static_cast<int>(s.size()); ++i) out.push_back(s[static_cast<size_t>(i)].second);
  return out;
}

TEST(Search, TopKMatchesBruteForceAcrossBlocksAndRemovals) {
  std::mt19937 rng(7);
  struct Case {
    int64_t rows;
    int k;
  };
  // Row counts around the block size and the four-row passes.
  constexpr Case kCases[] = {{0, 3}, {1, 3}, {3, 10}, {5, 1}, {4095, 10}, {4096, 10}, {4097, 7}, {9000, 25}, {40000, 10}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rows);
    voices::Matrix m(voices::kDim);
    std::vector<std::vector<float>> rows;
    for (int64_t i = 0; i < c.rows; ++i) {
      rows.push_back(randomUnit(rng, voices::kDim));
      // Append must hand out row numbers 0, 1, 2 and so on in order, which is what bruteTop's
      // indices assume.
      EXPECT_EQ(m.Append(rows.back()), i);
    }
    for (int t = 0; t < 4; ++t) {
      const std::vector<float> q = randomUnit(rng, voices::kDim);
      const std::vector<voices::Hit> hits = voices::TopK(m, q, c.k);
      std::vector<int64_t> got;
      for (const voices::Hit& h : hits) got.push_back(h.row);
      EXPECT_EQ(got, bruteTop(rows, q, c.k));
      // Shared out over threads: the same rows in the same order.
      for (const int threads : {2, 3, 64}) {
        std::vector<int64_t> par;
        for (const voices::Hit& h : voices::TopKParallel(m, q, c.k, threads)) par.push_back(h.row);
        EXPECT_EQ(par, got) << threads;
      }
      // Scores must never rise further down the list.
      for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
    }
    // Removing by swapping the last row in keeps the set exact.
    if (c.rows > 2) {
      // Removing row 1 moves the last row into its slot and returns that row's old index, e.g.
      // with 5 rows, row 4 becomes row 1.
      const int64_t moved = m.RemoveSwap(1);
      EXPECT_EQ(moved, c.rows - 1);
      rows[1] = rows.back();
      rows.pop_back();
      // The moved row's own vector scores 1 against itself, above any other random unit row, so it
      // must come back as row 1.
      const std::vector<float> q = rows[1];
      EXPECT_EQ(voices::TopK(m, q, 1)[0].row, 1);
      EXPECT_EQ(m.size(), c.rows - 1);
    }
  }
}

TEST(Search, EqualScoresRankTheLowerRowFirst) {
  voices::Matrix m(voices::kDim);
  std::vector<float> a(voices::kDim, 0.0f), b(voices::kDim, 0.0f);
  a[0] = 1;
  b[1] = 1;
  // Even rows hold b and odd rows hold a. The query a scores 1 on rows 1, 3 and 5 and 0 on the
  // rest, so the three tied top scores must come back in row order.
  for (int i = 0; i < 6; ++i) m.Append(i % 2 == 0 ? b : a);
  const std::vector<voices::Hit> hits = voices::TopK(m, a, 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].row, 1);
  EXPECT_EQ(hits[1].row, 3);
  EXPECT_EQ(hits[2].row, 5);
}

TEST(Catalogue, SearchSeesOneOwnerAndOneModel) {
  voices::Catalogue c;
  // Each voice has one sample and a sum of 3 along one axis. The expected cosine of 1 below
  // therefore needs Search to normalise the sum first.
  auto voice = [](std::string owner, std::string name, std::string model, int axis) {
    voices::Voice v;
    v.owner = std::move(owner);
    v.name = std::move(name);
    v.model = std::move(model);
    v.samples = 1;
    v.sum.assign(voices::kDim, 0.0f);
    v.sum[static_cast<size_t>(axis)] = 3;  // a sum, not yet unit length
    return v;
  };
  c.Put(voice("a", "ann", "m1", 0));
  c.Put(voice("a", "art", "m2", 0));
  c.Put(voice("b", "bea", "m1", 0));
  c.Put(voice("a", "amy", "m1", 1));
  std::vector<float> q(voices::kDim, 0.0f);
  q[0] = 1;
  int64_t other = -1;
  // other receives the count of this owner's voices under other models: 1 for art, then 2 once ann
  // moves to m2.
  std::vector<voices::Match> m = c.Search("a", "m1", q, 10, &other);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].name, "ann");
  EXPECT_FLOAT_EQ(m[0].cosine, 1.0f);
  // amy's axis is orthogonal to the query, so its cosine is 0. It is still returned because k of
  // 10 exceeds the owner's two voices of m1.
  EXPECT_EQ(m[1].name, "amy");
  EXPECT_EQ(other, 1);  // art, of m2
  // A voice moving to another model leaves the first model's search.
  c.Put(voice("a", "ann", "m2", 0));
  m = c.Search("a", "m1", q, 10, &other);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].name, "amy");
  EXPECT_EQ(other, 2);
  EXPECT_TRUE(c.Remove("a", "amy"));
  // A second Remove of the same voice reports false.
  EXPECT_FALSE(c.Remove("a", "amy"));
  EXPECT_TRUE(c.Search("a", "m1", q, 10, &other).empty());
  EXPECT_EQ(c.Total(), 3);
  EXPECT_EQ(c.List("a").size(), 2u);
  EXPECT_EQ(c.List("b").size(), 1u);
}

}  // namespace
