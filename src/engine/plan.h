// The plan of one feature's exact p-value: which method gives the total,
// whether the tails may come from the tail formula, and whether the centre
// is summed first (p = 1 - centre / total where p is large). The plan is
// made from the split model's shape alone, before any tail is summed, and a
// test can read it: plan_feature hands it out.
//
// The choices, each made where its method applies (see the method's header):
//   - far out (split_model.h): every sum is stepped, no closed form, no grid;
//   - total: the closed form (closed_form_total.h) where the thetas allow,
//     else, for a wide single peak, the mixture (mixture_total.h) where its
//     terms are few, or the grid (grid_total.h), else summed with the
//     centre and the tails;
//   - tails: the tail formula (tail_formula.h) for a single peak of width
//     kEmMinSigma or more with a known total, else summed (run_sum.h);
//   - centre first: wherever the total is summed (the centre is part of
//     it), and with a known total where the tail threshold lies within
//     kCentreMaxDrop of the largest split and the centre is short;
//   - centre by formula: where the tails have the tail formula, the centre
//     is long and the threshold lies within kCentreMaxDrop of the largest
//     split (a few grid points instead of two tails' dozens).

#ifndef ZARVO_ENGINE_PLAN_H
#define ZARVO_ENGINE_PLAN_H

#include <cstdint>

#include "group_moments.h"
#include "monotone_runs.h"
#include "split_model.h"

namespace zarvo {
namespace engine {

enum class TotalMethod {
  summed = 0,       // split by split, with the centre and the tails
  closed_form = 1,  // one density: the groups share theta
  grid = 2,         // every h-th split of a wide single peak
  mixture = 3,      // a short sum of densities at n: unequal thetas
};

struct FeaturePlan {
  bool valid = false;  // false: no split could be compared (NaN p-value)
  int n_runs = 0;
  Run runs[kMaxRuns] = {};
  // log P at each run's first split, relative to the observed split's.
  double run_start_log[kMaxRuns] = {};
  double log_max = 0.0;  // the largest of them
  bool far_out = false;
  TotalMethod total = TotalMethod::summed;
  double log_total = 0.0;  // relative to the observed split, unless summed
  double sigma = 0.0;      // a single peak's width; 0 for other shapes
  bool tail_formula = false;  // tails tried by the tail formula first
  bool centre_first = false;
  // A wide peak's long centre from the tail formula on a finite stretch
  // (em_centre_log_sum), p = 1 - centre / total, tried where p is likely
  // large, once the tails' first splits are known.
  bool centre_formula = false;
  double steps = 0.0;  // split probabilities visited while planning
};

// Plans the p-value of k_a of k_sum (k_sum >= 1) with `model` built for
// them (reference k_a); judges the model far out or not.
FeaturePlan plan_feature(SplitModel* model, std::int64_t k_a);
// The same into a plan the caller holds (reset first), without a copy.
void plan_feature(SplitModel* model, std::int64_t k_a, FeaturePlan* plan);

// The same, with a model of its own: for tests.
FeaturePlan plan_feature(std::int64_t k_a, std::int64_t k_sum,
                         const GroupMoments& a, const GroupMoments& b);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_PLAN_H
