// Zarvo's native interface: the probability sums behind an exact test for a
// difference between two negative binomial counts, conditioned on their total.

#ifndef ZARVO_H
#define ZARVO_H

#include <cstdint>

#include "walk.h"

namespace zarvo {

// Sums over the splits k_lo ... k_hi of k_sum (k to group A, the rest to B).
// Positions are 64-bit so that callers may pass ranges that start one past
// the int range, as the upper range of a total of 2^31 - 1 does.
ProbSums nbinom_range_sums(std::int64_t k_lo, std::int64_t k_hi,
                           std::int64_t k_sum, double p_obs, double mu_a,
                           double var_a, double mu_b, double var_b, double eps);

}  // namespace zarvo

extern "C" {

// The same sums for other native code: writes the total through total_out and
// then the tail through tail_out, once each; never reads through them.
void add_from_both_sides(int k_lo, int k_hi, int k_sum, double p_obs,
                         double mu_a, double var_a, double mu_b, double var_b,
                         double eps, double* total_out, double* tail_out);
}

#endif  // ZARVO_H
