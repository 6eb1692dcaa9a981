// The walk instantiated with R's negative binomial density.

#include <cstdint>

#include <R_ext/Visibility.h>

#include "nbinom_split.h"
#include "zarvo.h"

namespace zarvo {

// The walk receives just the range, p_obs and eps; k_sum and both groups' means and variances
// reach it inside a temporary NbinomSplit, which lives until the walk returns.
ProbSums nbinom_range_sums(std::int64_t k_lo, std::int64_t k_hi,
                           std::int64_t k_sum, double p_obs, double mu_a,
                           double var_a, double mu_b, double var_b,
                           double eps) {
  return walk_from_both_ends(k_lo, k_hi, p_obs, eps,
                             NbinomSplit(k_sum, mu_a, var_a, mu_b, var_b));
}

}  // namespace zarvo

// C linkage keeps the exported name unmangled. Both output pointers are written unconditionally,
// so neither may be null.
extern "C" attribute_visible void add_from_both_sides(
    int k_lo, int k_hi, int k_sum, double p_obs, double mu_a, double var_a,
    double mu_b, double var_b, double eps, double* total_out,
    double* tail_out) {
  // The int counts widen to std::int64_t here, without loss.
  const zarvo::ProbSums sums = zarvo::nbinom_range_sums(
      k_lo, k_hi, k_sum, p_obs, mu_a, var_a, mu_b, var_b, eps);
  *total_out = sums.total;
  *tail_out = sums.tail;
}
