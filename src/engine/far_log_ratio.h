// The log ratio of one group's densities at two counts, log NB(x) - log
// NB(y), without forming either log density. Where every split is far out
// in the groups' tails, the log densities are large numbers (n log q, 1e10
// and more for tiny means beside a total near 2^31; -1e308 for means near
// the largest double), whose rounding alone would blur any two splits'
// comparison; the forms here are built from terms of the size of the ratio
// itself (or of size log x, for small sizes), so they keep its digits.
//
// Two forms, with q = theta / (1 + theta) and m = mu / (1 + theta) = size q:
//   the gamma form, for sizes up to kMaxGammaFormSize:
//     log NB(x) = [log Gamma(x + size) - log Gamma(x + 1)] + x log q + c;
//   the shifted form, for larger sizes and the Poisson limit:
//     log NB(x) = [log Gamma(x + size) - log Gamma(size) - x log size]
//                 - log Gamma(x + 1) + x log m + c,
// the bracket 0 at the Poisson limit. Each difference of log-gamma functions
// is taken from Stirling's formula for both, so the large parts cancel by
// hand rather than in rounding.

#ifndef ZARVO_ENGINE_FAR_LOG_RATIO_H
#define ZARVO_ENGINE_FAR_LOG_RATIO_H

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <Rmath.h>

#include "group_moments.h"
#include "log_density.h"
#include "tolerances.h"

namespace zarvo {
namespace engine {

// log Gamma(x + s) - log Gamma(x + 1) for a whole x >= 0 and a size s > 0:
//   (s - 1) log x + (x + s - 1/2) log1p((s - 1) / x) - (s - 1)
//   + stirling_error(x + s - 1) - stirling_error(x),
// whose terms are of the size of s log x, so the result is good to some
// 1e-16 of that whatever x.
// Below x = 16 the two log-gamma functions are taken as they are: their
// sizes are those of the result's terms, and x + s - 1, which a tiny size
// would round to x - 1, never enters.
inline double log_gamma_ratio(double x, double s) {
  if (x < 16.0) return Rf_lgammafn(x + s) - Rf_lgammafn(x + 1.0);
  const double s1 = s - 1.0;
  return s1 * std::log(x) + (x + s - 0.5) * std::log1p(s1 / x) - s1 +
         stirling_error((x - 1.0) + s) - stirling_error(x);
}

// R(x) - R(y) for R(x) = log_gamma_ratio(x, s), x, y >= 16 whole, from the
// same two Stirling forms with their parts paired by hand:
//   (s - 1) log1p(d / y) + d log1p((s - 1) / x)
//   + (y + s - 1/2) log1p(-(s - 1) d / (x (y + s - 1)))
//   + stirling_error(x + s - 1) - stirling_error(y + s - 1)
//   - stirling_error(x) + stirling_error(y),          d = x - y,
// whose terms are of the size of s (1 + |log(x / y)|) at most, and shrink
// with d: the difference keeps its digits where the ratios themselves are
// some 20 times larger (s log x).
inline double log_gamma_ratio_difference(double x, double y, double s) {
  if (x == y) return 0.0;
  if (x < 16.0 || y < 16.0) {
    return log_gamma_ratio(x, s) - log_gamma_ratio(y, s);
  }
  const double s1 = s - 1.0;
  const double d = x - y;
  // x + s - 1 and y + s - 1 from whole x - 1 and y - 1, exact, so that a
  // tiny size keeps its digits in them.
  const double x_s1 = (x - 1.0) + s;
  const double y_s1 = (y - 1.0) + s;
  return s1 * std::log1p(d / y) + d * std::log1p(s1 / x) +
         (y + s - 0.5) * std::log1p(-(s1 * d) / (x * y_s1)) +
         stirling_error(x_s1) - stirling_error(y_s1) - stirling_error(x) +
         stirling_error(y);
}

// log Gamma(x + 1) - log Gamma(y + 1) for whole x, y >= 0:
//   (x - y) log y + (x + 1/2) log1p((x - y) / y) - (x - y)
//   + stirling_error(x) - stirling_error(y),
// good to some 1e-16 of |x - y| log y.
inline double log_factorial_difference(double x, double y) {
  if (x == y) return 0.0;
  if (y == 0.0) return Rf_lgammafn(x + 1.0);
  if (x == 0.0) return -Rf_lgammafn(y + 1.0);
  const double d = x - y;
  return d * std::log(y) + (x + 0.5) * std::log1p(d / y) - d +
         stirling_error(x) - stirling_error(y);
}

// T(x) - T(y) with T(x) = log Gamma(x + s) - log Gamma(s) - x log s, for
// whole x, y >= 0 and s > 1:
//   (x - y) log1p((y - 1) / s) + (s + x - 1/2) log1p((x - y) / (s + y - 1))
//   - (x - y) + stirling_error(s + x - 1) - stirling_error(s + y - 1),
// good to some 1e-16 of |x - y| (1 + log(1 + y / s)).
inline double shifted_gamma_difference(double x, double y, double s) {
  if (x == y) return 0.0;
  const double d = x - y;
  const double z0 = s + y - 1.0;
  return d * std::log1p((y - 1.0) / s) + (s + x - 0.5) * std::log1p(d / z0) -
         d + stirling_error(s + x - 1.0) - stirling_error(z0);
}

// Whether a group takes the gamma form (else the shifted form).
inline bool takes_gamma_form(const GroupMoments& g) {
  return g.theta > 0.0 && g.size <= kMaxGammaFormSize;
}

// The group's linear coefficient: log q in the gamma form (as -log1p(1 /
// theta), which keeps its digits where q rounds to 1), log m in the shifted.
inline double linear_coefficient(const GroupMoments& g) {
  if (takes_gamma_form(g)) return -std::log1p(1.0 / g.theta);
  return std::log(g.mu) - std::log1p(g.theta);
}

// log NB(x) - log NB(y) without the linear term (x - y) * coefficient.
inline double group_log_ratio_less_linear(const GroupMoments& g, double x,
                                          double y) {
  if (takes_gamma_form(g)) return log_gamma_ratio_difference(x, y, g.size);
  const double shifted = g.theta > 0.0 && std::isfinite(g.size)
                             ? shifted_gamma_difference(x, y, g.size)
                             : 0.0;
  return shifted - log_factorial_difference(x, y);
}

// Whether a far-form value (the log ratio of two splits `distance` apart
// in a total n, with the linear coefficients' difference `tilt`) keeps the
// digits p needs. Its terms are at most some distance (4 log(1 + n) + 2 +
// |tilt|) in size together, each rounded to a couple of ulps of itself;
// where they cancel to a value far smaller (near a wide peak: terms of 1e9
// at 1e8 splits for sizes of 1e4 and more, beside a value of some 100) that
// rounding shows. p needs some 1e-10 in log p where p >= 1e-300, and 1e-10
// of log p below; a split whose value v beside the observed one is large
// is either negligible (v < 0) or bounds log p by -v, and so does the
// largest split's. `scale` is the larger of |v| and that split's value: the
// rounding may be 1e-11, or 1e-11 of the scale beyond 1000.
inline bool far_form_keeps_digits(double distance, double n, double tilt,
                                  double scale) {
  const double terms =
      distance * (4.0 * std::log1p(n) + 2.0 + std::fabs(tilt));
  return 3e-16 * terms <= 1e-11 * (scale > 1e3 ? scale : 1.0);
}

// coefficient(a) - coefficient(b), with the cancellation of near-equal
// parameters done by hand.
inline double linear_coefficient_difference(const GroupMoments& a,
                                            const GroupMoments& b) {
  const bool gamma_a = takes_gamma_form(a);
  const bool gamma_b = takes_gamma_form(b);
  if (gamma_a && gamma_b) {
    // log(q_a / q_b) = log1p(x), x = (theta_a - theta_b) / (theta_b (1 +
    // theta_a)), where |x| <= 1/2: the thetas' difference is exact where
    // they are near equal (as rounding of one formula gives them), so x
    // carries a few ulps of itself, and so does the result. A difference of
    // two logs would carry ulps of the logs instead, which the tilt
    // (k - k_obs) times this turns into 2e-10 of log P at 5e7 splits
    // (thetas of 6703 and 7267). Beyond, |log(q_a / q_b)| > 0.4 and the
    // logs are taken apart, each in the form whose terms are not much
    // larger than it: with a theta above 1, log1p(1 / theta) is below 0.7;
    // with both at most 1, log1p(theta) is. (log1p(x) itself would lose
    // the digits of 1 + x near x = -1, a theta tiny beside the other.)
    const double diff = a.theta - b.theta;
    const double scale = b.theta * (1.0 + a.theta);
    if (std::isfinite(scale) && scale >= DBL_MIN) {
      const double x = diff / scale;
      if (std::fabs(x) <= 0.5) return std::log1p(x);
    }
    if (std::max(a.theta, b.theta) > 1.0) {
      return std::log1p(1.0 / b.theta) - std::log1p(1.0 / a.theta);
    }
    // The thetas' ratio may overflow (tiny thetas, tiny sizes).
    const double ratio = a.theta / b.theta;
    const double log_ratio = std::isfinite(ratio) && ratio >= DBL_MIN
                                 ? std::log(ratio)
                                 : std::log(a.theta) - std::log(b.theta);
    return log_ratio - std::log1p(a.theta) + std::log1p(b.theta);
  }
  if (!gamma_a && !gamma_b) {
    // log(m_a / m_b): the means' ratio may overflow.
    const double ratio = a.mu / b.mu;
    const double log_mu_ratio = std::isfinite(ratio) && ratio >= DBL_MIN
                                    ? std::log(ratio)
                                    : std::log(a.mu) - std::log(b.mu);
    return log_mu_ratio - std::log1p(a.theta) + std::log1p(b.theta);
  }
  return linear_coefficient(a) - linear_coefficient(b);
}

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_FAR_LOG_RATIO_H
