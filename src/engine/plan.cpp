// Planning one feature's exact p-value from the split model's shape.

#include "plan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "closed_form_total.h"
#include "grid_total.h"
#include "mixture_total.h"
#include "tolerances.h"

namespace zarvo {
namespace engine {
namespace {

// A run's first split within this many splits of the observed one is
// stepped to from it (a few ratios, at some 4 ns each) rather than anchored
// (two log densities, 60 to 120 ns): the break-even is near 16 splits.
constexpr std::int64_t kMaxStepsInsteadOfAnchor = 16;

}  // namespace

FeaturePlan plan_feature(SplitModel* model, std::int64_t k_a) {
  FeaturePlan plan;
  plan_feature(model, k_a, &plan);
  return plan;
}

void plan_feature(SplitModel* model_ptr, std::int64_t k_a,
                  FeaturePlan* plan_out) {
  SplitModel& model = *model_ptr;
  FeaturePlan& plan = *plan_out;
  plan = FeaturePlan{};
  // A guard: with valid moments the scale ratio and the reference's log
  // density are finite; where they are not, no split could be compared,
  // and the caller reports the moments as outside the model.
  if (!(std::isfinite(model.up_scale()) && model.up_scale() > 0.0 &&
        model.reference_is_usable())) {
    return;
  }
  plan.valid = true;
  const std::int64_t k_sum = model.n();
  Run* runs = plan.runs;
  plan.n_runs = monotone_runs(model, runs);
  const int n_runs = plan.n_runs;

  const double log_tie = kLogTieTolerance;
  const double log_threshold = log_tie;  // the observed split is the reference
  double steps = 1.0;

  // Each run's first split, anchored or, next to the previous run's first
  // split, one step from it: neighbouring runs then share their scale (and
  // an anchor is saved). The absolute values judge far out; where the
  // splits are not, they give the relative ones too.
  double start_absolute[kMaxRuns];
  // Where a run's start was stepped to from the observed split, its log P
  // relative to it (else NaN).
  double start_relative[kMaxRuns];
  double largest_absolute = -INFINITY;
  auto next_to_previous = [&](int r) {
    return r > 0 && std::llabs(runs[r].start - runs[r - 1].start) == 1;
  };
  auto step_from_previous = [&](int r) {
    const std::int64_t from = runs[r - 1].start;
    const int dir = runs[r].start > from ? 1 : -1;
    return std::log(model.step_ratio(static_cast<double>(from), dir));
  };
  for (int r = 0; r < n_runs; ++r) {
    double absolute = NAN;
    start_relative[r] = NAN;
    const std::int64_t from_observed = std::llabs(runs[r].start - k_a);
    if (next_to_previous(r)) {
      absolute = start_absolute[r - 1] + step_from_previous(r);
    } else if (from_observed <= kMaxStepsInsteadOfAnchor) {
      start_relative[r] = model.stepped_log_ratio(k_a, runs[r].start);
      steps += static_cast<double>(from_observed);
      absolute = model.reference() + start_relative[r];
    }
    // A step whose ratio over- or underflows (far out): the anchor itself.
    if (!std::isfinite(absolute)) {
      absolute = model.absolute_log_prob(runs[r].start);
    }
    start_absolute[r] = absolute;
    largest_absolute = std::max(largest_absolute, absolute);
  }
  // Where the splits are all far out in the groups' tails, the model steps
  // to its log values from the observed split (SplitModel::log_prob).
  model.judge_far_out(largest_absolute);
  const bool far_out = model.far_out();
  plan.far_out = far_out;

  double* run_start_log = plan.run_start_log;
  double log_max = -INFINITY;
  for (int r = 0; r < n_runs; ++r) {
    steps += 1.0;
    if (next_to_previous(r)) {
      run_start_log[r] = run_start_log[r - 1] + step_from_previous(r);
    } else if (!far_out && std::isfinite(start_relative[r])) {
      run_start_log[r] = start_relative[r];
    } else if (!far_out) {
      // SplitModel::log_prob's own value, without a second anchor.
      run_start_log[r] = start_absolute[r] - model.reference();
    } else {
      steps += model.log_prob_steps(runs[r].start);
      run_start_log[r] = model.log_prob(runs[r].start);
    }
    log_max = std::max(log_max, run_start_log[r]);
  }
  plan.log_max = log_max;

  double log_total = -INFINITY;
  bool closed_total =
      !far_out && closed_form_log_total(k_sum, model.group_a(),
                                        model.group_b(), &log_total);
  if (closed_total) {
    log_total -= model.reference();
    plan.total = TotalMethod::closed_form;
  }
  // A single peak: where it is wide, its total from the mixture or a coarse
  // grid, and its tails from the Euler-Maclaurin formula.
  // (A total below the grid's least width cannot hold a grid: its width is
  // not asked for there.)
  double sigma = 0.0;
  if (!far_out && n_runs == 2 && static_cast<double>(k_sum) >= kGridMinSigma) {
    const int top = run_start_log[0] >= run_start_log[1] ? 0 : 1;
    sigma = peak_width(model, runs[top].start);
    // The mixture first: where it applies, its steps cost a fraction of
    // the grid's densities.
    if (!closed_total && sigma >= kGridMinSigma &&
        mixture_log_total(k_sum, model.group_a(), model.group_b(),
                          &log_total, &steps)) {
      closed_total = true;
      log_total -= model.reference();
      plan.total = TotalMethod::mixture;
    }
    if (!closed_total) {
      closed_total = grid_log_total(model, runs[top].start, run_start_log[top],
                                    sigma, &log_total, &steps);
      if (closed_total) plan.total = TotalMethod::grid;
    }
  }
  plan.sigma = sigma;
  plan.log_total = log_total;
  const bool wide_tails = closed_total && sigma >= kEmMinSigma;
  plan.tail_formula = wide_tails;

  // Centre first: every run's splits above the threshold, from its start.
  // With the total summed this is needed anyway; with a known total it is
  // tried where p is likely large. (Where the tails have the Euler-Maclaurin
  // formula, the centre is summed only where it is shorter than the
  // formula's cost.)
  const int top_run = n_runs > 1 && run_start_log[1] > run_start_log[0] ? 1 : 0;
  const bool short_centre =
      !wide_tails ||
      std::llabs(k_a - runs[top_run].start) < kEmCentreSplits;
  const bool near_top = (log_max - log_threshold) < kCentreMaxDrop;
  plan.centre_first = !closed_total || (short_centre && near_top);
  plan.centre_formula = !plan.centre_first && wide_tails && near_top;
  plan.steps = steps;
}

FeaturePlan plan_feature(std::int64_t k_a, std::int64_t k_sum,
                         const GroupMoments& a, const GroupMoments& b) {
  SplitModel model(k_sum, a, b, k_a);
  return plan_feature(&model, k_a);
}

}  // namespace engine
}  // namespace zarvo
