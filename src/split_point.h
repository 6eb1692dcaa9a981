// Where the splits of a total are cut into the two ranges that the walk sums:
// the count group A would hold if the total were shared in proportion to the
// two means. Shared by the .Call routine and the engine's walk method, so the
// two cut every total at the same place.

#ifndef ZARVO_SPLIT_POINT_H
#define ZARVO_SPLIT_POINT_H

#include <cmath>
#include <cstdint>

namespace zarvo {

// trunc((k_sum * mu_a) / (mu_b + mu_a)), with the product formed first. Only
// a finite value between 0 and k_sum names a split; anything else (both
// means 0, a NaN or infinite mean, a negative mean) would send the walk over
// splits that do not exist, and the function returns false without writing
// *k_mid.
inline bool split_point(std::int64_t k_sum, double mu_a, double mu_b,
                        std::int64_t* k_mid) {
  const double share = (static_cast<double>(k_sum) * mu_a) / (mu_b + mu_a);
  if (!std::isfinite(share)) return false;
  const double cut = std::trunc(share);
  const double total = static_cast<double>(k_sum);
  if (cut < std::fmin(0.0, total) || cut > std::fmax(0.0, total)) return false;
  *k_mid = static_cast<std::int64_t>(cut);
  return true;
}

}  // namespace zarvo

#endif  // ZARVO_SPLIT_POINT_H
