// The samples model's p-value for deep features at a cost that does not grow
// with the total: the split's log density from the groups' mixtures
// (samples_mixture.h) at the few splits and real points it needs, and the
// region's sums from them.
//
// The split distribution is log-concave where the dispersion is at most 1
// (each sample's negative binomial is, and so are their convolutions and
// the product of the two groups' densities at k and total - k), so it has
// one mode, each region is one or two intervals whose ends are found by
// bisection, and a sum over an interval is taken from the mode outward in
// pieces along which the splits fall. A piece that falls fast is summed
// split by split until a geometric bound on the rest is negligible; a piece
// that falls slowly (|d log P / dk| below kGregoryRate at its ends) is the
// integral of the smooth interpolant by adaptive Gauss-Kronrod quadrature
// plus Gregory's end corrections, formed from the differences of the
// splits next to each end, with the first correction left out as the error
// estimate. Where a bound or an estimate fails the method declines and the
// caller steps the recurrence.

#ifndef ZARVO_ENGINE_SAMPLES_MIXTURE_PVALUE_H
#define ZARVO_ENGINE_SAMPLES_MIXTURE_PVALUE_H

#include "feature_pvalue.h"
#include "samples_pvalue.h"
#include "split_deviance.h"

namespace zarvo {
namespace engine {

// The total from which the samples model takes the mixtures first in the
// region: below it the recurrence's steps (some 2 ns a count, batched in
// vector lanes) cost less than the mixtures' few hundred densities (some
// 100-150 microseconds for the small-p and deviance regions' two tails, 60-80
// for the doubletail region's one), measured on one core.
inline std::int64_t mixture_from_total(Region region) {
  return region == Region::doubletail ? 40000 : 65536;
}

// log p for the query in the region (with the deviance region's splits for
// Region::deviance); false where the method declines.
bool mixture_log_pvalue(const SamplesQuery& q, Region region, bool mid_p,
                        const DevianceRegion& by_deviance, double* log_p);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_SAMPLES_MIXTURE_PVALUE_H
