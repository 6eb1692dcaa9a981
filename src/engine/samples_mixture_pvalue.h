// The samples model's p-value for deep features at a cost that does not grow
// with the total: the split's log density from the groups' mixtures
// (samples_mixture.h) at the few splits and real points it needs, and the
// region's sums from them; the total over every split is one more mixture's
// density.
//
// The split distribution is log-concave where the dispersion is at most 1
// (each sample's negative binomial is, and so are their convolutions and
// the product of the two groups' densities at k and total - k), so it has
// one mode, found by regula falsi on the slope, and each region is one or
// two intervals whose ends are found the same way. An interval whose end
// falls fast away from the mode (|log P(k) - log P(k +- 1)| at least
// kGregoryRate: the far tails) is summed split by split from that end until
// a geometric bound on the rest is negligible. Any other is the integral of
// the smooth interpolant by the tanh-sinh rule plus Gregory's corrections
// at each end that counts, formed from the differences of the splits next
// to it (the Euler-Maclaurin formula's with differences in place of
// derivatives), with the first correction left out as the error estimate.
// Where a bound or an estimate fails the method declines and the caller
// steps the recurrence.

#ifndef ZARVO_ENGINE_SAMPLES_MIXTURE_PVALUE_H
#define ZARVO_ENGINE_SAMPLES_MIXTURE_PVALUE_H

#include "feature_pvalue.h"
#include "samples_pvalue.h"
#include "split_deviance.h"

namespace zarvo {
namespace engine {

// The total from which the samples model takes the mixtures first: below
// it the recurrence's steps (some 2 ns a count, batched in vector lanes)
// cost less than the mixtures' one to two hundred densities (some 40-65
// microseconds a feature in every region), as measured on one core.
constexpr std::int64_t kMixtureFromTotal = 30000;

// log p for the query in the region (with the deviance region's splits for
// Region::deviance); false where the method declines.
bool mixture_log_pvalue(const SamplesQuery& q, Region region, bool mid_p,
                        const DevianceRegion& by_deviance, double* log_p);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_SAMPLES_MIXTURE_PVALUE_H
