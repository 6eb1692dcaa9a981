// Summing a monotone run split by split: from a split on the run toward its
// end with the ratio recurrence (one division a split, no density call),
// re-anchored on the exact log density every few thousand splits so that
// rounding cannot drift, and stopped where a written bound shows that the
// rest of the run is negligible:
//
//   - a run is monotone, so the splits after position k add at most
//     P(k) * (splits left);
//   - where the step ratio is bounded by rho < 1 over the rest of the run,
//     they add at most P(k) * rho / (1 - rho). Each factor of the ratio is
//     monotone in k, so its bound over the rest of the run is the larger of
//     its values at the two ends.
//
// A run is stopped once that bound is below kNegligible times what the run
// has summed.
//
// Applies wherever no formula gives a run's sum: every total without a
// closed form, a mixture or a grid, every centre, and every tail the tail
// formula does not take (narrow peaks, U-shapes, tails near an end of the
// range).

#ifndef ZARVO_ENGINE_RUN_SUM_H
#define ZARVO_ENGINE_RUN_SUM_H

#include <cstdint>

#include "monotone_runs.h"
#include "split_model.h"

namespace zarvo {
namespace engine {

// What one sum along a run found.
struct RunSums {
  double sum = 0.0;   // relative to exp(anchor)
  double tied = 0.0;  // the part of sum within the tie band
  std::int64_t stop = 0;  // first split not summed (past the end if all were)
  double w_stop = 0.0;    // P(stop) / exp(anchor), where stop is on the run
  bool hit_threshold = false;  // stopped at a split at or below the threshold
  bool negligible = false;     // stopped because the rest is negligible
  double steps = 0.0;
};

// Whether everything from split k on (P(k) = w, not yet summed) is
// negligible beside `sum`: at most w per split, or, where the step ratio is
// bounded by rho < 1 over the rest of the run, at most w / (1 - rho).
bool rest_is_negligible(const SplitModel& model, const Run& run,
                        std::int64_t k, double w, double sum);

// Sums a run from `from` (which must lie on it) toward its end, summing
// P / exp(anchor) with anchor = log P(from). With a finite log threshold it
// stops at the first split whose log P is at or below it, without summing
// that split. Splits whose log P is at least tie_floor count as tied too.
// Unless may_stop_early is false, it also stops where the rest of the run is
// negligible beside what it has summed.
RunSums sum_run(const SplitModel& model, const Run& run, std::int64_t from,
                double anchor, double log_threshold, double tie_floor,
                bool may_stop_early = true);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_RUN_SUM_H
