#include "speaker/scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace speaker {
namespace {

using Vec = std::vector<float>;

// A deterministic, non-unit 192-d vector with mixed signs.
Vec sample192(float scale) {
  Vec v(192);
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = scale * static_cast<float>(std::sin(0.37 * static_cast<double>(i) + 1.0));
  }
  return v;
}

Vec negated(Vec v) {
  for (float& x : v) x = -x;
  return v;
}

TEST(Normalize, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    Vec in;
    bool ok;
    Vec want;
  };
  const Case cases[] = {
      {"3-4", {3, 4}, true, {0.6f, 0.8f}},
      {"already unit", {0, 1, 0}, true, {0, 1, 0}},
      {"negative", {-2, 0}, true, {-1, 0}},
      {"zero", {0, 0}, false, {0, 0}},
      {"empty", {}, false, {}},
      // Squares below the smallest float still count in double.
      {"tiny but non-zero", {std::ldexp(1.0f, -100), 0}, true, {1, 0}},
      // Lengths below about 3e-39: 1/length overflows a float, so these are
      // scaled in double (a float factor would give Inf and NaN).
      {"1e-40 and zero", {1e-40f, 0}, true, {1, 0}},
      {"smallest float everywhere", Vec(4, std::numeric_limits<float>::denorm_min()), true, Vec(4, 0.5f)},
      {"smallest float, negative", {-std::numeric_limits<float>::denorm_min(), 0}, true, {-1, 0}},
      {"192 smallest floats", Vec(192, std::numeric_limits<float>::denorm_min()), true,
       Vec(192, static_cast<float>(1 / std::sqrt(192.0)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vec v = c.in;
    EXPECT_EQ(Normalize(v), c.ok);
    EXPECT_EQ(v, c.want);
  }
  // A NaN sum is not zero: the vector is scaled (and stays NaN).
  Vec v = {nan, 1};
  EXPECT_TRUE(Normalize(v));
  EXPECT_TRUE(std::isnan(v[0]));
}

// The scaling factor is rounded to float once and applied in float; a
// double multiply per element would differ in the last bit for some inputs.
TEST(Normalize, FloatFactorFloatMultiply) {
  const Vec in = sample192(3.7f);
  double sum = 0;
  for (float x : in) sum += static_cast<double>(x) * x;
  const float factor = static_cast<float>(1.0 / std::sqrt(sum));
  Vec v = in;
  ASSERT_TRUE(Normalize(v));
  for (size_t i = 0; i < v.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(v[i], in[i] * factor);
  }
}

TEST(Cosine, Values) {
  const Vec v = sample192(0.3f);
  struct Case {
    std::string name;
    Vec a, b;
    double want;
    int ulps;  // parallel vectors may land a last bit away from +-1
  };
  const Case cases[] = {
      {"itself", v, v, 1, 1},
      {"negation", v, negated(v), -1, 1},
      {"orthogonal", {1, 0}, {0, 1}, 0, 0},
      {"need not be unit length", {3, 4}, {6, 8}, 1, 0},
      {"one element, opposite", {2}, {-0.5f}, -1, 0},
      {"45 degrees", {1, 0}, {1, 1}, 1 / std::sqrt(2.0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<double> r = Cosine(c.a, c.b);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_LE(std::abs(*r - c.want), c.ulps * std::numeric_limits<double>::epsilon());
  }
}

// Pins the summation: doubles widened from float, one pass in index order,
// one square root of the product of the squared lengths.
TEST(Cosine, MatchesOrderedDoubleSums) {
  const Vec a = sample192(1.3f);
  Vec b = sample192(-0.7f);
  for (size_t i = 0; i < b.size(); i += 3) b[i] = 0.01f * static_cast<float>(i);
  double aa = 0, ab = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = a[i], y = b[i];
    aa += x * x;
    ab += x * y;
    bb += y * y;
  }
  base::Result<double> r = Cosine(a, b);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, ab / std::sqrt(aa * bb));
}

TEST(Cosine, Errors) {
  struct Case {
    std::string name;
    Vec a, b;
    std::string error;
  };
  const Case cases[] = {
      {"both empty", {}, {}, "empty vectors"},
      {"empty and one", {}, {1}, "dimension mismatch: 0 vs 1"},
      {"one and empty", {1}, {}, "dimension mismatch: 1 vs 0"},
      {"192 vs 191", Vec(192, 1), Vec(191, 1), "dimension mismatch: 192 vs 191"},
      {"zero first", {0, 0}, {1, 0}, "zero vector"},
      {"zero second", {1, 0}, {0, 0}, "zero vector"},
      {"both zero", {0, 0}, {0, 0}, "zero vector"},
      {"infinity", {std::numeric_limits<float>::infinity(), 1}, {1, 0}, "score is not finite"},
      {"NaN", {1, 0}, {std::numeric_limits<float>::quiet_NaN(), 0}, "score is not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<double> r = Cosine(c.a, c.b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_TRUE(r.error().cause().ok());
  }
}

TEST(Centered, Cases) {
  const Vec v192 = sample192(2.0f);
  struct Case {
    std::string name;
    Vec v;
    std::optional<Vec> mean;
    Vec want;           // checked when error is empty
    std::string error;
  };
  const Case cases[] = {
      {"no mean: exact copy", {3, 4}, std::nullopt, {3, 4}, ""},
      {"no mean: zeros kept", {0, 0, 0}, std::nullopt, {0, 0, 0}, ""},
      {"no mean: empty", {}, std::nullopt, {}, ""},
      {"centred and renormalised", {1, 0}, Vec{0, 1}, {0.70710677f, -0.70710677f}, ""},
      {"zero mean still renormalises", {3, 4}, Vec{0, 0}, {0.6f, 0.8f}, ""},
      {"mean equals vector", v192, v192, {}, "vector equals the mean"},
      {"present empty mean", v192, Vec{}, {}, "mean has dimension 0, vector 192"},
      {"empty vector, empty mean", {}, Vec{}, {}, "vector equals the mean"},
      {"longer mean", {1, 2}, Vec{1, 2, 3}, {}, "mean has dimension 3, vector 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Vec v_before = c.v;
    std::optional<std::span<const float>> mean;
    if (c.mean) mean = std::span<const float>(*c.mean);
    base::Result<Vec> r = Centered(c.v, mean);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.want);
      if (!r->empty()) {
        EXPECT_NE(r->data(), c.v.data());  // a new vector, never v's storage
      }
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(c.v, v_before);
  }
}

// Subtraction happens in float before the double sums of Normalize.
// Overflow in the subtraction leaves infinities, which normalise to NaN;
// the cosine of such a vector is refused by name.
TEST(Centered, OverflowEndsInANamedError) {
  const Vec a = {3e38f, 3e38f};
  const Vec mean = {-3e38f, -3e38f};
  base::Result<Vec> c = Centered(a, std::span<const float>(mean));
  ASSERT_TRUE(c.ok()) << c.error().text();
  base::Result<double> r = Cosine(*c, *c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "score is not finite");

  // A tiny difference is a valid direction.
  const Vec tiny = {1e-40f, 0};
  const Vec zero = {0, 0};
  c = Centered(tiny, std::span<const float>(zero));
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(*c, (Vec{1, 0}));
}

TEST(Centered, FloatSubtractionThenNormalize) {
  const Vec v = sample192(1.0f);
  const Vec mean = sample192(0.25f);
  Vec want(v.size());
  for (size_t i = 0; i < v.size(); ++i) want[i] = v[i] - mean[i];
  ASSERT_TRUE(Normalize(want));
  base::Result<Vec> r = Centered(v, std::span<const float>(mean));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, want);
}

}  // namespace
}  // namespace speaker
