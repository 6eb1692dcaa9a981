// The exact log density of one group's count, the engine's anchor.

#ifndef ZARVO_ENGINE_LOG_DENSITY_H
#define ZARVO_ENGINE_LOG_DENSITY_H

#include <math.h>  // lgamma_r

#include <cmath>

#include <Rmath.h>

#include "group_moments.h"

namespace zarvo {
namespace engine {

// log(z!) - log(sqrt(2 pi z) (z / e)^z), the error of Stirling's formula,
// for real z > 0: its series (Bernoulli numbers) above 15, directly below.
inline double stirling_error(double z) {
  constexpr double s0 = 1.0 / 12.0;
  constexpr double s1 = 1.0 / 360.0;
  constexpr double s2 = 1.0 / 1260.0;
  constexpr double s3 = 1.0 / 1680.0;
  constexpr double s4 = 1.0 / 1188.0;
  constexpr double log_sqrt_2pi = 0.918938533204672741780329736406;
  if (z <= 15.0) {
    // Whole z (every count's own term) from a table of the exact values
    // (300-bit); other z (a count plus a size) from the C library's
    // reentrant log-gamma, some four times cheaper than R's and as accurate
    // in (1, 16], where both are within a few ulps of lgamma, i.e. some
    // 1e-15 of this difference: the threads that test features call it at
    // once, and lgamma_r keeps its sign apart instead of in a global.
    static constexpr double kWhole[16] = {
        0.0,
        0.08106146679532725821967026, 0.04134069595540929409382208,
        0.02767792568499833914878929, 0.02079067210376509311152277,
        0.01664469118982119216319487, 0.01387612882307074799874573,
        0.01189670994589177009505572, 0.01041126526197209649747857,
        0.009255462182712732917728637, 0.008330563433362871256469319,
        0.007573675487951840794972024, 0.006942840107209529865664153,
        0.006408994188004207068439631, 0.005951370112758847735624416,
        0.005554733551962801371038690};
    const int whole = static_cast<int>(z);
    if (whole >= 1 && static_cast<double>(whole) == z) return kWhole[whole];
    int sign = 0;
    return lgamma_r(z + 1.0, &sign) - (z + 0.5) * std::log(z) + z -
           log_sqrt_2pi;
  }
  // One division: the series in 1 / z^2 from 1 / z.
  const double iz = 1.0 / z;
  const double izz = iz * iz;
  if (z > 500.0) return (s0 - s1 * izz) * iz;
  if (z > 80.0) return (s0 - (s1 - s2 * izz) * izz) * iz;
  if (z > 35.0) return (s0 - (s1 - (s2 - s3 * izz) * izz) * izz) * iz;
  return (s0 - (s1 - (s2 - (s3 - s4 * izz) * izz) * izz) * izz) * iz;
}

// x log(x / m) + m - x, the deviance term of the saddle-point densities,
// given the difference d = x - m, which the callers know more exactly than
// x - m would give it. Near x = m, with v = d / (x + m),
//   d v + 2 x (v^3 / 3 + v^5 / 5 + ...),
// whose terms fall by v^2 < 0.01 each, so nothing cancels; further out the
// plain form loses at most a digit or two of a term that is then large.
inline double deviance_term(double x, double m, double d) {
  // x + m overflows where both are near the largest double.
  const double x_plus_m = x + m;
  const double v = std::isfinite(x_plus_m) ? d / x_plus_m
                                           : (0.5 * d) / (0.5 * x + 0.5 * m);
  if (std::fabs(v) < 0.1) {
    // sum_j v^(2j) / (2j + 1), j >= 1, by Horner with fixed coefficients
    // (no division): the first term left out is below 1e-18 of the first
    // kept, with nine terms where v^2 < 0.01 and five where v^2 < 1e-4.
    const double v2 = v * v;
    double series;
    if (v2 < 1e-4) {
      series = v2 * (1.0 / 3 + v2 * (1.0 / 5 + v2 * (1.0 / 7 +
               v2 * (1.0 / 9 + v2 * (1.0 / 11)))));
    } else {
      series = v2 * (1.0 / 3 + v2 * (1.0 / 5 + v2 * (1.0 / 7 +
               v2 * (1.0 / 9 + v2 * (1.0 / 11 + v2 * (1.0 / 13 +
               v2 * (1.0 / 15 + v2 * (1.0 / 17 + v2 * (1.0 / 19)))))))));
    }
    // 2 x v first: 2 x overflows for x near the largest double.
    return d * v + (2.0 * (x * v)) * series;
  }
  // x / m overflows where the mean is tiny beside the count.
  const double ratio = x / m;
  const double log_ratio = std::isfinite(ratio) && ratio > 0.0
                               ? std::log(ratio)
                               : std::log(x) - std::log(m);
  return x * log_ratio - d;
}

// log NB(x; size, mu) for a whole x >= 0, by the saddle-point form of the
// binomial density (NB(x) = size / (size + x) * Binom(x; x + size, q) with
// q = mu / (size + mu)). Both deviance terms share the one difference
// size (x - mu) / (size + mu), formed directly, so the density keeps its
// digits where the size is huge beside x and mu (near the Poisson limit),
// where R's own negative binomial density loses them.
// stirling_size: stirling_error(size), which a caller that values many
// counts of one group forms once.
// The shares size / (size + mu) and mu / (size + mu) of log_nbinom, which
// depend on the group alone: a caller that values many counts of one group
// forms them once (two divisions a count fewer).
struct NbinomShares {
  double size_share;
  double mu_share;
};
inline NbinomShares nbinom_shares(double size, double mu) {
  const double total = size + mu;
  // From mu / size where the sum overflows (both near the largest double).
  if (!std::isfinite(total)) {
    const double r = mu / size;
    return {1.0 / (1.0 + r), r / (1.0 + r)};
  }
  return {size / total, mu / total};
}

inline double log_nbinom(double x, double size, double mu,
                         double stirling_size, const NbinomShares& shares) {
  if (x == 0.0) return -size * std::log1p(mu / size);
  const double share_size = shares.size_share;
  const double share_mu = shares.mu_share;
  const double d = share_size * (x - mu);  // x - E, and E' - size
  const double at_x = (x + size) * share_mu;      // E
  const double at_size = (x + size) * share_size;  // E'
  // log(size / (size + x)) from the binomial form, and the same with -1/2
  // from its normalisation, with log(x) in one log of x (size + x) / size:
  // its rounding, a few ulps of the product, moves the log by some 1e-16,
  // as log1p's would. x / size overflows for a subnormal size.
  const double ratio = x / size;
  const double grown = x * (1.0 + ratio);
  const double log_x_growth =
      std::isfinite(grown) ? std::log(grown)
                           : 2.0 * std::log(x) - std::log(size);
  constexpr double log_2pi = 1.837877066409345483560659472811;
  return stirling_error(x + size) - stirling_error(x) - stirling_size -
         deviance_term(x, at_x, d) - deviance_term(size, at_size, -d) -
         0.5 * (log_2pi + log_x_growth);
}

inline double log_nbinom(double x, double size, double mu,
                         double stirling_size) {
  return log_nbinom(x, size, mu, stirling_size, nbinom_shares(size, mu));
}

inline double log_nbinom(double x, double size, double mu) {
  return log_nbinom(x, size, mu, stirling_error(size));
}

// log Pois(x; mu) for a whole x >= 0, in the same form.
inline double log_poisson(double x, double mu) {
  if (x == 0.0) return -mu;
  constexpr double log_2pi = 1.837877066409345483560659472811;
  return -stirling_error(x) - deviance_term(x, mu, x - mu) -
         0.5 * (log_2pi + std::log(x));
}

// The group's log density at x: negative binomial, or Poisson at theta = 0
// (and where the size overflows to infinity).
inline double log_density(const GroupMoments& g, double x) {
  if (g.theta > 0.0 && std::isfinite(g.size)) return log_nbinom(x, g.size, g.mu);
  return log_poisson(x, g.mu);
}

// The same with the group's stirling_error(size) formed once
// (group_stirling_size): a small size (below 15) costs a log-gamma there.
inline double group_stirling_size(const GroupMoments& g) {
  return g.theta > 0.0 && std::isfinite(g.size) ? stirling_error(g.size) : 0.0;
}
inline double log_density(const GroupMoments& g, double x,
                          double stirling_size) {
  if (g.theta > 0.0 && std::isfinite(g.size)) {
    return log_nbinom(x, g.size, g.mu, stirling_size);
  }
  return log_poisson(x, g.mu);
}

// A group's log density at many counts, with what depends on the group
// alone formed once; each value is log_density(g, x)'s to the last bit.
class GroupLogDensity {
 public:
  GroupLogDensity() = default;
  GroupLogDensity(const GroupMoments& g, double stirling_size)
      : g_(g),
        nbinom_(g.theta > 0.0 && std::isfinite(g.size)),
        stirling_size_(stirling_size),
        shares_(nbinom_ ? nbinom_shares(g.size, g.mu) : NbinomShares{0.0, 0.0}) {}
  double operator()(double x) const {
    if (nbinom_) return log_nbinom(x, g_.size, g_.mu, stirling_size_, shares_);
    return log_poisson(x, g_.mu);
  }

 private:
  GroupMoments g_ = {0.0, 0.0, 0.0};
  bool nbinom_ = false;
  double stirling_size_ = 0.0;
  NbinomShares shares_ = {0.0, 0.0};
};

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_LOG_DENSITY_H
