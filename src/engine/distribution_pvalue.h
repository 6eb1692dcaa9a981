// The p-value of an observed value of a discrete statistic whose whole null
// distribution is known in log space (a window of it, the rest negligible),
// in each rejection region that such a distribution defines by itself.

#ifndef ZARVO_ENGINE_DISTRIBUTION_PVALUE_H
#define ZARVO_ENGINE_DISTRIBUTION_PVALUE_H

#include <cstdint>

#include "feature_pvalue.h"
#include "split_deviance.h"

namespace zarvo {
namespace engine {

// log_p[i] is log P(first + i) for i in [0, size), up to a common constant;
// `observed` is an index into it. Region smallp: the values whose
// probability is at most the observed one's, ties within kTieTolerance; with
// mid_p, ties count half. Region doubletail: twice the smaller one-sided
// tail; with mid_p, the observed value counts half in each tail. The result
// is log(min(1, p)); NaN for the deviance region, which needs a deviance
// that a bare distribution does not have.
double log_pvalue_of_distribution(const double* log_p, std::int64_t size,
                                  std::int64_t observed, Region region,
                                  bool mid_p);

// The same distribution, with log_p[i] for the value first + i, summed over
// a region given by its values (split_deviance.h's DevianceRegion, whose
// ends may lie outside the window: what lies outside has no mass here);
// with mid_p its ties count half. log(min(1, p)).
double log_pvalue_in_region(const double* log_p, std::int64_t size,
                            std::int64_t first, const DevianceRegion& region,
                            bool mid_p);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_DISTRIBUTION_PVALUE_H
