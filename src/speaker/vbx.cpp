/*
 * Assigns speakers to window vectors in two stages. AverageLinkage greedily joins groups by mean
 * cosine, stopping at a threshold that AhcThreshold derives from a calibration. VbxResegment then
 * refines such a labelling with variational Bayes over an HMM that favours staying with the same
 * speaker. Both return their labels through byFirstAppearance, so the numbering follows time order
 * and not the internal group names.
 */
#include "speaker/vbx.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace speaker {
namespace {

// Labels renumbered 0, 1, ... in order of first appearance.
std::vector<int> byFirstAppearance(std::vector<int> labels) {
  // map grows to the largest label seen, with -1 marking a label not yet met. For example, {5,2,5}
  // becomes {0,1,0}.
  std::vector<int> map;
  int next = 0;
  for (int& l : labels) {
    if (l >= static_cast<int>(map.size())) map.resize(static_cast<size_t>(l) + 1, -1);
    if (map[l] < 0) map[l] = next++;
    l = map[l];
  }
  return labels;
}

double logSumExp(const double* v, int n) {
  double top = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < n; ++i) top = std::max(top, v[i]);
  // When the largest entry is not finite, for instance when all entries are -inf or n is 0, it is
  // returned as is. This avoids computing -inf minus -inf below.
  if (!std::isfinite(top)) return top;
  double s = 0;
  for (int i = 0; i < n; ++i) s += std::exp(v[i] - top);
  return top + std::log(s);
}

}  // namespace

std::vector<int> AverageLinkage(std::span<const float> x, int64_t dim, double threshold, int min_k, int max_k) {
  const int64_t n = dim > 0 ? static_cast<int64_t>(x.size()) / dim : 0;
  if (n == 0) return {};
  min_k = std::max(1, min_k);
  max_k = std::max(min_k, max_k);
  // sum[a][b]: the summed cosines between groups a and b; size[a] the
  // windows of a. Groups are named by their first row; dead ones are off.
  std::vector<double> sum(static_cast<size_t>(n * n));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = i + 1; j < n; ++j) {
      double s = 0;
      // Each product is of widened floats, summed in double. The diagonal stays zero and is never
      // read, because refresh skips a group paired with itself.
      for (int64_t c = 0; c < dim; ++c) s += double{x[i * dim + c]} * double{x[j * dim + c]};
      sum[i * n + j] = sum[j * n + i] = s;
    }
  }
  std::vector<int64_t> size(static_cast<size_t>(n), 1), parent(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) parent[i] = i;
  std::vector<int64_t> alive(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) alive[i] = i;
  // Each live group's most alike partner (mean cosine), kept up to date.
  std::vector<int64_t> best(static_cast<size_t>(n), -1);
  std::vector<double> best_sim(static_cast<size_t>(n), -std::numeric_limits<double>::infinity());
  const auto mean = [&](int64_t a, int64_t b) {
    return sum[a * n + b] / static_cast<double>(size[a] * size[b]);
  };
  const auto refresh = [&](int64_t a) {
    best[a] = -1;
    best_sim[a] = -std::numeric_limits<double>::infinity();
    for (int64_t b : alive) {
      if (b == a) continue;
      const double m = mean(a, b);
      if (m > best_sim[a]) {
        best_sim[a] = m;
        best[a] = b;
      }
    }
  };
  for (int64_t a : alive) refresh(a);
  while (static_cast<int64_t>(alive.size()) > min_k) {
    int64_t a = -1;
    for (int64_t g : alive) {
      if (best[g] >= 0 && (a < 0 || best_sim[g] > best_sim[a])) a = g;
    }
    if (a < 0) break;
    // Joining continues even below the threshold while more than max_k groups remain. The loop
    // condition above stops joining once only min_k groups are left.
    if (best_sim[a] < threshold && static_cast<int64_t>(alive.size()) <= max_k) break;
    int64_t b = best[a];
    // The survivor is always the lower row, so each group keeps the name of its first row.
    if (b < a) std::swap(a, b);
    // b joins a.
    for (int64_t g : alive) {
      if (g == a || g == b) continue;
      // Summed cosines add up under a join, so the merged row is the sum of the two rows. mean
      // divides later by the product of the sizes; for example, groups of 2 and 3 windows divide
      // by 6.
      sum[a * n + g] = sum[g * n + a] = sum[a * n + g] + sum[b * n + g];
    }
    size[a] += size[b];
    parent[b] = a;
    alive.erase(std::find(alive.begin(), alive.end(), b));
    for (int64_t g : alive) {
      // A group whose best partner was a or b must rescan all groups, because that partner has
      // grown or is gone. Any other group only has to check whether the grown a now beats its
      // best, since its other means are unchanged.
      if (g == a || best[g] == a || best[g] == b) {
        refresh(g);
      } else if (const double m = mean(g, a); m > best_sim[g]) {
        best_sim[g] = m;
        best[g] = a;
      }
    }
  }
  std::vector<int> labels(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    int64_t r = i;
    while (parent[r] != r) r = parent[r];
    labels[i] = static_cast<int>(r);
  }
  return byFirstAppearance(std::move(labels));
}

double AhcThreshold(const ScoreCalibration& c, const VbxParams& p) {
  // For example, same 0.831, different -0.007 and ahc_split 0.5 give -0.007 + 0.5 * 0.838 = 0.412.
  return c.different + p.ahc_split * (c.same - c.different);
}

std::vector<int> VbxResegment(std::span<const float> x, int64_t dim, std::span<const int> labels,
                              const ScoreCalibration& c, const VbxParams& p) {
  const int64_t n = dim > 0 ? static_cast<int64_t>(x.size()) / dim : 0;
  if (n == 0) return {};
  int k = 0;
  for (int l : labels) k = std::max(k, l + 1);
  // With at most one starting speaker there is nothing to refine, so every window gets 0. This
  // also holds for empty labels.
  if (k <= 1) return std::vector<int>(static_cast<size_t>(n), 0);
  const auto d = static_cast<double>(dim);
  // The isotropic model read off the calibration: a unit window vector is
  // its speaker's mean plus noise of total variance 1 - same; speakers'
  // means spread about the common mean by same - different. Scaled so the
  // noise has unit variance per dimension, the speakers' spread is phi.
  const double within = std::max(1e-6, 1 - c.same);
  // With the default calibration, within is 0.169 and phi is 0.838 / 0.169, about 4.96. The 1e-6
  // floors keep both values positive for extreme calibrations.
  const double phi = std::max(1e-6, c.same - c.different) / within;
  const double scale = std::sqrt(d / within);
  std::vector<double> centre(static_cast<size_t>(dim), 0.0);
  for (int64_t t = 0; t < n; ++t) {
    for (int64_t j = 0; j < dim; ++j) centre[j] += x[t * dim + j];
  }
  for (double& v : centre) v /= static_cast<double>(n);
  // rho = sqrt(phi) * whitened x; g = the per-window constant.
  std::vector<double> rho(static_cast<size_t>(n * dim));
  std::vector<double> g(static_cast<size_t>(n));
  const double sq_phi = std::sqrt(phi);
  for (int64_t t = 0; t < n; ++t) {
    double s2 = 0;
    for (int64_t j = 0; j < dim; ++j) {
      // After centring on the recording's mean and scaling, each dimension's within-speaker noise
      // has unit variance. g[t] is then the log density of w under a standard normal.
      const double w = (x[t * dim + j] - centre[j]) * scale;
      s2 += w * w;
      rho[t * dim + j] = sq_phi * w;
    }
    g[t] = -0.5 * (s2 + d * std::log(2 * std::numbers::pi));
  }
  // Responsibilities, one-hot from the starting labels; uniform weights.
  std::vector<double> gamma(static_cast<size_t>(n * k), 0.0);
  for (int64_t t = 0; t < n; ++t) gamma[t * k + labels[t]] = 1;
  std::vector<double> pi(static_cast<size_t>(k), 1.0 / k);
  const double ratio = p.fa / p.fb;
  // loop is kept below 1 so that log(1 - loop) stays finite; a loop of 0 is handled below by
  // taking the log of 1e-300.
  const double loop = std::clamp(p.loop, 0.0, 1 - 1e-9);
  std::vector<double> alpha(static_cast<size_t>(k * dim)), inv_l(static_cast<size_t>(k));
  std::vector<double> ll(static_cast<size_t>(n * k)), fw(static_cast<size_t>(n * k)), bw(static_cast<size_t>(n * k));
  std::vector<double> tmp(static_cast<size_t>(k));
  for (int iter = 0; iter < p.iterations; ++iter) {
    // Speaker vectors: posterior mean alpha and per-dimension variance inv_l.
    for (int s = 0; s < k; ++s) {
      double occupancy = 0;
      std::fill(alpha.begin() + s * dim, alpha.begin() + (s + 1) * dim, 0.0);
      for (int64_t t = 0; t < n; ++t) {
        const double w = gamma[t * k + s];
        if (w == 0) continue;
        occupancy += w;
        for (int64_t j = 0; j < dim; ++j) alpha[s * dim + j] += w * rho[t * dim + j];
      }
      // inv_l shrinks as a speaker gains windows. For example, with the default fa 0.5 and fb 5,
      // ratio is 0.1, so an occupancy of 10 with phi 5 gives 1 / (1 + 5) = 1/6.
      inv_l[s] = 1 / (1 + ratio * occupancy * phi);
      for (int64_t j = 0; j < dim; ++j) alpha[s * dim + j] *= ratio * inv_l[s];
    }
    // Window log-likelihoods per speaker.
    for (int s = 0; s < k; ++s) {
      double a2 = 0;
      for (int64_t j = 0; j < dim; ++j) a2 += alpha[s * dim + j] * alpha[s * dim + j];
      // penalty holds the speaker's terms of the expected log-likelihood that do not depend on the
      // window: its variance and squared mean, scaled by phi.
      const double penalty = 0.5 * (d * inv_l[s] + a2) * phi;
      for (int64_t t = 0; t < n; ++t) {
        double dp = 0;
        for (int64_t j = 0; j < dim; ++j) dp += rho[t * dim + j] * alpha[s * dim + j];
        ll[t * k + s] = p.fa * (dp - penalty + g[t]);
      }
    }
    // Forward-backward with transitions loop * I + (1 - loop) * pi.
    std::vector<double> log_pi(static_cast<size_t>(k));
    for (int s = 0; s < k; ++s) log_pi[s] = pi[s] > 0 ? std::log(pi[s]) : -std::numeric_limits<double>::infinity();
    const double log_loop = std::log(loop > 0 ? loop : 1e-300), log_move = std::log(1 - loop);
    for (int s = 0; s < k; ++s) fw[s] = ll[s] + log_pi[s];
    for (int64_t t = 1; t < n; ++t) {
      const double all = logSumExp(&fw[(t - 1) * k], k);
      for (int s = 0; s < k; ++s) {
        // A window reaches s either by staying from s (log loop) or by moving from any state,
        // weighted by pi[s] (log(1 - loop)). The two are added in log space relative to their
        // maximum, and an all -inf pair stays -inf.
        const double stay = fw[(t - 1) * k + s] + log_loop, move = all + log_move + log_pi[s];
        const double top = std::max(stay, move);
        fw[t * k + s] = ll[t * k + s] + (std::isfinite(top) ? top + std::log(std::exp(stay - top) + std::exp(move - top)) : top);
      }
    }
    for (int s = 0; s < k; ++s) bw[(n - 1) * k + s] = 0;
    for (int64_t t = n - 2; t >= 0; --t) {
      for (int s = 0; s < k; ++s) tmp[s] = ll[(t + 1) * k + s] + bw[(t + 1) * k + s] + log_pi[s];
      const double any = logSumExp(tmp.data(), k) + log_move;
      for (int s = 0; s < k; ++s) {
        const double stay = ll[(t + 1) * k + s] + bw[(t + 1) * k + s] + log_loop;
        const double top = std::max(stay, any);
        bw[t * k + s] = std::isfinite(top) ? top + std::log(std::exp(stay - top) + std::exp(any - top)) : top;
      }
    }
    // total is the log-likelihood of the whole sequence, so exp(fw + bw - total) is each window's
    // posterior. moved records the largest change, for the stop test at the end of the round.
    const double total = logSumExp(&fw[(n - 1) * k], k);
    double moved = 0;
    for (int64_t t = 0; t < n; ++t) {
      for (int s = 0; s < k; ++s) {
        const double v = std::exp(fw[t * k + s] + bw[t * k + s] - total);
        moved = std::max(moved, std::abs(v - gamma[t * k + s]));
        gamma[t * k + s] = v;
      }
    }
    // Speaker weights: the first window's responsibility plus the expected
    // moves into each speaker.
    std::vector<double> next(static_cast<size_t>(k), 0.0);
    for (int s = 0; s < k; ++s) next[s] = gamma[s];
    for (int64_t t = 1; t < n; ++t) {
      const double all = logSumExp(&fw[(t - 1) * k], k);
      for (int s = 0; s < k; ++s) {
        if (pi[s] <= 0) continue;
        // This adds the expected number of moves into s at window t, reusing the forward sums at t
        // - 1.
        next[s] += (1 - loop) * pi[s] * std::exp(all + ll[t * k + s] + bw[t * k + s] - total);
      }
    }
    double norm = 0;
    for (double v : next) norm += v;
    // If all the weight has vanished, the weights fall back to uniform.
    for (int s = 0; s < k; ++s) pi[s] = norm > 0 ? next[s] / norm : 1.0 / k;
    // The loop ends when no responsibility changed by 1e-4 or more, or after p.iterations rounds.
    // With 0 iterations, the starting labels come back renumbered.
    if (moved < 1e-4) break;
  }
  std::vector<int> out(static_cast<size_t>(n));
  for (int64_t t = 0; t < n; ++t) {
    // Ties go to the lowest speaker index, because max_element returns the first maximum.
    out[t] = static_cast<int>(std::max_element(gamma.begin() + t * k, gamma.begin() + (t + 1) * k) - (gamma.begin() + t * k));
  }
  return byFirstAppearance(std::move(out));
}

}  // namespace speaker
