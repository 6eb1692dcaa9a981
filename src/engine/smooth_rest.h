// The rest of a long run from the smooth formula (smooth_sum.h) instead of
// split by split: the split model's shape at real points, and the choice of
// the stretch it sums.
//
// Applies where a sum along a run (run_sum.h) has stepped kSmoothFirstTry
// splits and more than kSmoothMinRest remain, outside the tie band, at least
// kSmoothMinDistance from either end of the range, both groups negative
// binomial (far out, any size: the gamma form or the integral of the slope):
// U-shapes (sizes below 1), wide peaks whose total no closed form or grid
// gives, tails the tail formula declines. Elsewhere, or where smooth_sum
// declines, the sum goes on split by split.

#ifndef ZARVO_ENGINE_SMOOTH_REST_H
#define ZARVO_ENGINE_SMOOTH_REST_H

#include <cstdint>

#include "monotone_runs.h"
#include "split_model.h"

namespace zarvo {
namespace engine {

// What smooth_sum did for the rest of a walk.
enum class SmoothOutcome {
  declined,      // nothing: the walk goes on split by split
  to_end,        // summed to the run's end
  to_threshold,  // summed to the split before the first at or below the
                 // threshold, which is `next`
  negligible,    // summed until the rest fell below kSmoothCut
  clipped,       // summed to kSmoothMinDistance from the range's end; the
                 // walk steps the last splits from `next`
};
struct SmoothStep {
  SmoothOutcome outcome = SmoothOutcome::declined;
  double added = 0.0;     // relative to the walk's anchor
  std::int64_t next = 0;  // the first split not summed
  double w_next = 0.0;    // its P relative to the walk's anchor
};

// The splits from k (P(k) = w times the sum's anchor, not yet summed) to
// the run's end, or to the first at or below log_threshold_rel (log of the
// threshold over P(k); -Inf for none), by smooth_sum where it applies.
// *steps counts the log densities it computed.
SmoothStep try_smooth_rest(const SplitModel& model, const Run& run,
                           std::int64_t k, double w, double log_threshold_rel,
                           double* steps);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_SMOOTH_REST_H
