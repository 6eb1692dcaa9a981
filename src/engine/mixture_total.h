// The mixture total: the total over every split of n where the groups'
// thetas differ, as a short sum of positive terms. With q = theta / (1 +
// theta) and group A the one of larger theta, writing 1 - q_a t = (1 - q_b t)
// (1 - u) in the groups' generating functions and expanding in u gives
//
//   sum_k NB(k; a) NB(n - k; b) = sum_j NB(j; size_a, mean size_a g)
//                                        NB(n - j; s + j, mean (s + j) theta_b)
//
// with g = (theta_a - theta_b) / (1 + theta_b) and s = size_a + size_b,
// a mixture over j of negative binomial densities at n, every term positive
// (at theta_a = theta_b it is the closed form's one density). The terms'
// spread about their mode is set by the sizes and by c n below (about n (1 /
// theta_b - 1 / theta_a) for large thetas), which stays put as the means,
// and with them n and the thetas, grow: some 160 terms for a design whose
// groups share a dispersion but not their size factors, at every depth,
// where the grid takes 36 or so split densities, two log densities each.
//
// The sum starts at the mode with one exact value (two log densities) and
// steps outward with the terms' ratio, t(j + 1) / t(j) = c (size_a + j)
// (n - j) / ((j + 1) (size_a + size_b + j)), c = (theta_a - theta_b) /
// (theta_b (1 + theta_a)). Where size_a >= 1 the terms are log-concave in j
// (both factors' ratios fall with j), so past the mode each further term is
// at most the last ratio times the one before, and each side stops where
// that geometric bound on its rest is below kMixtureFloor of the sum. The
// ratios' rounding (a few ulps a step) carries into a term in proportion to
// its distance from the mode, so the total's relative error is some ulps
// times the terms' mean distance from it (a handful of steps): as good as
// the grid's.
//
// Applies where both thetas are positive and differ, size_a >= 1, the
// splits are not far out, and the terms' estimated width stays below
// kMixtureMaxTerms (beyond it the grid costs less); otherwise the caller
// takes the grid or sums the splits.

#ifndef ZARVO_ENGINE_MIXTURE_TOTAL_H
#define ZARVO_ENGINE_MIXTURE_TOTAL_H

#include <cstdint>

#include "group_moments.h"

namespace zarvo {
namespace engine {

// The log of the total over every split of n, on the densities' absolute
// scale; false where the mixture does not apply. Adds the terms it stepped
// over, and its two log densities, to *steps.
bool mixture_log_total(std::int64_t n, const GroupMoments& a,
                       const GroupMoments& b, double* log_total,
                       double* steps);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_MIXTURE_TOTAL_H
