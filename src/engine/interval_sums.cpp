// Interval sums of the split probabilities (interval_sums.h).

#include "interval_sums.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "log_add.h"
#include "run_sum.h"
#include "tail_formula.h"
#include "tolerances.h"

namespace zarvo {
namespace engine {

IntervalSums::IntervalSums(std::int64_t k_a, std::int64_t k_sum,
                           const GroupMoments& a, const GroupMoments& b,
                           const std::atomic<bool>* cancel)
    : model_(k_sum, a, b, k_a), k_a_(k_a) {
  for (double& s : run_log_sum_) s = NAN;
  model_.set_cancel(cancel);
  plan_ = plan_feature(&model_, k_a);
  if (!plan_.valid) return;
  steps_ = plan_.steps;
  for (int r = 1; r < plan_.n_runs; ++r) {
    if (plan_.run_start_log[r] > plan_.run_start_log[top_run_]) top_run_ = r;
  }
  closed_total_ = plan_.total != TotalMethod::summed;
  log_total_ = closed_total_ ? plan_.log_total : NAN;
}

double IntervalSums::log_total() {
  if (!std::isnan(log_total_)) return log_total_;
  // No known total: every run summed from its start, each sum kept for
  // the intervals that hold the whole run.
  log_total_ = -INFINITY;
  for (int r = 0; r < plan_.n_runs; ++r) {
    const Run& run = plan_.runs[r];
    const RunSums sums = sum_run(model_, run, run.start,
                                 plan_.run_start_log[r], -INFINITY, INFINITY);
    steps_ += sums.steps;
    run_log_sum_[r] = plan_.run_start_log[r] + std::log(sums.sum);
    log_total_ = log_add(log_total_, run_log_sum_[r]);
  }
  return log_total_;
}

double IntervalSums::anchor_at(std::int64_t k) {
  steps_ += 1.0 + model_.log_prob_steps(k);
  return model_.log_prob(k);
}

double IntervalSums::piece_log_sum(int r, std::int64_t from, std::int64_t to) {
  const Run& run = plan_.runs[r];
  if (from == run.start && to == run.end && !std::isnan(run_log_sum_[r])) {
    return run_log_sum_[r];
  }
  const double anchor =
      from == run.start ? plan_.run_start_log[r] : anchor_at(from);
  const Run piece{from, to, run.dir};
  // A piece that runs to the run's end is a tail: on a wide peak the tail
  // formula gives it from a few grid points (or declines, and it is
  // summed split by split).
  if (plan_.tail_formula && to == run.end) {
    double log_sum;
    if (em_tail_log_sum(model_, piece, from, anchor, plan_.sigma, &log_sum,
                        &steps_)) {
      return log_sum;
    }
  }
  // P falls along the piece, so the run sum's bound on the rest holds on it.
  const RunSums sums =
      sum_run(model_, piece, from, anchor, -INFINITY, INFINITY);
  steps_ += sums.steps;
  return anchor + std::log(sums.sum);
}

double IntervalSums::direct_log_sum(std::int64_t lo, std::int64_t hi) {
  lo = std::max<std::int64_t>(lo, 0);
  hi = std::min(hi, model_.n());
  double log_sum = -INFINITY;
  if (lo > hi) return log_sum;
  for (int r = 0; r < plan_.n_runs; ++r) {
    const Run& run = plan_.runs[r];
    const std::int64_t run_lo = std::min(run.start, run.end);
    const std::int64_t run_hi = std::max(run.start, run.end);
    const std::int64_t cut_lo = std::max(lo, run_lo);
    const std::int64_t cut_hi = std::min(hi, run_hi);
    if (cut_lo > cut_hi) continue;
    // The piece is summed from its end nearer the run's start, its largest.
    const std::int64_t from = run.dir > 0 ? cut_lo : cut_hi;
    const std::int64_t to = run.dir > 0 ? cut_hi : cut_lo;
    log_sum = log_add(log_sum, piece_log_sum(r, from, to));
  }
  return log_sum;
}

double IntervalSums::log_sum(std::int64_t lo, std::int64_t hi) {
  const std::int64_t n = model_.n();
  lo = std::max<std::int64_t>(lo, 0);
  hi = std::min(hi, n);
  if (lo > hi) return -INFINITY;
  if (lo == 0 && hi == n) return log_total();
  // An interval from either end that holds the largest split: its
  // complement, from the other end, holds only tails.
  const std::int64_t top = top_split();
  if (closed_total_ && lo <= top && top <= hi && (lo == 0 || hi == n)) {
    const double complement =
        lo == 0 ? direct_log_sum(hi + 1, n) : direct_log_sum(0, lo - 1);
    const double share = std::exp(complement - log_total_);
    if (share <= kMaxComplementShare) return log_total_ + std::log1p(-share);
  }
  return direct_log_sum(lo, hi);
}

double IntervalSums::log_sum_beside(double log_part, double log_shared) {
  // (total - part + shared) / total, from the shares.
  if (!closed_total_) return NAN;
  const double part = std::exp(log_part - log_total_);
  if (!(part <= kMaxComplementShare)) return NAN;
  const double shared = std::exp(log_shared - log_total_);
  return log_total_ + std::log1p(shared - part);
}

}  // namespace engine
}  // namespace zarvo
