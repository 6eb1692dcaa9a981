// Carrying out a feature's plan: the centre or the tails, each run's tail
// from its own first split.

#include "exact_pvalue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "log_add.h"
#include "monotone_runs.h"
#include "run_sum.h"
#include "split_mirror.h"
#include "split_model.h"
#include "tail_formula.h"
#include "tail_start.h"

namespace zarvo {
namespace engine {

ExactPvalue exact_log_pvalue(std::int64_t k_a, std::int64_t k_sum,
                             const GroupMoments& a, const GroupMoments& b,
                             bool mid_p, MethodsUsed* used,
                             const std::atomic<bool>* cancel) {
  ExactPvalue result{0.0, 0.0};
  if (k_sum <= 0) return result;
  SplitModel model(k_sum, a, b, k_a);
  model.set_cancel(cancel);
  MethodsUsed local;
  MethodsUsed& ran = used != nullptr ? *used : local;
  if (used != nullptr) ran = MethodsUsed{};
  plan_feature(&model, k_a, &ran.plan);
  const FeaturePlan& plan = ran.plan;
  if (!plan.valid) {
    result.log_p = NAN;
    return result;
  }
  const int n_runs = plan.n_runs;
  const Run* runs = plan.runs;
  const double* run_start_log = plan.run_start_log;
  const double log_obs = 0.0;  // the model's reference
  const double log_tie = kLogTieTolerance;
  const double log_threshold = log_obs + log_tie;
  const double tie_floor = log_obs - log_tie;
  double steps = plan.steps;
  auto anchor_at = [&](std::int64_t k) {
    steps += 1.0;
    steps += model.log_prob_steps(k);
    return model.log_prob(k);
  };
  const bool closed_total = plan.total != TotalMethod::summed;
  const bool wide_tails = plan.tail_formula;
  const bool centre_first = plan.centre_first;
  const double sigma = plan.sigma;
  double log_total = plan.log_total;

  // With P(k) = P(n - k) and the two runs each other's mirror image, the
  // other run's tail is the observed run's mirrored: its first split is
  // n less the observed run's, and its sum the same (split_mirror.h). Its
  // search and its tail formula are skipped.
  int obs_run = -1;
  for (int r = 0; r < n_runs; ++r) {
    if ((k_a - runs[r].start) * runs[r].dir >= 0 &&
        (runs[r].end - k_a) * runs[r].dir >= 0) {
      obs_run = r;
      break;
    }
  }
  const std::int64_t n_splits = model.n();
  const bool mirror_runs =
      n_runs == 2 && obs_run >= 0 && !centre_first && splits_mirror(model) &&
      runs[0].end + runs[1].end == n_splits && runs[0].dir == -runs[1].dir;
  const int other_run = 1 - obs_run;
  bool mirrored[kMaxRuns] = {};

  std::int64_t tail_start[kMaxRuns];
  double tail_start_log[kMaxRuns];
  // Where a centre met its threshold, the tail's first split is known as
  // P / P(run start); its log is formed only if a tail or a tie is summed
  // from it (not where p comes from the centre alone).
  double tail_start_w[kMaxRuns];
  bool tail_log_pending[kMaxRuns] = {};
  const auto form_tail_start_logs = [&]() {
    for (int r = 0; r < n_runs; ++r) {
      if (!tail_log_pending[r]) continue;
      tail_start_log[r] = run_start_log[r] + std::log(tail_start_w[r]);
      tail_log_pending[r] = false;
    }
  };
  bool has_tail[kMaxRuns];
  bool tail_in_total[kMaxRuns];
  // The centre's runs summed on the scale of the highest run start met so
  // far: one exp a run and one log at the end, where a log sum would take a
  // log, an exp and a log1p a run.
  double centre_scale = -INFINITY;
  double centre_sum = 0.0;
  for (int r = 0; r < n_runs; ++r) {
    const Run& run = runs[r];
    if (mirror_runs && r == other_run) {
      // Filled in from the observed run below, once it is known.
      has_tail[r] = true;
      tail_in_total[r] = !closed_total;
      mirrored[r] = true;
      continue;
    }
    has_tail[r] = true;
    tail_in_total[r] = !closed_total;
    if (run_start_log[r] <= log_threshold) {
      tail_start[r] = run.start;
      tail_start_log[r] = run_start_log[r];
      continue;
    }
    if (centre_first) {
      const RunSums centre = sum_run(model, run, run.start, run_start_log[r],
                                       log_threshold, INFINITY);
      steps += centre.steps;
      if (centre_sum == 0.0) {
        centre_scale = run_start_log[r];
        centre_sum = centre.sum;
      } else if (run_start_log[r] > centre_scale) {
        centre_sum = centre.sum +
                     centre_sum * std::exp(centre_scale - run_start_log[r]);
        centre_scale = run_start_log[r];
      } else {
        centre_sum += centre.sum * std::exp(run_start_log[r] - centre_scale);
      }
      if (centre.hit_threshold) {
        tail_start[r] = centre.stop;
        tail_start_w[r] = centre.w_stop;
        tail_log_pending[r] = true;
        continue;
      }
      // Walked to its end without meeting the threshold: the whole run lies
      // above it, unless the threshold is too far below the run's start for
      // the walk to tell it from underflow.
      if (!centre.negligible && model.log_prob(run.end) > log_threshold) {
        has_tail[r] = false;
        steps += 1.0;
        continue;
      }
      // The rest of the run is negligible beside its centre, so its tail,
      // summed below for the tail's sake, stays out of the total.
      tail_in_total[r] = false;
    }
    // The observed split's own run: its tail starts at or just before it,
    // and its end, at or below the observed split, is in it.
    const bool obs_on_run =
        (k_a - run.start) * run.dir >= 0 && (run.end - k_a) * run.dir >= 0;
    // Elsewhere the end of a falling run is its smallest split.
    if (!obs_on_run) {
      steps += 1.0;
      if (model.log_prob(run.end) > log_threshold) {
        has_tail[r] = false;
        continue;
      }
    }
    if (obs_on_run) {
      tail_start[r] = tail_start_at_observed(model, run, k_a, log_obs,
                                             log_threshold, &tail_start_log[r],
                                             &steps);
    } else {
      tail_start[r] = first_at_or_below(model, run, run.start,
                                        run_start_log[r], log_threshold,
                                        &steps, sigma);
      tail_start_log[r] = anchor_at(tail_start[r]);
    }
  }

  if (mirror_runs) {
    // The mirror of the observed run's first tail split is the other run's,
    // where it lies on that run past its start. Where the observed run's
    // tail begins at the run's start (the observed split at or next to the
    // peak, every split between tied with it), the mirror may fall on the
    // observed run itself: the other run's first split is searched for.
    const Run& run = runs[other_run];
    const std::int64_t start = n_splits - tail_start[obs_run];
    const bool on_run = has_tail[obs_run] &&
                        tail_start[obs_run] != runs[obs_run].start &&
                        (start - run.start) * run.dir > 0 &&
                        (run.end - start) * run.dir >= 0;
    if (on_run) {
      tail_start[other_run] = start;
      tail_start_log[other_run] = tail_start_log[obs_run];
    } else {
      mirrored[other_run] = false;
      if (run_start_log[other_run] <= log_threshold) {
        tail_start[other_run] = run.start;
        tail_start_log[other_run] = run_start_log[other_run];
      } else if (model.log_prob(run.end) > log_threshold) {
        has_tail[other_run] = false;
        steps += 1.0;
      } else {
        steps += 1.0;
        tail_start[other_run] =
            first_at_or_below(model, run, run.start, run_start_log[other_run],
                              log_threshold, &steps, sigma);
        tail_start_log[other_run] = anchor_at(tail_start[other_run]);
      }
    }
  }

  const double log_centre =
      centre_sum > 0.0 ? centre_scale + std::log(centre_sum) : -INFINITY;
  if (!closed_total) log_total = log_centre;

  // With the closed-form total and a large p, p = 1 - centre / total.
  if (closed_total && centre_first) {
    const double centre_share = std::exp(log_centre - log_total);
    if (1.0 - centre_share >= kCentreMinP) {
      double log_p = std::log1p(-centre_share);
      if (mid_p) {
        form_tail_start_logs();
        double log_tied = -INFINITY;
        for (int r = 0; r < n_runs; ++r) {
          if (!has_tail[r]) continue;
          const Run tail{tail_start[r], runs[r].end, runs[r].dir};
          const double anchor = tail_start_log[r];
          const RunSums ties =
              sum_run(model, tail, tail.start, anchor, tie_floor,
                       -INFINITY);
          steps += ties.steps;
          log_tied = log_add(log_tied, anchor + std::log(ties.sum));
        }
        const double tied_share = std::exp(log_tied - log_total);
        log_p = std::log(std::max(0.0, 1.0 - centre_share - 0.5 * tied_share));
      }
      ran.p_from_centre = true;
      result.log_p = std::min(0.0, log_p);
      result.terms = steps;
      return result;
    }
  }

  form_tail_start_logs();

  // A wide peak's long centre by the formula, where p is large.
  if (plan.centre_formula && n_runs == 2 && has_tail[0] && has_tail[1]) {
    const bool first_low = tail_start[0] < tail_start[1];
    const int low = first_low ? 0 : 1;
    const int high = first_low ? 1 : 0;
    double log_with_ends = 0.0;
    if (em_centre_log_sum(model, tail_start[low], tail_start[high],
                          tail_start_log[low], tail_start_log[high], sigma,
                          &log_with_ends, &steps)) {
      // The stretch holds both tails' first splits: they are not centre.
      const double centre_share =
          std::exp(log_with_ends - log_total) -
          std::exp(tail_start_log[0] - log_total) -
          std::exp(tail_start_log[1] - log_total);
      if (1.0 - centre_share >= kCentreMinP) {
        double log_p = std::log1p(-centre_share);
        if (mid_p) {
          double log_tied = -INFINITY;
          for (int r = 0; r < n_runs; ++r) {
            const Run tail{tail_start[r], runs[r].end, runs[r].dir};
            const RunSums ties = sum_run(model, tail, tail.start,
                                         tail_start_log[r], tie_floor,
                                         -INFINITY);
            steps += ties.steps;
            log_tied = log_add(log_tied, tail_start_log[r] + std::log(ties.sum));
          }
          const double tied_share = std::exp(log_tied - log_total);
          log_p = std::log(
              std::max(0.0, 1.0 - centre_share - 0.5 * tied_share));
        }
        ran.p_from_centre = true;
        ran.centre_by_formula = true;
        result.log_p = std::min(0.0, log_p);
        result.terms = steps;
        return result;
      }
    }
  }

  // The tails, each from its own first split with its own anchor.
  double log_tail = -INFINITY;
  double log_tied = -INFINITY;
  // The observed run first, so that a mirrored tail can take its sums.
  int order[kMaxRuns];
  for (int r = 0; r < n_runs; ++r) order[r] = r;
  if (obs_run > 0) std::swap(order[0], order[obs_run]);
  double obs_log_sum = NAN;
  double obs_tied = 0.0;
  for (int i = 0; i < n_runs; ++i) {
    const int r = order[i];
    if (!has_tail[r]) continue;
    const Run tail{tail_start[r], runs[r].end, runs[r].dir};
    const double anchor = tail_start_log[r];
    double log_sum;
    double tied = 0.0;
    if (mirrored[r] && !std::isnan(obs_log_sum)) {
      ++ran.tails_mirrored;
      log_sum = obs_log_sum;
      tied = obs_tied;
    } else if (wide_tails && em_tail_log_sum(model, tail, tail.start, anchor,
                                             sigma, &log_sum, &steps)) {
      ++ran.tails_by_formula;
      if (mid_p) {
        // The ties are the tail's first few splits.
        const RunSums ties = sum_run(model, tail, tail.start, anchor,
                                       tie_floor, -INFINITY);
        steps += ties.steps;
        tied = ties.sum;
      }
    } else {
      ++ran.tails_by_sum;
      const RunSums sums =
          sum_run(model, tail, tail.start, anchor, -INFINITY,
                  mid_p ? tie_floor : INFINITY);
      steps += sums.steps;
      log_sum = anchor + std::log(sums.sum);
      tied = sums.tied;
    }
    if (r == obs_run) {
      obs_log_sum = log_sum;
      obs_tied = tied;
    }
    log_tail = log_add(log_tail, log_sum);
    if (tied > 0.0) log_tied = log_add(log_tied, anchor + std::log(tied));
    if (tail_in_total[r]) log_total = log_add(log_total, log_sum);
  }
  double log_p = log_tail - log_total;
  if (mid_p && log_tied > -INFINITY) {
    // tail - tied / 2, in log space: tied is part of tail.
    log_p += std::log1p(-0.5 * std::exp(log_tied - log_tail));
  }
  result.log_p = std::min(0.0, log_p);
  result.terms = steps;
  return result;
}

}  // namespace engine
}  // namespace zarvo
