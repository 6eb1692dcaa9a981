// The exact method's p-value: the two-sided p-value of the conditional test,
// summed in log space relative to the observed split's probability, so that
// it is never 0/0 and stays accurate far below the smallest double. The plan
// (plan.h) picks the methods; this carries it out.
//
// Every run's tail is summed from its own first split, with its own anchor,
// so a tail far below the largest split neither underflows nor is lost
// beside the bulk: log p stays finite where p is below 1e-308. Where the
// total is known (closed form, mixture or grid), only the shorter of the two
// parts is summed: the tails, or, when the observed split lies near the mode
// and p is large, the centre, with p = 1 - centre / total.
//
// Accuracy: the recurrence and the anchors agree to some 1e-13 relative,
// except where every split is astronomically improbable under the means
// (small means, a huge total): the exact log densities are then large
// numbers, and their rounding, about 1e-16 of their size, bounds how well
// any two splits compare, here as in any sum of exact log densities.

#ifndef ZARVO_ENGINE_EXACT_PVALUE_H
#define ZARVO_ENGINE_EXACT_PVALUE_H

#include <atomic>
#include <cstdint>

#include "group_moments.h"
#include "plan.h"
#include "tolerances.h"

namespace zarvo {
namespace engine {

// What carried a feature's p-value out: the plan, and how it ended.
struct MethodsUsed {
  FeaturePlan plan;
  bool p_from_centre = false;  // p = 1 - centre / total
  bool centre_by_formula = false;  // that centre from em_centre_log_sum
  int tails_by_formula = 0;    // tails the tail formula gave
  int tails_by_sum = 0;        // tails summed split by split
  int tails_mirrored = 0;      // tails taken as another's mirror image
                               // (split_mirror.h)
};

struct ExactPvalue {
  double log_p;  // log of min(1, tail / total); NaN only where the means
                 // are so far apart that no double holds their splits' ratio
  double terms;  // split probabilities visited: recurrence steps and anchors
};

// The p-value for k_a of k_sum splits going to group A (0 <= k_a <= k_sum).
// With mid_p, ties with the observed split count half. With `used`, the
// methods are reported there. Where `cancel` is raised before the sums end,
// throws FeatureCancelled (cancel.h).
ExactPvalue exact_log_pvalue(std::int64_t k_a, std::int64_t k_sum,
                             const GroupMoments& a, const GroupMoments& b,
                             bool mid_p, MethodsUsed* used = nullptr,
                             const std::atomic<bool>* cancel = nullptr);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_EXACT_PVALUE_H
