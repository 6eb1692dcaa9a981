// Block weights and the lattice they put a block's distribution on.

#include "weighted_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "buffer.h"

namespace zarvo {
namespace engine {
namespace {

// A group's mean over its variance at the level q: its share of the score.
double information_share(double q, double s, double s2, double dispersion) {
  return 1.0 / (1.0 + dispersion * q * (s2 / s));
}

}  // namespace

void block_weights(const BlockScale* blocks, std::size_t n, double dispersion,
                   BlockStatistic statistic, std::int64_t* weights) {
  std::fill(weights, weights + n, std::int64_t{1});
  if (statistic == BlockStatistic::sum || n < 2) return;
  // Each block's coefficient c and the variance v of its count of A given
  // its total (two normals' conditional variance), at the level from the
  // total alone: the split must not move a weight.
  Buffer<double> c(n);
  Buffer<double> v(n);
  double top = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const BlockScale& b = blocks[j];
    const double q = b.total / (b.s_a + b.s_b);
    const double var_a = q * b.s_a + dispersion * q * q * b.s2_a;
    const double var_b = q * b.s_b + dispersion * q * q * b.s2_b;
    c[j] = information_share(q, b.s_a, b.s2_a, dispersion) +
           information_share(q, b.s_b, b.s2_b, dispersion);
    v[j] = var_a * var_b / (var_a + var_b);
    top = std::max(top, c[j]);
  }
  if (!(top > 0.0) || !std::isfinite(top)) return;
  double optimal = 0.0;  // the variance of the score itself
  for (std::size_t j = 0; j < n; ++j) optimal += c[j] * c[j] * v[j];
  if (!(optimal > 0.0) || !std::isfinite(optimal)) return;
  // The coarsest lattice whose weights keep kWeightEfficiency of the
  // score's efficiency: at resolution 1 every weight is 1, the sum.
  for (std::int64_t resolution = 1; resolution <= kWeightResolution;
       ++resolution) {
    double cross = 0.0;
    double own = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      // c / top is in (0, 1]; anything else (NaN from an infinite level)
      // keeps the weight at 1.
      const double scaled =
          std::round(static_cast<double>(resolution) * (c[j] / top));
      weights[j] = scaled >= 1.0 && scaled <= static_cast<double>(resolution)
                       ? static_cast<std::int64_t>(scaled)
                       : 1;
      const double w = static_cast<double>(weights[j]);
      cross += w * c[j] * v[j];
      own += w * w * v[j];
    }
    if (cross * cross >= kWeightEfficiency * own * optimal) break;
  }
  std::int64_t divisor = 0;
  for (std::size_t j = 0; j < n; ++j) divisor = std::gcd(divisor, weights[j]);
  for (std::size_t j = 0; j < n; ++j) weights[j] /= divisor;
}

void lightest_first(const std::int64_t* weights, std::size_t n,
                    std::size_t* order) {
  std::iota(order, order + n, std::size_t{0});
  std::stable_sort(order, order + n, [&](std::size_t i, std::size_t j) {
    return weights[i] < weights[j];
  });
}

void spread_on_lattice(const double* log_p, std::size_t size,
                       std::int64_t weight, double* out) {
  if (size == 0) return;
  const std::size_t step = static_cast<std::size_t>(weight);
  const std::size_t n_out = (size - 1) * step + 1;
  std::fill(out, out + n_out, -INFINITY);
  for (std::size_t k = 0; k < size; ++k) out[k * step] = log_p[k];
}

}  // namespace engine
}  // namespace zarvo
