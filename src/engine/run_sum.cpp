// Summing a run: a fast path of blocks of independent ratios above the
// threshold, one split at a time near it, and the stopping bound.

#include "run_sum.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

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
  const double w_threshold = std::exp(log_threshold - anchor);
  const double w_tie = std::exp(tie_floor - anchor);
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
        continue;
      }
      // The threshold falls inside the block: step through it one by one.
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
