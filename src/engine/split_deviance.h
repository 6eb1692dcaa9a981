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
  const double t1 = y * std::log1p((s / (y + s)) * (d / mu));
  const double t2 = s * std::log1p(d / (mu + s));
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

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_SPLIT_DEVIANCE_H
