// Finding a run's first split at or below the tail threshold.

#include "tail_start.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "run_sum.h"

namespace zarvo {
namespace engine {

// Regula falsi (Illinois) on sqrt(log P(from) - log P), which is close to
// linear in the distance where log P is close to quadratic, closes the
// bracket on the exact log density; the last few splits are stepped.
std::int64_t first_at_or_below(const SplitModel& model, const Run& run,
                               std::int64_t from, double log_from,
                               double log_threshold, double* steps,
                               double sigma) {
  const std::int64_t span = (run.end - from) * run.dir;
  auto at = [&](std::int64_t t) { return from + t * run.dir; };
  const double target = std::sqrt(log_from - log_threshold);
  auto distance = [&](std::int64_t t) {
    *steps += 1.0;
    return std::sqrt(std::max(0.0, log_from - model.log_prob(at(t)))) - target;
  };
  std::int64_t t_hi = 0;  // above the threshold
  double g_hi = -target;
  std::int64_t t_lo = span;  // at or below
  double g_lo = NAN;
  // A wide peak: the Gaussian's crossing, sigma sqrt(2 drop), and a point
  // a sixteenth further or nearer, usually bracket the split within a few
  // hundred (the run's far end, where log P is no longer quadratic, would
  // make the first secants poor).
  if (sigma > 0.0 && span > 64) {
    const double guess = sigma * std::sqrt(2.0) * target;
    if (guess > 1.0 && guess < static_cast<double>(span - 1)) {
      const auto t0 = static_cast<std::int64_t>(guess);
      const std::int64_t offset = std::max<std::int64_t>(33, t0 / 16);
      // A probe narrows the bracket from whichever side its sign says.
      const auto narrow = [&](std::int64_t t) {
        const double g = distance(t);
        if (g < 0.0) {
          t_hi = t;
          g_hi = g;
        } else {
          t_lo = t;
          g_lo = g;
        }
        return g;
      };
      // The second probe steps from the guess toward the crossing.
      const std::int64_t t1 =
          narrow(t0) < 0.0 ? std::min(span - 1, t0 + offset)
                           : std::max<std::int64_t>(1, t0 - offset);
      if (t1 != t0) narrow(t1);
    }
  }
  if (std::isnan(g_lo)) g_lo = distance(t_lo);
  int last_side = 0;
  for (int iter = 0; iter < 400 && t_lo - t_hi > 32; ++iter) {
    // Every eighth step bisects, so the bracket at least halves every eight
    // steps whatever the shape: 400 steps close any bracket of 2^31. So does
    // a secant that is not a number strictly inside the bracket.
    const double frac = -g_hi / (g_lo - g_hi);
    std::int64_t t = t_hi + (t_lo - t_hi) / 2;
    if (frac > 0.0 && frac < 1.0 && iter % 8 != 7) {
      t = t_hi + static_cast<std::int64_t>(
                     frac * static_cast<double>(t_lo - t_hi));
    }
    t = std::min(std::max(t, t_hi + 1), t_lo - 1);
    const double g = distance(t);
    if (g < 0.0) {
      t_hi = t;
      g_hi = g;
      if (last_side == -1) g_lo *= 0.5;
      last_side = -1;
    } else {
      t_lo = t;
      g_lo = g;
      if (last_side == 1) g_hi *= 0.5;
      last_side = 1;
    }
  }
  // Step from the last split known above the threshold to the first one at
  // or below it, however steeply P falls in between.
  const Run rest{at(t_hi), at(t_lo), run.dir};
  const double anchor = model.log_prob(rest.start);
  *steps += 1.0;
  if (std::exp(log_threshold - anchor) >= DBL_MIN) {
    const RunSums sweep = sum_run(model, rest, rest.start, anchor,
                                  log_threshold, INFINITY, false);
    *steps += sweep.steps;
    return sweep.hit_threshold ? sweep.stop : rest.end;
  }
  // The threshold is too far below the last split known above it for
  // P / P(start) to hold it as a normal double (P falls by more than some
  // 708 log units over the few splits left, as where a tiny size beside a
  // tiny mean makes every step a factor of 1e30): step log P instead, one
  // log a split over at most a few dozen splits.
  double log_k = anchor;
  for (std::int64_t k = rest.start; k != rest.end; k += run.dir) {
    const double kd = static_cast<double>(k);
    const double ratio = model.step_ratio(kd, run.dir);
    log_k += ratio >= DBL_MIN && ratio <= DBL_MAX
                 ? std::log(ratio)
                 : model.log_step_ratio(kd, run.dir);
    *steps += 1.0;
    if (log_k <= log_threshold) return k + run.dir;
  }
  return rest.end;
}

// Steps back from the observed split while its neighbours tie with it.
std::int64_t tail_start_at_observed(const SplitModel& model, const Run& run,
                                    std::int64_t k_obs, double log_obs,
                                    double log_threshold, double* log_start,
                                    double* steps) {
  const double w_threshold = std::exp(log_threshold - log_obs);
  double w = 1.0;
  double w_start = 1.0;
  std::int64_t k = k_obs;
  while (k != run.start) {
    const double kd = static_cast<double>(k);
    // One step back toward the start, where P grows.
    w *= model.step_ratio(kd, -run.dir);
    *steps += 1.0;
    if (w > w_threshold) break;
    k -= run.dir;
    w_start = w;
  }
  *log_start = log_obs + std::log(w_start);
  return k;
}

}  // namespace engine
}  // namespace zarvo
