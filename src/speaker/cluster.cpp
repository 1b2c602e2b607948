#include "speaker/cluster.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>

namespace speaker {
namespace {

using Matrix = std::vector<double>;  // row-major, n x n

// Householder reduction of the symmetric matrix in `v` to tridiagonal
// form: diagonal in d, subdiagonal in e[1..n-1]. With `vectors` v ends as
// the orthogonal transformation, otherwise as scratch.
void tred2(Matrix& v, int64_t n, std::vector<double>& d, std::vector<double>& e, bool vectors) {
  auto V = [&](int64_t i, int64_t j) -> double& { return v[static_cast<size_t>(i * n + j)]; };
  for (int64_t j = 0; j < n; ++j) d[j] = V(n - 1, j);
  for (int64_t i = n - 1; i > 0; --i) {
    double scale = 0, h = 0;
    for (int64_t k = 0; k < i; ++k) scale += std::abs(d[k]);
    if (scale == 0) {
      e[i] = d[i - 1];
      for (int64_t j = 0; j < i; ++j) {
        d[j] = V(i - 1, j);
        V(i, j) = 0;
        V(j, i) = 0;
      }
    } else {
      for (int64_t k = 0; k < i; ++k) {
        d[k] /= scale;
        h += d[k] * d[k];
      }
      double f = d[i - 1];
      double g = std::sqrt(h);
      if (f > 0) g = -g;
      e[i] = scale * g;
      h -= f * g;
      d[i - 1] = f - g;
      for (int64_t j = 0; j < i; ++j) e[j] = 0;
      for (int64_t j = 0; j < i; ++j) {
        f = d[j];
        V(j, i) = f;
        g = e[j] + V(j, j) * f;
        for (int64_t k = j + 1; k <= i - 1; ++k) {
          g += V(k, j) * d[k];
          e[k] += V(k, j) * f;
        }
        e[j] = g;
      }
      f = 0;
      for (int64_t j = 0; j < i; ++j) {
        e[j] /= h;
        f += e[j] * d[j];
      }
      const double hh = f / (h + h);
      for (int64_t j = 0; j < i; ++j) e[j] -= hh * d[j];
      for (int64_t j = 0; j < i; ++j) {
        f = d[j];
        g = e[j];
        for (int64_t k = j; k <= i - 1; ++k) V(k, j) -= (f * e[k] + g * d[k]);
        d[j] = V(i - 1, j);
        V(i, j) = 0;
      }
    }
    d[i] = h;
  }
  if (!vectors) {
    // The reduction leaves the tridiagonal's diagonal on v's diagonal.
    for (int64_t j = 0; j < n; ++j) d[j] = V(j, j);
    e[0] = 0;
    return;
  }
  for (int64_t i = 0; i < n - 1; ++i) {
    V(n - 1, i) = V(i, i);
    V(i, i) = 1;
    const double h = d[i + 1];
    if (h != 0) {
      for (int64_t k = 0; k <= i; ++k) d[k] = V(k, i + 1) / h;
      for (int64_t j = 0; j <= i; ++j) {
        double g = 0;
        for (int64_t k = 0; k <= i; ++k) g += V(k, i + 1) * V(k, j);
        for (int64_t k = 0; k <= i; ++k) V(k, j) -= g * d[k];
      }
    }
    for (int64_t k = 0; k <= i; ++k) V(k, i + 1) = 0;
  }
  for (int64_t j = 0; j < n; ++j) {
    d[j] = V(n - 1, j);
    V(n - 1, j) = 0;
  }
  V(n - 1, n - 1) = 1;
  e[0] = 0;
}

// Implicit QL on the tridiagonal (d, e); eigenvalues end in d, ascending,
// with v's columns rotated along when `vectors`.
void tql2(Matrix& v, int64_t n, std::vector<double>& d, std::vector<double>& e, bool vectors) {
  auto V = [&](int64_t i, int64_t j) -> double& { return v[static_cast<size_t>(i * n + j)]; };
  for (int64_t i = 1; i < n; ++i) e[i - 1] = e[i];
  e[n - 1] = 0;
  double f = 0, tst1 = 0;
  const double eps = std::numeric_limits<double>::epsilon();
  for (int64_t l = 0; l < n; ++l) {
    tst1 = std::max(tst1, std::abs(d[l]) + std::abs(e[l]));
    int64_t m = l;
    while (m < n - 1 && std::abs(e[m]) > eps * tst1) ++m;
    if (m > l) {
      // Convergence is cubic; the cap only guards against values that are
      // not numbers, which the callers never pass.
      for (int iter = 0; iter < 64; ++iter) {
        double g = d[l];
        double p = (d[l + 1] - g) / (2 * e[l]);
        double r = std::hypot(p, 1.0);
        if (p < 0) r = -r;
        d[l] = e[l] / (p + r);
        d[l + 1] = e[l] * (p + r);
        const double dl1 = d[l + 1];
        double h = g - d[l];
        for (int64_t i = l + 2; i < n; ++i) d[i] -= h;
        f += h;
        p = d[m];
        double c = 1, c2 = 1, c3 = 1;
        const double el1 = e[l + 1];
        double s = 0, s2 = 0;
        for (int64_t i = m - 1; i >= l; --i) {
          c3 = c2;
          c2 = c;
          s2 = s;
          g = c * e[i];
          h = c * p;
          r = std::hypot(p, e[i]);
          e[i + 1] = s * r;
          s = e[i] / r;
          c = p / r;
          p = c * d[i] - s * g;
          d[i + 1] = h + s * (c * g + s * d[i]);
          if (vectors) {
            for (int64_t k = 0; k < n; ++k) {
              h = V(k, i + 1);
              V(k, i + 1) = s * V(k, i) + c * h;
              V(k, i) = c * V(k, i) - s * h;
            }
          }
        }
        p = -s * s2 * c3 * el1 * e[l] / dl1;
        e[l] = s * p;
        d[l] = c * p;
        if (!(std::abs(e[l]) > eps * tst1)) break;
      }
    }
    d[l] += f;
    e[l] = 0;
  }
  // Ascending, the vectors along.
  for (int64_t i = 0; i < n - 1; ++i) {
    int64_t k = i;
    for (int64_t j = i + 1; j < n; ++j) {
      if (d[j] < d[k]) k = j;
    }
    if (k == i) continue;
    std::swap(d[k], d[i]);
    if (vectors) {
      for (int64_t j = 0; j < n; ++j) std::swap(V(j, i), V(j, k));
    }
  }
}

// Squared distance between rows a and b of a row-major matrix with `cols`
// columns.
double dist2(const std::vector<double>& m, int64_t cols, int64_t a, int64_t b) {
  double s = 0;
  for (int64_t c = 0; c < cols; ++c) {
    const double d = m[static_cast<size_t>(a * cols + c)] - m[static_cast<size_t>(b * cols + c)];
    s += d * d;
  }
  return s;
}

// k-means of the n rows of `pts` (cols wide) into k groups, started from
// farthest-first seeds at a few different first points; the run with the
// least inertia wins, ties to the earlier one.
std::vector<int> kmeans(const std::vector<double>& pts, int64_t n, int64_t cols, int k) {
  std::vector<int> best(static_cast<size_t>(n), 0);
  double best_inertia = std::numeric_limits<double>::infinity();
  const int64_t starts = std::min<int64_t>(n, 6);
  std::vector<double> cent(static_cast<size_t>(k * cols));
  std::vector<int> label(static_cast<size_t>(n));
  std::vector<double> nearest(static_cast<size_t>(n));
  for (int64_t t = 0; t < starts; ++t) {
    // Farthest-first seeding from row t * n / starts.
    std::vector<int64_t> seeds = {t * n / starts};
    for (int64_t i = 0; i < n; ++i) nearest[i] = dist2(pts, cols, i, seeds[0]);
    while (static_cast<int>(seeds.size()) < k) {
      const int64_t far = std::max_element(nearest.begin(), nearest.end()) - nearest.begin();
      seeds.push_back(far);
      for (int64_t i = 0; i < n; ++i) nearest[i] = std::min(nearest[i], dist2(pts, cols, i, far));
    }
    for (int c = 0; c < k; ++c) {
      std::copy_n(pts.begin() + seeds[c] * cols, cols, cent.begin() + c * cols);
    }
    double inertia = 0;
    for (int iter = 0; iter < 100; ++iter) {
      bool changed = iter == 0;
      inertia = 0;
      for (int64_t i = 0; i < n; ++i) {
        int arg = 0;
        double bd = std::numeric_limits<double>::infinity();
        for (int c = 0; c < k; ++c) {
          double s = 0;
          for (int64_t j = 0; j < cols; ++j) {
            const double d = pts[static_cast<size_t>(i * cols + j)] - cent[static_cast<size_t>(c * cols + j)];
            s += d * d;
          }
          if (s < bd) {
            bd = s;
            arg = c;
          }
        }
        if (label[i] != arg) changed = true;
        label[i] = arg;
        inertia += bd;
      }
      if (!changed) break;
      std::fill(cent.begin(), cent.end(), 0.0);
      std::vector<int64_t> count(static_cast<size_t>(k), 0);
      for (int64_t i = 0; i < n; ++i) {
        ++count[label[i]];
        for (int64_t j = 0; j < cols; ++j) cent[label[i] * cols + j] += pts[static_cast<size_t>(i * cols + j)];
      }
      for (int c = 0; c < k; ++c) {
        // An emptied group keeps its old centre; it is all zeros here,
        // far from the unit rows, so it stays empty and k shrinks.
        if (count[c] == 0) continue;
        for (int64_t j = 0; j < cols; ++j) cent[c * cols + j] /= static_cast<double>(count[c]);
      }
    }
    if (inertia < best_inertia) {
      best_inertia = inertia;
      best = label;
    }
  }
  return best;
}

// Labels renumbered 0, 1, ... in order of first appearance.
std::vector<int> byFirstAppearance(std::vector<int> labels) {
  std::vector<int> map;
  for (int& l : labels) {
    if (l >= static_cast<int>(map.size())) map.resize(static_cast<size_t>(l) + 1, -1);
    if (map[l] < 0) map[l] = *std::max_element(map.begin(), map.end()) + 1;
    l = map[l];
  }
  return labels;
}

// The spectral embedding: rows of the eigenvectors of `lap` for its k
// smallest eigenvalues, each row brought to unit length.
std::vector<double> spectralRows(const Matrix& lap, int64_t n, int k) {
  std::vector<double> vec;
  SymmetricEigen(lap, n, &vec);
  std::vector<double> rows(static_cast<size_t>(n * k));
  for (int64_t i = 0; i < n; ++i) {
    double norm = 0;
    for (int c = 0; c < k; ++c) {
      rows[i * k + c] = vec[static_cast<size_t>(i * n + c)];
      norm += rows[i * k + c] * rows[i * k + c];
    }
    if (norm > 0) {
      for (int c = 0; c < k; ++c) rows[i * k + c] /= std::sqrt(norm);
    }
  }
  return rows;
}

// The largest gap among the first m + 1 ascending eigenvalues, as
// (gap, count below it); with a fixed k only the gap after the k-th.
std::pair<double, int> eigengap(const std::vector<double>& ev, int m, int fixed_k) {
  if (fixed_k > 0) return {ev[fixed_k] - ev[fixed_k - 1], fixed_k};
  double gap = -1;
  int k = 1;
  for (int j = 1; j <= m; ++j) {
    const double g = ev[j] - ev[j - 1];
    if (g > gap) {
      gap = g;
      k = j;
    }
  }
  return {gap, k};
}

}  // namespace

double ModeSeparation(std::span<const float> x, int64_t dim, std::span<const int> labels, int a, int b) {
  std::vector<double> ca(static_cast<size_t>(dim), 0.0), cb(static_cast<size_t>(dim), 0.0);
  std::vector<int64_t> rows;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] < 0 || (labels[i] != a && labels[i] != b)) continue;
    rows.push_back(static_cast<int64_t>(i));
    std::vector<double>& c = labels[i] == a ? ca : cb;
    for (int64_t d = 0; d < dim; ++d) c[d] += x[i * dim + d];
  }
  double na = 0, nb = 0;
  for (int64_t d = 0; d < dim; ++d) {
    na += ca[d] * ca[d];
    nb += cb[d] * cb[d];
  }
  if (!(na > 0) || !(nb > 0) || rows.size() < 4) return 0;
  std::vector<double> dir(static_cast<size_t>(dim));
  double nd = 0;
  for (int64_t d = 0; d < dim; ++d) {
    dir[d] = ca[d] / std::sqrt(na) - cb[d] / std::sqrt(nb);
    nd += dir[d] * dir[d];
  }
  if (!(nd > 0)) return 0;
  const size_t n = rows.size();
  std::vector<double> z(n);
  std::vector<char> in_a(n);
  double mean = 0;
  for (size_t j = 0; j < n; ++j) {
    double s = 0;
    for (int64_t d = 0; d < dim; ++d) s += dir[d] * x[rows[j] * dim + d];
    z[j] = s / std::sqrt(nd);
    in_a[j] = labels[rows[j]] == a;
    mean += z[j];
  }
  mean /= static_cast<double>(n);
  double total_var = 0;
  for (double v : z) total_var += (v - mean) * (v - mean);
  total_var /= static_cast<double>(n);
  if (!(total_var > 0)) return 0;
  // A component may not shrink onto a few equal values.
  const double floor = total_var * 1e-3;
  double w[2] = {0, 0}, mu[2] = {0, 0}, var[2] = {0, 0};
  for (size_t j = 0; j < n; ++j) {
    const int k = in_a[j] ? 0 : 1;
    w[k] += 1;
    mu[k] += z[j];
  }
  for (int k = 0; k < 2; ++k) mu[k] /= w[k];
  for (size_t j = 0; j < n; ++j) {
    const int k = in_a[j] ? 0 : 1;
    var[k] += (z[j] - mu[k]) * (z[j] - mu[k]);
  }
  for (int k = 0; k < 2; ++k) {
    var[k] = std::max(floor, var[k] / w[k]);
    w[k] /= static_cast<double>(n);
  }
  std::vector<double> g(n);
  for (int iter = 0; iter < 100; ++iter) {
    double sw = 0, sz = 0, sz2 = 0;
    // Responsibilities of the first component; the second takes the rest.
    for (size_t j = 0; j < n; ++j) {
      double p[2];
      for (int k = 0; k < 2; ++k) {
        const double dz = z[j] - mu[k];
        p[k] = w[k] * std::exp(-dz * dz / (2 * var[k])) / std::sqrt(var[k]);
      }
      const double t = p[0] + p[1];
      g[j] = t > 0 ? p[0] / t : (std::abs(z[j] - mu[0]) < std::abs(z[j] - mu[1]) ? 1.0 : 0.0);
      sw += g[j];
      sz += g[j] * z[j];
      sz2 += z[j];
    }
    const double nk[2] = {sw, static_cast<double>(n) - sw};
    if (!(nk[0] > 0) || !(nk[1] > 0)) return 0;
    const double m0 = sz / nk[0], m1 = (sz2 - sz) / nk[1];
    double v0 = 0, v1 = 0;
    for (size_t j = 0; j < n; ++j) {
      v0 += g[j] * (z[j] - m0) * (z[j] - m0);
      v1 += (1 - g[j]) * (z[j] - m1) * (z[j] - m1);
    }
    const double moved = std::abs(m0 - mu[0]) + std::abs(m1 - mu[1]);
    mu[0] = m0;
    mu[1] = m1;
    var[0] = std::max(floor, v0 / nk[0]);
    var[1] = std::max(floor, v1 / nk[1]);
    w[0] = nk[0] / static_cast<double>(n);
    w[1] = nk[1] / static_cast<double>(n);
    if (moved < 1e-9 * std::sqrt(total_var)) break;
  }
  return std::abs(mu[0] - mu[1]) / std::sqrt(0.5 * (var[0] + var[1]));
}

std::vector<double> SymmetricEigen(std::span<const double> a, int64_t n, std::vector<double>* vectors) {
  if (n == 0) return {};
  Matrix v(a.begin(), a.end());
  std::vector<double> d(static_cast<size_t>(n)), e(static_cast<size_t>(n));
  tred2(v, n, d, e, vectors != nullptr);
  tql2(v, n, d, e, vectors != nullptr);
  if (vectors) *vectors = std::move(v);
  return d;
}

std::vector<int> SpectralCluster(std::span<const float> x, int64_t dim, const ClusterOptions& opt) {
  const int64_t n = dim > 0 ? static_cast<int64_t>(x.size()) / dim : 0;
  if (n == 0) return {};
  const int fixed_k = opt.speakers > 0 ? static_cast<int>(std::min<int64_t>(opt.speakers, n)) : 0;
  if (fixed_k == 1 || (fixed_k == 0 && n < 3)) return std::vector<int>(static_cast<size_t>(n), 0);
  if (fixed_k == n) {
    std::vector<int> each(static_cast<size_t>(n));
    std::iota(each.begin(), each.end(), 0);
    return each;
  }
  const int m = static_cast<int>(std::clamp<int64_t>(opt.max_speakers, 1, n - 1));

  Matrix cosine(static_cast<size_t>(n * n));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = i; j < n; ++j) {
      double s = 0;
      for (int64_t c = 0; c < dim; ++c) s += double{x[i * dim + c]} * double{x[j * dim + c]};
      cosine[i * n + j] = cosine[j * n + i] = s;
    }
  }

  Matrix lap(static_cast<size_t>(n * n));
  int k = 1;
  if (!opt.neighbour_graph) {
    // Plain cosine affinity, normalised Laplacian I - D^-1/2 W D^-1/2.
    std::vector<double> deg(static_cast<size_t>(n), 0);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < n; ++j) {
        if (i != j) deg[i] += std::max(0.0, cosine[i * n + j]);
      }
    }
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < n; ++j) {
        const double w = i == j ? 0 : std::max(0.0, cosine[i * n + j]);
        const double norm = deg[i] > 0 && deg[j] > 0 ? w / std::sqrt(deg[i] * deg[j]) : 0;
        lap[i * n + j] = (i == j ? 1.0 : 0.0) - norm;
      }
    }
    k = eigengap(SymmetricEigen(lap, n, nullptr), m, fixed_k).second;
  } else {
    // Each row's neighbours, nearest first (ties by index).
    std::vector<int64_t> order(static_cast<size_t>(n * (n - 1)));
    for (int64_t i = 0; i < n; ++i) {
      auto row = order.begin() + i * (n - 1);
      int64_t at = 0;
      for (int64_t j = 0; j < n; ++j) {
        if (j != i) row[at++] = j;
      }
      std::stable_sort(row, row + (n - 1),
                       [&](int64_t a, int64_t b) { return cosine[i * n + a] > cosine[i * n + b]; });
    }
    const auto laplacianFor = [&](int64_t p) {
      std::fill(lap.begin(), lap.end(), 0.0);
      for (int64_t i = 0; i < n; ++i) {
        for (int64_t r = 0; r < p; ++r) {
          const int64_t j = order[i * (n - 1) + r];
          // (B + B^T) / 2, accumulated as the negated off-diagonal.
          lap[i * n + j] -= 0.5;
          lap[j * n + i] -= 0.5;
        }
      }
      for (int64_t i = 0; i < n; ++i) {
        double deg = 0;
        for (int64_t j = 0; j < n; ++j) {
          if (j != i) deg -= lap[i * n + j];
        }
        lap[i * n + i] = deg;
      }
    };
    // Up to twelve neighbourhood sizes from 1 to a quarter of the rows,
    // but at least to 10 (one turn of a few seconds gives that many
    // windows, and a speaker's turns must be able to join up however few
    // rows there are): the one whose eigengap is largest relative to p wins.
    const int64_t p_max = std::min<int64_t>(n - 1, std::max<int64_t>(10, n / 4));
    const int64_t steps = std::min<int64_t>(p_max, 12);
    // Each p votes for the count its own eigengap gives; the count most
    // of them agree on wins (ties to the better ratio), and among the p
    // that gave it, the one with the best ratio is used. The ratio alone
    // lets a small p with a chance gap among near-identical windows (a
    // voice saying the same words twice) outvote every larger one.
    struct Vote {
      int64_t p;
      int k;
      double ratio;
    };
    std::vector<Vote> votes;
    for (int64_t s = 0; s < steps; ++s) {
      const int64_t p = steps == 1 ? p_max : 1 + s * (p_max - 1) / (steps - 1);
      laplacianFor(p);
      const std::vector<double> ev = SymmetricEigen(lap, n, nullptr);
      const auto [gap, kp] = eigengap(ev, m, fixed_k);
      const double top = ev.back();
      if (!(gap > 0) || !(top > 0)) continue;
      votes.push_back({p, kp, static_cast<double>(p) / (gap / top)});
    }
    int64_t best_p = p_max;
    if (!votes.empty()) {
      const auto best_of = [&](int kk) {
        const Vote* b = nullptr;
        int n_votes = 0;
        for (const Vote& v : votes) {
          if (v.k != kk) continue;
          ++n_votes;
          if (b == nullptr || v.ratio < b->ratio) b = &v;
        }
        return std::pair<int, const Vote*>(n_votes, b);
      };
      const Vote* chosen = nullptr;
      int chosen_votes = 0;
      for (const Vote& v : votes) {
        const auto [n_votes, b] = best_of(v.k);
        if (n_votes > chosen_votes || (n_votes == chosen_votes && b->ratio < chosen->ratio)) {
          chosen_votes = n_votes;
          chosen = b;
        }
      }
      best_p = chosen->p;
      k = chosen->k;
    }
    if (fixed_k > 0) k = fixed_k;
    laplacianFor(best_p);
  }
  if (fixed_k > 0) k = fixed_k;
  if (k <= 1) return std::vector<int>(static_cast<size_t>(n), 0);
  return byFirstAppearance(kmeans(spectralRows(lap, n, k), n, k, k));
}

}  // namespace speaker
