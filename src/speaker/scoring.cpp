#include "speaker/scoring.h"

#include <cmath>
#include <cstddef>
#include <string>

namespace speaker {
namespace {

// Every sum here runs through one accumulator in index order. Splitting it
// into several partial sums would let the compiler vectorise, but changes the
// rounding, and scores must come out bit-identical wherever they are
// computed. The products themselves are exact: two widened floats have at
// most 48 significant bits between them, which a double holds without loss.
double sumOfSquares(std::span<const float> v) {
  double sum = 0;
  for (float x : v) {
    const double d = x;
    sum += d * d;
  }
  return sum;
}

}  // namespace

bool Normalize(std::span<float> v) {
  const double sum = sumOfSquares(v);
  if (sum == 0) return false;
  // Rounded once to float, then applied in float arithmetic, so that every
  // caller scaling the same vector gets the same bits.
  const double exact = 1.0 / std::sqrt(sum);
  const float factor = static_cast<float>(exact);
  if (std::isinf(factor) && std::isfinite(exact)) {
    // A length below about 3e-39 has a reciprocal beyond the float range;
    // multiplying by the infinite factor would turn zeros into NaN and the
    // rest into infinities. Scaled in double, each element is at most 1.
    for (float& x : v) x = static_cast<float>(static_cast<double>(x) * exact);
    return true;
  }
  for (float& x : v) x *= factor;
  return true;
}

base::Result<double> Cosine(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) {
    return base::Error::New("dimension mismatch: " + std::to_string(a.size()) + " vs " +
                            std::to_string(b.size()));
  }
  if (a.empty()) return base::Error::New("empty vectors");
  double aa = 0, ab = 0, bb = 0;
  const float* pa = a.data();
  const float* pb = b.data();
  const std::size_t n = a.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double x = pa[i];
    const double y = pb[i];
    aa += x * x;
    ab += x * y;
    bb += y * y;
  }
  if (aa == 0 || bb == 0) return base::Error::New("zero vector");
  // One square root of the product rather than the product of two roots:
  // the two can differ in the last bit, and scores must match bit for bit.
  const double cosine = ab / std::sqrt(aa * bb);
  // Finite floats cannot overflow these sums; an infinity or NaN in the
  // input (a centring that overflowed, say) can, and has no score.
  if (!std::isfinite(cosine)) return base::Error::New("score is not finite");
  return cosine;
}

base::Result<std::vector<float>> Centered(std::span<const float> v,
                                          std::optional<std::span<const float>> mean) {
  std::vector<float> out(v.begin(), v.end());
  if (!mean) return out;
  if (mean->size() != v.size()) {
    return base::Error::New("mean has dimension " + std::to_string(mean->size()) + ", vector " +
                            std::to_string(v.size()));
  }
  const float* m = mean->data();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] -= m[i];
  if (!Normalize(out)) return base::Error::New("vector equals the mean");
  return out;
}

}  // namespace speaker
