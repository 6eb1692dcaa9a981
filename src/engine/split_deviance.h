// The deviance of a split: how far k of the total going to group A (and
// n - k to group B) lies from the means under the null, as the likelihood
// ratio of each group's summed count against a model that fits it exactly.
//
// Each group's summed count is negative binomial with the engine's mean mu
// and size s = mu / theta (Poisson where the size is infinite). Its unit
// deviance at a count y is twice the log of the likelihood at mean y over
// that at mean mu, the size held fixed:
//   d(y) = 2 [y log(y / mu) - (y + s) log((y + s) / (mu + s))],
//   d(0) = 2 s log(1 + mu / s),
// and, for the Poisson limit, d(y) = 2 [y log(y / mu) - (y - mu)]. The
// split's deviance is D(k) = d_A(k) + d_B(n - k).
//
// D is convex in k: d''(y) = 2 [1 / y - 1 / (y + s)] = 2 s / (y (y + s)) > 0
// (2 / y for Poisson), and D is a sum of a convex function of k and one of
// n - k. So the splits whose deviance is at least a value c are those below
// some L and those above some R, two intervals on either side of D's
// minimum, found by bisection on D itself.

#ifndef ZARVO_ENGINE_SPLIT_DEVIANCE_H
#define ZARVO_ENGINE_SPLIT_DEVIANCE_H

#include <cmath>
#include <cstdint>

#include "group_moments.h"
#include "log_density.h"
#include "tolerances.h"

namespace zarvo {
namespace engine {

// Half of one group's unit deviance at a whole y >= 0.
inline double group_half_deviance(const GroupMoments& g, double y) {
  const double mu = g.mu;
  const bool poisson = !(g.theta > 0.0 && std::isfinite(g.size));
  if (y == 0.0) return poisson ? mu : g.size * std::log1p(mu / g.size);
  const double d = y - mu;
  const double at_mean = deviance_term(y, mu, d);  // y log(y / mu) - d
  if (poisson) return at_mean;
  const double s = g.size;
  // Two forms of the same value, each good where the other cancels:
  //   y log(y / mu) - d  -  [(y + s) log((y + s) / (mu + s)) - d],
  // whose two brackets are near equal where the size is small beside the
  // counts; and
  //   y log1p(s (y - mu) / (mu (y + s))) - s log1p((y - mu) / (mu + s)),
  // whose two terms are near equal where y is near mu. Each one's rounding
  // is about an ulp of its larger term: the one with the smaller terms is
  // taken.
  const double at_size = deviance_term(y + s, mu + s, d);
  const double first = at_mean - at_size;
  // Where the second bracket is at most half the first, the difference
  // loses at most a bit: the first form stands.
  if (!(at_size > 0.5 * at_mean)) return first;
  // Each log from log1p of the small difference where its argument is near
  // 1, else from the ratio itself, whose log then has no digits to lose
  // (far from the mean the difference can round to -1 exactly, and log1p
  // to -Inf, where the ratio is a fine positive number).
  const double gain = (s / (y + s)) * (d / mu);  // (1 + s/mu) / (1 + s/y) - 1
  const double log_gain = std::fabs(gain) < 0.5
                              ? std::log1p(gain)
                              : std::log1p(s / mu) - std::log1p(s / y);
  const double growth = d / (mu + s);  // (y + s) / (mu + s) - 1
  const double log_growth = std::fabs(growth) < 0.5
                                ? std::log1p(growth)
                                : std::log((y + s) / (mu + s));
  const double t1 = y * log_gain;
  const double t2 = s * log_growth;
  const double second = t1 - t2;
  const double first_error = std::fabs(at_mean) + std::fabs(at_size);
  const double second_error = std::fabs(t1) + std::fabs(t2);
  if (!std::isfinite(second) || !(second_error < first_error)) return first;
  return second;
}

// D(k) for k of n going to group A.
inline double split_deviance(const GroupMoments& a, const GroupMoments& b,
                             std::int64_t n, std::int64_t k) {
  return 2.0 * (group_half_deviance(a, static_cast<double>(k)) +
                group_half_deviance(b, static_cast<double>(n - k)));
}

// The splits whose deviance is at least the observed split's (less the
// tie tolerance kDevianceTieTolerance): [0, last_left] and
// [first_right, n], all of 0 ... n where `everything`; with_ties, also the
// splits tied with the observed one, [tie_left_from, last_left] and
// [tie_right_from, tie_right_to] (each empty where its end is before its
// start). Found by bisection on D, which is convex in k, so whatever
// probabilities the splits have: evaluations counts the deviances taken.
struct DevianceRegion {
  std::int64_t last_left = -1, first_right = 0;
  bool everything = false;
  std::int64_t tie_left_from = 0, tie_right_from = 0, tie_right_to = -1;
  double evaluations = 0.0;
};
DevianceRegion deviance_region(std::int64_t k_a, std::int64_t n,
                               const GroupMoments& a, const GroupMoments& b,
                               bool with_ties);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_SPLIT_DEVIANCE_H
