// Where a run's tail begins: the first split of the run at or below the tail
// threshold (the observed probability, widened by the tie tolerance).
//
// Applies to every run with a tail: on the observed split's own run the tail
// begins at the observed split or a few tied splits before it; on the other
// runs the split is found by root finding on the exact log density.

#ifndef ZARVO_ENGINE_TAIL_START_H
#define ZARVO_ENGINE_TAIL_START_H

#include <cstdint>

#include "monotone_runs.h"
#include "split_model.h"

namespace zarvo {
namespace engine {

// The first split of a run, from `from` on, whose log P is at or below
// log_threshold, given that the run's end is one and `from` is not. With
// sigma (a single peak's width, 0 if unknown) the search starts where a
// Gaussian peak of that width from `from` would cross the threshold.
std::int64_t first_at_or_below(const SplitModel& model, const Run& run,
                               std::int64_t from, double log_from,
                               double log_threshold, double* steps,
                               double sigma = 0.0);

// The observed split's run falls away from its start, so its tail begins at
// the observed split or, where neighbours towards the start tie with it, a
// few splits before: the first split of the run at or below the threshold.
// *log_start receives its log P, stepped from the observed split's.
std::int64_t tail_start_at_observed(const SplitModel& model, const Run& run,
                                    std::int64_t k_obs, double log_obs,
                                    double log_threshold, double* log_start,
                                    double* steps);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_TAIL_START_H
