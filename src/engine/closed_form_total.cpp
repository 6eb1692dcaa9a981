// The closed-form total, and its second-order correction for a small tilt.

#include "closed_form_total.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "log_density.h"
#include "tolerances.h"

namespace zarvo {
namespace engine {

bool closed_form_log_total(std::int64_t n, const GroupMoments& a,
                           const GroupMoments& b, double* log_total) {
  const double nd = static_cast<double>(n);
  if (a.theta == 0.0 || b.theta == 0.0) {
    if (a.theta != b.theta) return false;
    *log_total = log_poisson(nd, a.mu + b.mu);
    return true;
  }
  // P(k) = P_shared(k) * exp(delta k) * const, where P_shared uses b's theta
  // for both groups: delta = log(q_a / q_b), q = theta / (1 + theta), and
  // the constant is (1 - q_a)^size_a / (1 - q_b)^size_a. Near-equal thetas
  // give both from their difference; far apart ones from log q =
  // -log1p(1 / theta), which keeps its digits where both thetas are huge
  // and q rounds to 1.
  const double size_sum = a.size + b.size;
  // Equal thetas (every design whose groups share a dispersion and a size
  // factor sum): no tilt and no constant, so none of the three log1p below.
  if (a.theta == b.theta) {
    *log_total = log_nbinom(nd, size_sum, size_sum * b.theta);
    return std::isfinite(*log_total);
  }
  const double diff = a.theta - b.theta;
  const bool near_equal = std::fabs(diff) < 0.5 * std::min(a.theta, b.theta);
  const double delta =
      near_equal
          ? std::log1p(diff / b.theta) - std::log1p(diff / (1.0 + b.theta))
          : std::log1p(1.0 / b.theta) - std::log1p(1.0 / a.theta);
  if (!(std::fabs(delta) * nd <= kMaxTilt)) return false;
  double log_shared = log_nbinom(nd, size_sum, size_sum * b.theta);
  double correction =
      near_equal ? -a.size * std::log1p(diff / (1.0 + b.theta))
                 : a.size * (std::log1p(b.theta) - std::log1p(a.theta));
  if (delta != 0.0) {
    // log E[exp(delta k)] for the shared-theta split, a beta-binomial
    // (n, size_a, size_b): its first two cumulants.
    const double s = size_sum;
    const double mean = nd * a.size / s;
    const double var =
        nd * (a.size / s) * (b.size / s) * ((s + nd) / (s + 1.0));
    correction += delta * mean + 0.5 * delta * delta *
                                     (std::isfinite(var) ? var : 0.0);
  }
  *log_total = log_shared + correction;
  return std::isfinite(*log_total);
}

}  // namespace engine
}  // namespace zarvo
