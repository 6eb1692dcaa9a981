// The monotone runs of the split probabilities. The ratio P(k + 1) / P(k) is
// a ratio of two quadratics in k, so P rises and falls at most three times
// over 0 ... n: whatever the sizes, the splits fall into at most three
// monotone stretches (one when both sizes are >= 1, where P is log-concave).
// Every summing method works on these runs, each from its largest split
// outward.
//
// Applies to every feature of the exact method.

#ifndef ZARVO_ENGINE_MONOTONE_RUNS_H
#define ZARVO_ENGINE_MONOTONE_RUNS_H

#include <cstdint>

#include "split_model.h"

namespace zarvo {
namespace engine {

// A run of splits over which P falls: start, start + dir, ..., end.
struct Run {
  std::int64_t start;
  std::int64_t end;
  int dir;  // +1 or -1
};

// The largest number of runs monotone_runs hands out.
constexpr int kMaxRuns = 4;

// Fills runs[0 ... count - 1], from the sign changes of P(k + 1) - P(k), and
// returns the count. Neighbouring runs share no split.
int monotone_runs(const SplitModel& model, Run runs[kMaxRuns]);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_MONOTONE_RUNS_H
