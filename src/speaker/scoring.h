// Vector scoring: unit-length normalisation, cosine similarity, and centring
// on an optional catalogue mean.
//
// Sums of squares and dot products are accumulated in double over elements
// widened from float; element-wise arithmetic (subtraction, scaling) is done
// in float. Failures carry only their message text (no sentinel).
//
// Thread safety: pure functions; Normalize writes only the vector it is given.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace speaker {

// Scales v in place to unit Euclidean length and returns true. Returns false
// and leaves v untouched when its squared length is exactly zero (a NaN sum
// is not zero). The factor 1/length is rounded once to float and applied in
// float arithmetic; only for a length so small (below about 3e-39) that the
// factor does not fit in a float is each element scaled in double instead.
bool Normalize(std::span<float> v);

// Cosine similarity of a and b (neither need be unit length), not clamped.
// Errors: "dimension mismatch: %d vs %d" (len a, len b), "empty vectors",
// "zero vector", "score is not finite" (an input holds an infinity or NaN).
base::Result<double> Cosine(std::span<const float> a, std::span<const float> b);

// A new vector: without a mean (nullopt) an exact copy of v; with a mean
// (possibly empty) v - mean scaled to unit length. Inputs are not modified.
// Errors: "mean has dimension %d, vector %d", "vector equals the mean".
base::Result<std::vector<float>> Centered(std::span<const float> v,
                                          std::optional<std::span<const float>> mean);

}  // namespace speaker
