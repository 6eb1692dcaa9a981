// One group's negative binomial count, parametrised for the exact engine by
// its mean and its excess variance per unit of mean.

#ifndef ZARVO_ENGINE_GROUP_MOMENTS_H
#define ZARVO_ENGINE_GROUP_MOMENTS_H

#include <cfloat>
#include <cmath>

namespace zarvo {
namespace engine {

// theta = (var - mu) / mu, formed from the difference var - mu rather than
// from prob = mu / var: near the Poisson limit 1 - prob is a difference of
// two nearly equal numbers and loses every digit, while var - mu is exact
// there (Sterbenz). theta = 0 is the Poisson limit itself.
struct GroupMoments {
  double mu;     // mean
  double theta;  // (var - mu) / mu
  double size;   // mu / theta, the negative binomial size; +Inf when theta = 0
};

// False for moments outside the model: a mean not above 0, a variance below
// the mean, a non-finite value, or a mean or size below the normal doubles
// (a subnormal number carries too few digits for the split probabilities'
// ratios, and a size that underflows would make the count 0 for certain).
inline bool group_from_moments(double mu, double var, GroupMoments* group) {
  if (!(std::isfinite(mu) && std::isfinite(var) && mu >= DBL_MIN &&
        var >= mu)) {
    return false;
  }
  const double theta = (var - mu) / mu;
  const double size = theta > 0.0 ? mu / theta : INFINITY;
  if (!std::isfinite(theta) || !(size >= DBL_MIN)) return false;
  *group = GroupMoments{mu, theta, size};
  return true;
}

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_GROUP_MOMENTS_H
