// Speaker clustering of window embeddings: who is who, with no timing.
//
// SpectralCluster groups unit-length vectors by auto-tuned spectral
// clustering (normalised maximum eigengap, Park et al. 2019): each row of
// the cosine affinity keeps its p nearest neighbours as ones, the rest as
// zeros; each p from 1 to a quarter of the rows (at least 10) gives a
// count, where the largest gap among the graph Laplacian's smallest
// eigenvalues lies; the count most values of p agree on wins, with the p
// whose gap is largest for its size. Nothing in it is a threshold on
// similarity values, so it does not depend on how one model spreads its
// cosines.
//
// SymmetricEigen is the small dense solver underneath (Householder
// reduction and implicit QL, as EISPACK's tred2 and tql2).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace speaker {

// The eigenvalues of the symmetric n x n matrix `a` (row-major; only read)
// in ascending order, and with `vectors` the matching unit eigenvectors
// as the columns of a row-major n x n matrix in *vectors (else untouched).
// REQUIRES: a.size() == n * n, values finite.
std::vector<double> SymmetricEigen(std::span<const double> a, int64_t n, std::vector<double>* vectors);

struct ClusterOptions {
  int speakers = 0;       // the count when known; 0 estimates it
  int max_speakers = 8;   // the estimate's upper bound
  // With false, the affinity is the plain cosine (negatives as zero)
  // and the count comes from its normalised Laplacian's largest eigengap:
  // the baseline the neighbour graph is measured against.
  bool neighbour_graph = true;
};

// Labels 0..k-1 for the rows of `x` (n vectors of `dim` floats each,
// row-major, unit length), in order of first appearance. Deterministic.
// At most `max_speakers` (or exactly min(speakers, n)) labels; one label
// for fewer than three vectors unless `speakers` says otherwise.
// Cost: O(n^2 dim) for the affinity and O(n^3) per candidate p, so callers
// cluster a bounded sample (DiarizeClusterCap) and assign the rest.
std::vector<int> SpectralCluster(std::span<const float> x, int64_t dim, const ClusterOptions& opt);

// How far apart two groups of rows of `x` (n vectors of `dim` floats,
// row-major) lie as modes: the rows labelled `a` or `b` in `labels` (n
// entries; other labels, and negative ones, are left out) are projected on
// the line between the two groups' unit mean vectors, a mixture of two
// normal distributions is fitted to the projections by EM (started from
// the two groups), and the distance between its means is divided by the
// root mean of its variances (Ashman's D). Scale-free: multiplying the
// spread of every row about its group's centre leaves it as it is.
//
// A unimodal cloud cut in two shows about 3; groups whose projections do
// not overlap, much more. 0 when either group has no row, when there are
// fewer than four rows, or when the rows do not spread along the line.
double ModeSeparation(std::span<const float> x, int64_t dim, std::span<const int> labels, int a, int b);

}  // namespace speaker
