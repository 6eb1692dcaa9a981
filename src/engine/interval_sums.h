// Sums of the split probabilities over intervals of splits, the building
// block of the rejection regions whose splits form one or two intervals:
// the double tail's [0, k] and [k, n], the deviance region's [0, L] and
// [R, n].
//
// Every sum is a log value relative to the model's reference (the observed
// split), so a sum far below the smallest double stays finite. Each interval
// is cut into pieces of the monotone runs, and each piece is summed from its
// largest split outward with the run sum (run_sum.h), which stops where the
// rest is negligible: no piece costs more than the splits that matter in
// it. Where the total is known in closed form (or from the mixture or the
// grid), an interval that holds the largest split is had as the total less
// its complement, which then holds only tails (the tail formula where the
// peak is wide), so a wide peak is never summed across split by split.

#ifndef ZARVO_ENGINE_INTERVAL_SUMS_H
#define ZARVO_ENGINE_INTERVAL_SUMS_H

#include <atomic>
#include <cstdint>

#include "group_moments.h"
#include "monotone_runs.h"
#include "plan.h"
#include "split_model.h"

namespace zarvo {
namespace engine {

class IntervalSums {
 public:
  // The split distribution of k_sum with k_a observed. valid() is false
  // where no split could be compared (the scales' ratio or the observed
  // split's log density not finite). Where `cancel` is raised, the long
  // sums throw FeatureCancelled (cancel.h).
  IntervalSums(std::int64_t k_a, std::int64_t k_sum, const GroupMoments& a,
               const GroupMoments& b, const std::atomic<bool>* cancel);

  bool valid() const { return plan_.valid; }
  std::int64_t n() const { return model_.n(); }

  // log of the total, relative to P(k_a): known from the plan, or summed
  // over every run on the first call. Where the total is not known, a
  // caller that sums a partition of the splits anyway (the region and the
  // rest) adds the parts instead, which costs one pass over the splits.
  double log_total();

  // log of the sum of P over the splits lo ... hi (clipped to 0 ... n),
  // relative to P(k_a); -Inf for an empty interval.
  double log_sum(std::int64_t lo, std::int64_t hi);

  // Whether the total is known without summing (closed form, mixture or
  // grid).
  bool known_total() const { return closed_total_; }

  // The largest split (the first of the highest run).
  std::int64_t top_split() const { return plan_.runs[top_run_].start; }

  // log(total - exp(log_part) + exp(log_shared)), relative to P(k_a), for
  // a part of the splits that leaves out the largest split and another part
  // sharing the splits of log_shared with it: where the total is known
  // without summing and the part is at most 0.9 of it (so the difference
  // keeps its digits); NaN otherwise, and the caller sums the other part.
  double log_sum_beside(double log_part, double log_shared);

  // Split probabilities visited so far: steps, anchors, grid points.
  double terms() const { return steps_; }

 private:
  // The sum over lo ... hi from the pieces of the runs, each summed (or, a
  // tail of a wide peak, from the tail formula).
  double direct_log_sum(std::int64_t lo, std::int64_t hi);
  // The piece of run r from `from` (nearer its start) to `to`.
  double piece_log_sum(int r, std::int64_t from, std::int64_t to);
  double anchor_at(std::int64_t k);

  SplitModel model_;
  std::int64_t k_a_;
  // The small-p region's plan, whose choices of total and tail method
  // apply here as they stand; its centre-first choice is not used.
  FeaturePlan plan_;
  int top_run_ = 0;
  bool closed_total_ = false;
  // Each run's whole sum where the total was summed run by run (else NaN).
  double run_log_sum_[kMaxRuns];
  double log_total_ = NAN;  // NaN until known
  double steps_ = 0.0;
};

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_INTERVAL_SUMS_H
