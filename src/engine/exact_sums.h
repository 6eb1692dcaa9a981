// The exact engine: the two-sided p-value of the conditional test, summed in
// log space relative to the largest split probability, so that it is never
// 0/0 and stays accurate far below the smallest double.

#ifndef ZARVO_ENGINE_EXACT_SUMS_H
#define ZARVO_ENGINE_EXACT_SUMS_H

#include <cstdint>

#include "group_moments.h"

namespace zarvo {
namespace engine {

// Splits whose probability exceeds the observed one by at most this relative
// amount are ties: they count in the tail, and mid-p counts half of them.
constexpr double kTieTolerance = 1e-7;

struct ExactPvalue {
  double log_p;  // log of min(1, tail / total); NaN only where the means
                 // are so far apart that no double holds their splits' ratio
  double terms;  // split probabilities visited: recurrence steps and anchors
};

// The p-value for k_a of k_sum splits going to group A (0 <= k_a <= k_sum).
// With mid_p, ties with the observed split count half.
ExactPvalue exact_log_pvalue(std::int64_t k_a, std::int64_t k_sum,
                             const GroupMoments& a, const GroupMoments& b,
                             bool mid_p);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_EXACT_SUMS_H
