// The p-value in the rejection regions other than the small-p one, whose
// splits form one or two intervals: the double tail and the deviance
// region.

#ifndef ZARVO_ENGINE_REGION_PVALUE_H
#define ZARVO_ENGINE_REGION_PVALUE_H

#include <atomic>
#include <cstdint>

#include "exact_pvalue.h"
#include "feature_pvalue.h"
#include "group_moments.h"

namespace zarvo {
namespace engine {

// log p for k_a of k_sum splits going to group A (0 <= k_a <= k_sum), in
// the double tail or the deviance region (region is not smallp).
//   doubletail: p = min(1, 2 min(P(K <= k_a), P(K >= k_a))); with mid_p the
//     observed split counts half in each tail, p = min(1, 2 min(...) -
//     P(K = k_a)). The observed split is the only one tied with itself.
//   deviance: p = P(D(K) >= D(k_a)), ties within kDevianceTieTolerance
//     counting in; with mid_p the ties (the observed split among them)
//     count half.
// log_p is NaN where no split could be compared, as for exact_log_pvalue;
// where `cancel` is raised before the sums end, throws FeatureCancelled
// (cancel.h).
ExactPvalue doubletail_log_pvalue(std::int64_t k_a, std::int64_t k_sum,
                                  const GroupMoments& a,
                                  const GroupMoments& b, bool mid_p,
                                  const std::atomic<bool>* cancel = nullptr);
ExactPvalue deviance_log_pvalue(std::int64_t k_a, std::int64_t k_sum,
                                const GroupMoments& a, const GroupMoments& b,
                                bool mid_p,
                                const std::atomic<bool>* cancel = nullptr);

inline ExactPvalue region_log_pvalue(std::int64_t k_a, std::int64_t k_sum,
                                     const GroupMoments& a,
                                     const GroupMoments& b, Region region,
                                     bool mid_p,
                                     const std::atomic<bool>* cancel) {
  if (region == Region::doubletail) {
    return doubletail_log_pvalue(k_a, k_sum, a, b, mid_p, cancel);
  }
  return deviance_log_pvalue(k_a, k_sum, a, b, mid_p, cancel);
}

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_REGION_PVALUE_H
