// The mixture total: the mode, its exact term, and the steps out from it.

#include "mixture_total.h"

#include <cmath>
#include <cstdint>

#include "log_density.h"
#include "tolerances.h"

namespace zarvo {
namespace engine {

bool mixture_log_total(std::int64_t n, const GroupMoments& a,
                       const GroupMoments& b, double* log_total,
                       double* steps) {
  if (n < 1 || !(a.theta > 0.0 && b.theta > 0.0) || a.theta == b.theta ||
      !std::isfinite(a.size) || !std::isfinite(b.size)) {
    return false;
  }
  const GroupMoments& wide = a.theta > b.theta ? a : b;  // the larger theta
  const GroupMoments& narrow = a.theta > b.theta ? b : a;
  const double alpha = wide.size;
  const double sizes = wide.size + narrow.size;
  const double nd = static_cast<double>(n);
  // The stop's bound needs log-concave terms.
  if (!(alpha >= 1.0) || !std::isfinite(sizes)) return false;
  // The thetas' gap formed once (one rounding), and both the ratios' factor
  // c and the first density's mean from it.
  const double theta_gap = wide.theta - narrow.theta;
  const double c = theta_gap / (narrow.theta * (1.0 + wide.theta));
  const double first_mean_per_size = theta_gap / (1.0 + narrow.theta);
  if (!(std::isfinite(c) && c > 0.0 && first_mean_per_size > 0.0)) {
    return false;
  }
  // The terms' ratio at j, and the mode, where it crosses 1: the root of
  // (1 + c) j^2 + (sizes + 1 - c (n - alpha)) j + (sizes - c alpha n) = 0,
  // in the form that does not cancel.
  auto ratio = [&](double j) {
    return c * ((alpha + j) * (nd - j)) / ((j + 1.0) * (sizes + j));
  };
  // t(j) / t(j + 1), its inverse, in one division.
  auto inverse_ratio = [&](double j) {
    return ((j + 1.0) * (sizes + j)) / (c * ((alpha + j) * (nd - j)));
  };
  const double qa = 1.0 + c;
  const double qb = sizes + 1.0 - c * (nd - alpha);
  const double qc = sizes - c * alpha * nd;
  double mode = 0.0;
  if (qc < 0.0) {
    const double root = std::sqrt(qb * qb - 4.0 * qa * qc);
    mode = qb < 0.0 ? (root - qb) / (2.0 * qa) : (-2.0 * qc) / (qb + root);
  }
  if (!std::isfinite(mode)) return false;
  mode = std::fmin(std::floor(mode + 0.5), nd);
  // The width to kMixtureFloor of the mode's term, from the curvature of
  // log t there (a Gaussian-like peak: 2 sqrt(2 log(1 / floor)) spreads):
  // where it is too wide for the steps to beat the grid, decline before
  // any density is formed.
  const double m1 = mode + 1.0;
  const double curvature = 1.0 / m1 + 1.0 / (sizes + mode) -
                           1.0 / (alpha + mode) +
                           (mode < nd ? 1.0 / (nd - mode) : 0.0);
  constexpr double kSpreads = 18.2;  // 2 sqrt(2 * 41.4)
  if (!(curvature > 0.0) ||
      !(kSpreads / std::sqrt(curvature) <= kMixtureMaxTerms)) {
    return false;
  }
  const double log_mode =
      log_nbinom(mode, alpha, alpha * first_mean_per_size) +
      log_nbinom(nd - mode, sizes + mode, (sizes + mode) * narrow.theta);
  if (!std::isfinite(log_mode)) return false;
  *steps += 2.0;
  // Each side from the mode: upward t(j + 1) = t(j) ratio(j), downward
  // t(j - 1) = t(j) / ratio(j - 1), both stopped by the bound w r / (1 - r)
  // on their rest (r the last ratio, at least every later one).
  double sum = 1.0;
  double taken = 0.0;
  double w = 1.0;
  const std::int64_t top = static_cast<std::int64_t>(mode);
  for (std::int64_t j = top; j < n; ++j) {
    const double r = ratio(static_cast<double>(j));
    w *= r;
    sum += w;
    taken += 1.0;
    if (r < 1.0 && w * r <= kMixtureFloor * sum * (1.0 - r)) break;
    if (taken > 2.0 * kMixtureMaxTerms) return false;
  }
  w = 1.0;
  for (std::int64_t j = top; j > 0; --j) {
    const double r = inverse_ratio(static_cast<double>(j - 1));
    w *= r;
    sum += w;
    taken += 1.0;
    if (r < 1.0 && w * r <= kMixtureFloor * sum * (1.0 - r)) break;
    if (taken > 2.0 * kMixtureMaxTerms) return false;
  }
  *steps += taken;
  *log_total = log_mode + std::log(sum);
  return std::isfinite(*log_total);
}

}  // namespace engine
}  // namespace zarvo
