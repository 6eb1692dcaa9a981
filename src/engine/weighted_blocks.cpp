// Block weights and the lattice they put a block's distribution on.

#include "weighted_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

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
  // The level from the total alone (the split must not move a weight).
  double top = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const BlockScale& b = blocks[j];
    const double q = b.total / (b.s_a + b.s_b);
    top = std::max(top, information_share(q, b.s_a, b.s2_a, dispersion) +
                            information_share(q, b.s_b, b.s2_b, dispersion));
  }
  if (!(top > 0.0) || !std::isfinite(top)) return;
  std::int64_t divisor = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const BlockScale& b = blocks[j];
    const double q = b.total / (b.s_a + b.s_b);
    const double c = information_share(q, b.s_a, b.s2_a, dispersion) +
                     information_share(q, b.s_b, b.s2_b, dispersion);
    // c / top is in (0, 1]; anything else (NaN from an infinite level)
    // keeps the weight at 1.
    const double scaled =
        std::round(static_cast<double>(kWeightResolution) * (c / top));
    const std::int64_t w =
        scaled >= 1.0 && scaled <= static_cast<double>(kWeightResolution)
            ? static_cast<std::int64_t>(scaled)
            : 1;
    weights[j] = w;
    divisor = std::gcd(divisor, w);
  }
  for (std::size_t j = 0; j < n; ++j) weights[j] /= divisor;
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
