// Summing a run: a fast path of blocks of independent ratios above the
// threshold, one split at a time near it, and the stopping bound.

#include "run_sum.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "smooth_rest.h"
#include "tolerances.h"

namespace zarvo {
namespace engine {
namespace {

// Steps between anchors, for a sum whose anchor has this log density: more
// where the log density is large, since its own rounding grows with it.
std::int64_t reanchor_steps(double anchor) {
  const double by_size = std::fabs(anchor) / 4.0;
  if (!(by_size > kReanchorSteps)) return kReanchorSteps;
  if (by_size > 1e15) return std::int64_t{1} << 50;
  return static_cast<std::int64_t>(by_size) & ~std::int64_t{63};
}

}  // namespace

bool rest_is_negligible(const SplitModel& model, const Run& run,
                        std::int64_t k, double w, double sum) {
  const double limit = kNegligible * sum;
  const double kd = static_cast<double>(k);
  const double end_d = static_cast<double>(run.end);
  const double count = (end_d - kd) * run.dir + 1.0;
  if (w * count <= limit) return true;
  if (k == run.end) return false;
  // Each factor of the ratio is monotone in k: its bound over the steps
  // left is the larger of its values at the first and the last of them.
  double rho;
  if (run.dir > 0) {
    const double last = end_d - 1.0;
    rho = model.up_scale() *
          std::max(model.factor_a(kd), model.factor_a(last)) *
          std::max(model.factor_b(kd), model.factor_b(last));
  } else {
    rho = model.down_scale() /
          (std::min(model.factor_a(kd - 1.0), model.factor_a(end_d)) *
           std::min(model.factor_b(kd - 1.0), model.factor_b(end_d)));
  }
  rho *= 1.0 + 1e-12;  // the rounding of the bound itself
  return rho < 1.0 && w / (1.0 - rho) <= limit;
}

RunSums sum_run(const SplitModel& model, const Run& run, std::int64_t from,
                double anchor, double log_threshold, double tie_floor,
                bool may_stop_early) {
  RunSums out;
  // Most sums have no threshold or no tie band (an infinite bound): their
  // scaled bound is 0 or infinite without an exp, which a short sum would
  // otherwise spend as much on as on its splits.
  const auto scaled = [anchor](double log_bound) {
    if (log_bound == -INFINITY) return 0.0;
    if (log_bound == INFINITY) return static_cast<double>(INFINITY);
    return std::exp(log_bound - anchor);
  };
  const double w_threshold = scaled(log_threshold);
  const double w_tie = scaled(tie_floor);
  // A threshold below the doubles' range beside the anchor cannot be told
  // from splits that merely underflow: the sum then ends by the bound.
  const bool has_threshold = w_threshold > 0.0;
  const int dir = run.dir;
  std::int64_t k = from;
  double w = 1.0;  // P(k) / exp(anchor), not yet summed
  std::int64_t since_anchor = 0;
  const std::int64_t reanchor_every =
      reanchor_steps(model.anchor_scale(anchor));
  std::int64_t until_poll = kPollEvery;
  std::int64_t walked = 0;
  std::int64_t next_smooth_try = kSmoothFirstTry;
  for (;;) {
    // A long run polls for a cancel every million splits or so.
    until_poll -= kBlock;
    if (until_poll <= 0) {
      model.poll_cancel();
      until_poll = kPollEvery;
    }
    // The fast path: a whole block of splits above the threshold.
    const std::int64_t after = (run.end - k) * dir;
    if (after >= kBlock && since_anchor + kBlock <= reanchor_every) {
      const double kd = static_cast<double>(k);
      double ratio[kBlock];
      for (int i = 0; i < kBlock; ++i) {
        ratio[i] = model.step_ratio(kd + i * dir, dir);
      }
      double value[kBlock];
      value[0] = w;
      for (int i = 1; i < kBlock; ++i) value[i] = value[i - 1] * ratio[i - 1];
      if (!(has_threshold && value[kBlock - 1] <= w_threshold)) {
        double even = 0.0;
        double odd = 0.0;
        for (int i = 0; i < kBlock; i += 2) {
          even += value[i];
          odd += value[i + 1];
        }
        out.sum += even + odd;
        // P falls along the run: no split of the block ties if the first
        // does not.
        if (value[0] >= w_tie) {
          for (int i = 0; i < kBlock; ++i) {
            if (value[i] >= w_tie) out.tied += value[i];
          }
        }
        w = value[kBlock - 1] * ratio[kBlock - 1];
        k += kBlock * dir;
        since_anchor += kBlock;
        out.steps += kBlock;
        if (since_anchor >= reanchor_every) {
          w = std::exp(model.log_prob(k) - anchor);
          since_anchor = 0;
          out.steps += 1.0;
        }
        // The bound costs a few divisions: test it every few blocks, and at
        // once where P nears the subnormal doubles beside the run's start.
        if (may_stop_early &&
            ((since_anchor & (kBoundEvery - 1)) == 0 || w < kTinyShare) &&
            rest_is_negligible(model, run, k, w, out.sum)) {
          out.negligible = true;
          break;
        }
        // A long sum: the rest of the run from the smooth formula where it
        // applies (smooth_rest.h).
        walked += kBlock;
        if (may_stop_early && walked >= next_smooth_try && w < w_tie &&
            w > 0.0) {
          next_smooth_try *= 2;
          const SmoothStep smooth = try_smooth_rest(
              model, run, k, w,
              has_threshold ? std::log(w_threshold / w) : -INFINITY,
              &out.steps);
          if (smooth.outcome != SmoothOutcome::declined) {
            out.sum += smooth.added;
            k = smooth.next;
            w = smooth.w_next;
            if (smooth.outcome != SmoothOutcome::clipped) {
              out.hit_threshold = smooth.outcome == SmoothOutcome::to_threshold;
              out.negligible = smooth.outcome == SmoothOutcome::negligible;
              out.stop = k;
              out.w_stop = w;
              return out;
            }
            since_anchor = 0;  // w is exact there: the last splits step on
          }
        }
        continue;
      }
      // The threshold falls inside the block: step through it one split at
      // a time as below, with the block's ratios, which are the very
      // products the split-by-split steps would form (a centre meets its
      // threshold in its last block, whose ratios would otherwise be formed
      // twice).
      for (int i = 0; i < kBlock; ++i) {
        if (value[i] <= w_threshold) {
          out.hit_threshold = true;
          out.stop = k + i * dir;
          out.w_stop = value[i];
          return out;
        }
        out.sum += value[i];
        if (value[i] >= w_tie) out.tied += value[i];
        const double next =
            i + 1 < kBlock ? value[i + 1] : value[i] * ratio[i];
        out.steps += 1.0;
        if (next < kTinyShare && may_stop_early &&
            rest_is_negligible(model, run, k + (i + 1) * dir, next,
                               out.sum)) {
          out.negligible = true;
          out.stop = k + (i + 1) * dir;
          out.w_stop = next;
          return out;
        }
      }
      // Not reached: the block's last split is at or below the threshold.
    }
    // One split at a time, near the threshold and at the end of the run.
    for (int i = 0; i < kBlock; ++i) {
      if (has_threshold && w <= w_threshold) {
        out.hit_threshold = true;
        out.stop = k;
        out.w_stop = w;
        return out;
      }
      out.sum += w;
      if (w >= w_tie) out.tied += w;
      if (k == run.end) {
        out.stop = k + dir;
        return out;
      }
      w *= model.step_ratio(static_cast<double>(k), dir);
      k += dir;
      out.steps += 1.0;
      if (++since_anchor >= reanchor_every) {
        w = std::exp(model.log_prob(k) - anchor);
        since_anchor = 0;
        out.steps += 1.0;
      }
      if (w < kTinyShare && may_stop_early &&
          rest_is_negligible(model, run, k, w, out.sum)) {
        out.negligible = true;
        out.stop = k;
        out.w_stop = w;
        return out;
      }
    }
    if (may_stop_early && rest_is_negligible(model, run, k, w, out.sum)) {
      out.negligible = true;
      break;
    }
  }
  out.stop = k;
  out.w_stop = w;
  return out;
}

// The first split of a run, from `from` on, whose log P is at or below

}  // namespace engine
}  // namespace zarvo
