// The exact engine's sums.
//
// P(k), the probability that k of the total go to group A, is handled as a
// set of monotone runs. The ratio P(k + 1) / P(k) is a ratio of two
// quadratics in k, so P rises and falls at most three times over 0 ... n:
// whatever the sizes, the splits fall into at most three monotone stretches
// (one when both sizes are >= 1, where P is log-concave). Each stretch is
// walked from its largest split outward with the ratio recurrence (one
// division a split, no density call), re-anchored on the exact log density
// every kReanchorSteps splits so that rounding cannot drift, and stopped
// where a written bound shows that the rest of the run is negligible:
//
//   - a run is monotone, so the splits after position k add at most
//     P(k) * (splits left);
//   - where the step ratio is bounded by rho < 1 over the rest of the run,
//     they add at most P(k) * rho / (1 - rho). Each factor of the ratio is
//     monotone in k, so its bound over the rest of the run is the larger of
//     its values at the two ends.
//
// A run is stopped once that bound is below kNegligible times what the run
// has summed, so the sums carry a relative error of at most a few times
// kNegligible from the cut, far below the rounding of the recurrence.
//
// The splits at or below the observed probability (the tail) are the outer
// end of each run. Every run's tail is summed from its own first split, with
// its own anchor, so a tail far below the largest split neither underflows
// nor is lost beside the bulk: log p stays finite where p is below 1e-308.
//
// The total is summed the same way unless it is known otherwise: where both
// groups share theta, the sum of two negative binomial counts with one prob
// is negative binomial with the sizes added, a closed form; where the split
// distribution is a single wide peak away from the ends, a coarse grid of
// exact values gives it (grid_log_total). Then only the shorter of the two
// parts is summed: the tails, or, when the observed split lies near the mode
// and p is large, the centre, with p = 1 - centre / total.
//
// Accuracy: the recurrence and the anchors agree to some 1e-13 relative,
// except where every split is astronomically improbable under the means
// (small means, a huge total): the exact log densities are then large
// numbers, and their rounding, about 1e-16 of their size, bounds how well
// any two splits compare, here as in any sum of exact log densities.

#include "exact_sums.h"

#include <algorithm>
#include <utility>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <Rmath.h>

#include "log_density.h"

namespace zarvo {
namespace engine {
namespace {

// What a run may leave out, relative to what it has summed.
constexpr double kNegligible = 1e-16;

// Recurrence steps between two exact anchors. A step rounds at most a few
// ulps, so 1024 of them drift by well under 1e-12. An exact log density is
// itself only as good as about 1e-16 of its size, so where it is large (the
// splits are all far out in both groups' tails) anchors come more rarely:
// one never costs more accuracy than the steps it corrects.
constexpr std::int64_t kReanchorSteps = 1024;

std::int64_t reanchor_steps(double anchor) {
  const double by_size = std::fabs(anchor) / 4.0;
  if (!(by_size > kReanchorSteps)) return kReanchorSteps;
  if (by_size > 1e15) return std::int64_t{1} << 50;
  return static_cast<std::int64_t>(by_size) & ~std::int64_t{63};
}

// Where the largest split's exact log density exceeds this in size, its
// rounding would show in p beside the recurrence's: the total is then summed
// with the tails, not taken from a closed form, and the anchors within
// kMaxSteppedSplits of the observed split are stepped to from it.
constexpr double kFarLogScale = 1e3;
constexpr std::int64_t kMaxSteppedSplits = 10000000;

// With the centre summed, p = 1 - centre / total carries the relative error
// of centre / total (some 1e-14, from the anchors and the recurrence's
// drift between them) times 1 / p; above this p that stays a factor 100 at
// most, far below 1e-10.
constexpr double kCentreMinP = 0.01;

// The centre is tried first when the tail threshold lies within this many
// log units of the largest split (z = 2.6 for a Gaussian peak): p is then
// likely above kCentreMinP, and the centre shorter than the tails.
constexpr double kCentreMaxDrop = 3.3;

// Near-equal theta (as rounding of the same formula gives) still has the
// closed-form total, corrected to second order in the tilt delta, where
// |delta| * n stays below this: the third-order rest is below 1e-16.
constexpr double kMaxTilt = 1e-5;

// log(exp(x) + exp(y)) without overflow; -Inf is the empty sum.
double log_add(double x, double y) {
  if (x == -INFINITY) return y;
  if (y == -INFINITY) return x;
  const double hi = std::max(x, y);
  return hi + std::log1p(std::exp(-std::fabs(x - y)));
}

// The split probabilities of one total: exact log values for anchors, and
// the ratio of neighbours for the recurrence. The ratio
//   P(k + 1) / P(k) = (mu_a + k theta_a) / ((1 + theta_a) (k + 1))
//                   * (1 + theta_b) (n - k) / (mu_b + (n - k - 1) theta_b)
// stays finite at theta = 0 (Poisson) and needs no prob. Each group's
// (mu, theta) is scaled to at most 1, so the products cannot overflow.
class SplitModel {
 public:
  // Log values are handed out relative to log P(reference): where every
  // split is far out in the groups' tails, log P is a large number whose
  // ulp alone (2e-9 at 1e7) would blur sums kept on the absolute scale.
  SplitModel(std::int64_t n, const GroupMoments& a, const GroupMoments& b,
             std::int64_t reference)
      : n_(n), nd_(static_cast<double>(n)), a_(a), b_(b) {
    // With m = mu / (1 + theta) and q = theta / (1 + theta) < 1, the ratio
    // is (m_a + k q_a) (n - k) / ((k + 1) (m_b + (n - k - 1) q_b)). A group
    // whose m exceeds 1 is scaled to at most 1 (so the products cannot
    // overflow), and the scales' ratio is kept apart: both scales lie in
    // [1, DBL_MAX], so their ratio is a finite positive double.
    const double m_a = a.mu / (1.0 + a.theta);
    const double q_a = a.theta / (1.0 + a.theta);
    const double m_b = b.mu / (1.0 + b.theta);
    const double q_b = b.theta / (1.0 + b.theta);
    const double scale_a = std::max(1.0, m_a);
    const double scale_b = std::max(1.0, m_b);
    ma_ = m_a / scale_a;
    ta_ = q_a / scale_a;
    mb_ = m_b / scale_b;
    tb_ = q_b / scale_b;
    up_scale_ = scale_a / scale_b;
    down_scale_ = 1.0 / up_scale_;
    reference_k_ = reference;
    reference_ = absolute_log_prob(reference);
    far_out_ = false;
  }

  // Whether the splits are all far out in the groups' tails: where even the
  // largest split's exact log density is a large number.
  void judge_far_out(double largest_absolute_log) {
    far_out_ = std::fabs(largest_absolute_log) > kFarLogScale;
  }

  std::int64_t n() const { return n_; }

  // log P(reference) itself, and log P(k) - log P(reference). Where every
  // split is far out in the groups' tails, the exact log densities are
  // large numbers (up to 1e38 and more for huge means beside a small
  // total) whose difference is only as good as their rounding; there, within
  // kMaxSteppedSplits of the reference, the difference is stepped to with
  // the recurrence instead.
  double reference() const { return reference_; }
  bool far_out() const { return far_out_; }
  double absolute_log_prob(std::int64_t k) const {
    return log_density(a_, static_cast<double>(k)) +
           log_density(b_, static_cast<double>(n_ - k));
  }
  double log_prob(std::int64_t k) const {
    if (far_out_ && std::llabs(k - reference_k_) <= kMaxSteppedSplits) {
      return stepped_log_ratio(reference_k_, k);
    }
    return absolute_log_prob(k) - reference_;
  }

  // P(k + dir) / P(k), and its log where the ratio itself may overflow or
  // underflow a double.
  double step_ratio(double kd, int dir) const {
    if (dir > 0) return up_scale_ * numerator(kd) / denominator(kd);
    return down_scale_ * denominator(kd - 1.0) / numerator(kd - 1.0);
  }
  double log_step_ratio(double kd, int dir) const {
    const double k = dir > 0 ? kd : kd - 1.0;
    const double log_up =
        std::log(up_scale_) + std::log(numerator(k)) - std::log(denominator(k));
    return dir > 0 ? log_up : -log_up;
  }

  // log P(to) - log P(from) from the recurrence alone: no exact density, so
  // no large number whose rounding would show. The running product is
  // folded into the log sum before it can overflow or underflow.
  double stepped_log_ratio(std::int64_t from, std::int64_t to) const {
    const int dir = to > from ? 1 : -1;
    double log_sum = 0.0;
    double product = 1.0;
    for (std::int64_t k = from; k != to; k += dir) {
      const double kd = static_cast<double>(k);
      const double ratio = step_ratio(kd, dir);
      if (!(ratio > 1e-200 && ratio < 1e200)) {
        log_sum += log_step_ratio(kd, dir);
        continue;
      }
      product *= ratio;
      if (!(product > 1e-100 && product < 1e100)) {
        log_sum += std::log(product);
        product = 1.0;
      }
    }
    return log_sum + std::log(product);
  }

  // The two factors of P(k + 1) / P(k) without the constant, k in [0, n).
  double factor_a(double k) const { return (ma_ + k * ta_) / (k + 1.0); }
  double factor_b(double k) const {
    return (nd_ - k) / (mb_ + (nd_ - k - 1.0) * tb_);
  }
  double numerator(double k) const { return (ma_ + k * ta_) * (nd_ - k); }
  double denominator(double k) const {
    return (k + 1.0) * (mb_ + (nd_ - k - 1.0) * tb_);
  }

  double up_scale() const { return up_scale_; }
  double down_scale() const { return down_scale_; }
  const GroupMoments& group_a() const { return a_; }
  const GroupMoments& group_b() const { return b_; }

  // P(k + 1) > P(k), for k in [0, n).
  bool rises(std::int64_t k) const {
    const double kd = static_cast<double>(k);
    return up_scale_ * numerator(kd) > denominator(kd);
  }

  // The coefficients of up_scale * numerator(k) - denominator(k) = c2 k^2 +
  // c1 k + c0, whose sign is that of P(k + 1) - P(k).
  void rise_quadratic(double* c2, double* c1, double* c0) const {
    const double s = up_scale_;
    *c2 = tb_ - s * ta_;
    *c1 = s * (ta_ * nd_ - ma_) - (mb_ + (nd_ - 2.0) * tb_);
    *c0 = s * ma_ * nd_ - (mb_ + (nd_ - 1.0) * tb_);
  }

 private:
  std::int64_t n_;
  double nd_;
  GroupMoments a_;
  GroupMoments b_;
  double ma_, ta_, mb_, tb_;
  double up_scale_, down_scale_;
  std::int64_t reference_k_;
  double reference_;
  bool far_out_;

};

// A run of splits over which P falls: start, start + dir, ..., end.
struct Run {
  std::int64_t start;
  std::int64_t end;
  int dir;  // +1 or -1
};

// The runs, from the sign changes of P(k + 1) - P(k). On each side of the
// quadratic's vertex the sign changes at most once, found by bisection on
// the exact comparison. Neighbouring runs share no split.
int monotone_runs(const SplitModel& model, Run runs[4]) {
  const std::int64_t n = model.n();
  if (n == 0) {
    runs[0] = Run{0, 0, 1};
    return 1;
  }
  // Points where rises() changes, within (0, n): rises(c - 1) != rises(c).
  std::int64_t changes[2];
  int n_changes = 0;
  double c2, c1, c0;
  model.rise_quadratic(&c2, &c1, &c0);
  std::int64_t cuts[3] = {0, n - 1, n - 1};
  int n_segments = 1;
  if (c2 != 0.0) {
    const double vertex = -c1 / (2.0 * c2);
    if (vertex > 0.0 && vertex < static_cast<double>(n - 1)) {
      cuts[1] = static_cast<std::int64_t>(vertex);
      n_segments = 2;
    }
  }
  // Segments [cuts[0], cuts[1]] and [cuts[1] + 1, n - 1] (or just one).
  for (int s = 0; s < n_segments; ++s) {
    std::int64_t lo = s == 0 ? 0 : cuts[1] + 1;
    std::int64_t hi = n_segments == 1 ? n - 1 : (s == 0 ? cuts[1] : n - 1);
    if (lo > hi) continue;
    const bool at_lo = model.rises(lo);
    // A change at the seam between the two segments.
    if (s == 1 && n_changes < 2 && model.rises(lo - 1) != at_lo) {
      changes[n_changes++] = lo;
    }
    if (model.rises(hi) == at_lo) continue;
    // rises(lo) == at_lo != rises(hi): the first k with rises(k) != at_lo.
    while (hi - lo > 1) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (model.rises(mid) == at_lo) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    if (n_changes < 2) changes[n_changes++] = hi;
  }
  if (n_changes == 2 && changes[1] < changes[0]) std::swap(changes[0], changes[1]);

  // Stretches of constant direction over the splits 0 ... n: a stretch of
  // rises() over k in [s, e] covers the splits s ... e + 1.
  int n_runs = 0;
  std::int64_t first_free = 0;  // splits below this belong to earlier runs
  std::int64_t seg_start = 0;
  for (int c = 0; c <= n_changes; ++c) {
    const std::int64_t seg_end = c < n_changes ? changes[c] - 1 : n - 1;
    const bool rising = model.rises(seg_start);
    const std::int64_t lo = first_free;
    const std::int64_t hi = seg_end + 1;
    if (lo <= hi) {
      runs[n_runs++] = rising ? Run{hi, lo, -1} : Run{lo, hi, 1};
      first_free = hi + 1;
    }
    seg_start = seg_end + 1;
  }
  return n_runs;
}

// What one walk along a run found.
struct WalkSums {
  double sum = 0.0;   // relative to exp(anchor)
  double tied = 0.0;  // the part of sum within the tie band
  std::int64_t stop = 0;  // first split not summed (past the end if all were)
  double w_stop = 0.0;    // P(stop) / exp(anchor), where stop is on the run
  bool hit_threshold = false;  // stopped at a split at or below the threshold
  bool negligible = false;     // stopped because the rest is negligible
  double steps = 0.0;
};

// Splits stepped at once on the fast path: their ratios are independent of
// one another (so they pipeline, and vectorise), and the checks run once a
// block. It divides kBoundEvery, which divides kReanchorSteps.
constexpr int kBlock = 16;

// Steps between two tests of the stopping bound on the fast path.
constexpr std::int64_t kBoundEvery = 64;

// A share of the run's start below which a walk tests its bound at every
// step: further down the recurrence would reach the subnormal doubles, whose
// few digits would blur what the walk compares and hands on.
constexpr double kTinyShare = 1e-250;

// Whether everything from split k on (P(k) = w, not yet summed) is
// negligible beside `sum`: at most w per split, or, where the step ratio is
// bounded by rho < 1 over the rest of the run, at most w / (1 - rho).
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

// Walks a run from `from` (which must lie on it) toward its end, summing
// P / exp(anchor) with anchor = log P(from). With a finite log threshold it
// stops at the first split whose log P is at or below it, without summing
// that split. Splits whose log P is at least tie_floor count as tied too.
// Unless may_stop_early is false, it also stops where the rest of the run is
// negligible beside what it has summed.
WalkSums walk_run(const SplitModel& model, const Run& run, std::int64_t from,
                  double anchor, double log_threshold, double tie_floor,
                  bool may_stop_early = true) {
  WalkSums out;
  const double w_threshold = std::exp(log_threshold - anchor);
  const double w_tie = std::exp(tie_floor - anchor);
  // A threshold below the doubles' range beside the anchor cannot be told
  // from splits that merely underflow: the walk then ends by the bound.
  const bool has_threshold = w_threshold > 0.0;
  const int dir = run.dir;
  std::int64_t k = from;
  double w = 1.0;  // P(k) / exp(anchor), not yet summed
  std::int64_t since_anchor = 0;
  const std::int64_t reanchor_every =
      reanchor_steps(model.reference() + anchor);
  for (;;) {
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
// log_threshold, given that the run's end is one and `from` is not.
// Regula falsi (Illinois) on sqrt(log P(from) - log P), which is close to
// linear in the distance where log P is close to quadratic, closes the
// bracket on the exact log density; the last few splits are stepped.
std::int64_t first_at_or_below(const SplitModel& model, const Run& run,
                               std::int64_t from, double log_from,
                               double log_threshold, double* steps) {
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
  double g_lo = distance(span);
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
  const WalkSums walk = walk_run(model, rest, rest.start, anchor,
                                 log_threshold, INFINITY, false);
  *steps += walk.steps;
  return walk.hit_threshold ? walk.stop : rest.end;
}

// The observed split's run falls away from its start, so its tail begins at
// the observed split or, where neighbours towards the start tie with it, a
// few splits before: the first split of the run at or below the threshold.
// *log_start receives its log P, stepped from the observed split's.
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

// Closed-form log total where both groups share theta (up to a tilt small
// enough for a second-order correction); false where they do not.
bool closed_form_log_total(std::int64_t n, const GroupMoments& a,
                           const GroupMoments& b, double* log_total) {
  const double nd = static_cast<double>(n);
  if (a.theta == 0.0 || b.theta == 0.0) {
    if (a.theta != b.theta) return false;
    *log_total = log_poisson(nd, a.mu + b.mu);
    return true;
  }
  // P(k) = P_shared(k) * exp(delta k) * const, where P_shared uses b's theta
  // for both groups: delta = log(q_a / q_b), q = theta / (1 + theta), and
  // the constant is (1 - q_a)^size_a / (1 - q_b)^size_a. Near-equal thetas
  // give both from their difference; far apart ones from log q =
  // -log1p(1 / theta), which keeps its digits where both thetas are huge
  // and q rounds to 1.
  const double diff = a.theta - b.theta;
  const bool near_equal = std::fabs(diff) < 0.5 * std::min(a.theta, b.theta);
  const double delta =
      near_equal
          ? std::log1p(diff / b.theta) - std::log1p(diff / (1.0 + b.theta))
          : std::log1p(1.0 / b.theta) - std::log1p(1.0 / a.theta);
  if (!(std::fabs(delta) * nd <= kMaxTilt)) return false;
  const double size_sum = a.size + b.size;
  double log_shared = log_nbinom(nd, size_sum, size_sum * b.theta);
  double correction =
      near_equal ? -a.size * std::log1p(diff / (1.0 + b.theta))
                 : a.size * (std::log1p(b.theta) - std::log1p(a.theta));
  if (delta != 0.0) {
    // log E[exp(delta k)] for the shared-theta split, a beta-binomial
    // (n, size_a, size_b): its first two cumulants.
    const double s = size_sum;
    const double mean = nd * a.size / s;
    const double var =
        nd * (a.size / s) * (b.size / s) * ((s + nd) / (s + 1.0));
    correction += delta * mean + 0.5 * delta * delta *
                                     (std::isfinite(var) ? var : 0.0);
  }
  *log_total = log_shared + correction;
  return std::isfinite(*log_total);
}

// The total of a wide single-peaked split distribution, from its values at
// every h-th split. By Poisson summation, the sum over the integers and h
// times the sum over a grid of step h both equal the integral of the smooth
// interpolant, up to its Fourier transform at 2 pi and at 2 pi m / h. For a
// Gaussian-like peak of width sigma that decays as exp(-2 pi^2 sigma^2 /
// h^2), about exp(-178) for h = sigma / 3; where the peak is skewed or near
// an end of the range, the transform decays more slowly, as exp(-c / h).
// The interpolant is cut off (smoothly, in the argument) where P is below
// kGridFloor times its peak, inside 0 ... n, so the ends of the range never
// enter. The grid is checked against itself: its even and its odd points are
// two grids of step 2h, whose errors cancel in their mean, the full grid.
// Under either decay the full grid's error is at most the square of the
// half grids' (the exponent doubles, or grows fourfold), so a disagreement
// of at most kGridAgreement leaves the total accurate to about 1e-16.
// Otherwise the total is summed split by split.
constexpr double kGridMinSigma = 150.0;
constexpr double kGridFloor = 1e-18;
constexpr double kGridAgreement = 1e-8;

// The width of a peak inside the range, from the curvature of log P there;
// 0 where it has none.
double peak_width(const SplitModel& model, std::int64_t peak) {
  if (peak < 1 || peak >= model.n()) return 0.0;
  const double pd = static_cast<double>(peak);
  const double curvature = std::log(model.step_ratio(pd - 1.0, 1)) -
                           std::log(model.step_ratio(pd, 1));
  return curvature > 0.0 ? 1.0 / std::sqrt(curvature) : 0.0;
}

bool grid_log_total(const SplitModel& model, std::int64_t peak,
                    double log_peak, double sigma, double* log_total,
                    double* steps) {
  const std::int64_t n = model.n();
  if (!(sigma >= kGridMinSigma)) return false;
  const std::int64_t h = static_cast<std::int64_t>(sigma / 3.0);
  const double log_floor = std::log(kGridFloor);
  double even = 1.0;  // the grid of step 2h through the peak, relative to it
  double odd = 0.0;   // the grid of step 2h between those points
  for (int dir = -1; dir <= 1; dir += 2) {
    for (std::int64_t j = 1;; ++j) {
      const std::int64_t x = peak + dir * j * h;
      if (x < 0 || x > n) return false;  // the peak is too close to an end
      const double rel = model.log_prob(x) - log_peak;
      *steps += 1.0;
      if (!(rel <= 0.0) && j == 1) return false;  // not the peak after all
      const double w = std::exp(rel);
      if (j % 2 == 0) {
        even += w;
      } else {
        odd += w;
      }
      if (rel < log_floor) break;
    }
  }
  const double hd = static_cast<double>(h);
  const double fine = hd * (even + odd);
  if (!(std::fabs(even - odd) <= kGridAgreement * (even + odd))) return false;
  *log_total = log_peak + std::log(fine);
  return true;
}

// A tail of a wide peak by the Euler-Maclaurin formula, from every h-th
// split and the derivatives of log P at the tail's first split b. With
// f(t) = P(b + dir t) / P(b) and its interpolant through the log-gamma
// functions, the formula for the sum over the integers and the same formula
// for step h give, for t = 0, 1, ... and t = 0, h, 2h, ...,
//   sum f(t) = h sum f(jh) + (1 - h) / 2
//              - sum_i B_2i / (2i)! (1 - h^2i) f^(2i-1)(0) + R - R_h,
// where the rests R, R_h are the interpolant's Fourier transform at 2 pi and
// 2 pi / h: about exp(-2 pi^2 sigma^2 / h^2) < 1e-200 for h <= sigma / 5.
// The step is also at most kEmMaxStepRate / |d log f / dt| at t = 0, so the
// i-th correction is about 2 (h |f'| / 2 pi)^2i of the sum. Six are kept;
// the first left out, estimated from how the last two kept shrink, must be
// below kEmLastTerm of the sum, or the tail is summed split by split
// instead, as it is wherever a point with a share above kGridFloor lies
// within 3h of either end of the range (where the interpolant is not smooth
// at the grid's scale).
constexpr double kEmMinSigma = 300.0;
// Half the centre's length up to which the centre is summed even where the
// tails could be had from the formula: about the formula's cost in splits.
constexpr std::int64_t kEmCentreSplits = 3000;
constexpr double kEmMaxStepRate = 0.25;
constexpr double kEmLastTerm = 1e-15;
constexpr int kEmTerms = 6;

// psi(z) - log(z), by its asymptotic series where z is large (the first term
// left out is below 1e-26 there), and 0 at z = infinity.
double digamma_minus_log(double z) {
  if (!std::isfinite(z)) return 0.0;
  if (z >= 1e3) {
    const double iz = 1.0 / z;
    const double iz2 = iz * iz;
    return -0.5 * iz -
           iz2 * (1.0 / 12.0 - iz2 * (1.0 / 120.0 - iz2 * (1.0 / 252.0)));
  }
  return Rf_digamma(z) - std::log(z);
}

// psi^(m)(z), m >= 1, for z >= 100 by its asymptotic series
//   (-1)^(m+1) [(m-1)! / z^m + m! / (2 z^(m+1))
//               + sum_k B_2k (2k+m-1)! / ((2k)! z^(2k+m))],
// whose first term left out (k = 5) is below 1e-20 of the sum for m <= 11;
// below 100, R's own.
double polygamma(int m, double z) {
  if (z < 100.0) return Rf_psigamma(z, static_cast<double>(m));
  constexpr double kBernoulli[4] = {1.0 / 6.0, -1.0 / 30.0, 1.0 / 42.0,
                                    -1.0 / 30.0};
  const double iz = 1.0 / z;
  double factorial_m1 = 1.0;  // (m - 1)!
  for (int i = 2; i < m; ++i) factorial_m1 *= i;
  double power = std::pow(iz, m);  // z^-m
  double sum = factorial_m1 * power + 0.5 * factorial_m1 * m * power * iz;
  // (2k+m-1)! / (2k)!, built up from (m-1)! / 0! as k grows.
  double rising = factorial_m1;
  double inv_even_factorial = 1.0;
  for (int k = 1; k <= 4; ++k) {
    rising *= static_cast<double>(2 * k + m - 2) * (2 * k + m - 1);
    inv_even_factorial /= static_cast<double>(2 * k - 1) * (2 * k);
    power *= iz * iz;
    sum += kBernoulli[k - 1] * rising * inv_even_factorial * power;
  }
  return m % 2 == 1 ? sum : -sum;
}

// d^m/dy^m of log(Gamma(y + size) / Gamma(y + 1) q^y), the count-dependent
// part of one group's log density, for m = 1 ... orders; the first from the
// log of the ratio of neighbours, which keeps its digits near the Poisson
// limit, and digamma's asymptotic remainders.
void group_log_derivatives(const GroupMoments& g, double y, int orders,
                           double* d) {
  const bool finite_size = g.theta > 0.0 && std::isfinite(g.size);
  d[0] = std::log((y * g.theta + g.mu) / ((1.0 + g.theta) * (y + 1.0))) +
         (finite_size ? digamma_minus_log(y + g.size) : 0.0) -
         digamma_minus_log(y + 1.0);
  for (int m = 2; m <= orders; ++m) {
    d[m - 1] = (finite_size ? polygamma(m - 1, y + g.size) : 0.0) -
               polygamma(m - 1, y + 1.0);
  }
}

// log of the sum of P over the run's splits from b on, relative to the
// model's reference, with log_b = log P(b); false where the formula does
// not apply (the caller then sums split by split).
bool em_tail_log_sum(const SplitModel& model, const Run& run, std::int64_t b,
                     double log_b, double sigma, double* log_sum,
                     double* steps) {
  constexpr int kOrders = 2 * kEmTerms - 1;
  const std::int64_t n = model.n();
  const double bd = static_cast<double>(b);
  double da[kOrders];
  double db[kOrders];
  group_log_derivatives(model.group_a(), bd, kOrders, da);
  group_log_derivatives(model.group_b(), static_cast<double>(n) - bd, kOrders,
                        db);
  *steps += 1.0;
  // Derivatives of phi(t) = log f(t) = log P(b + dir t) - log P(b) at 0.
  double phi[kOrders];
  for (int m = 1; m <= kOrders; ++m) {
    const double sign_b = (m % 2 == 0) ? 1.0 : -1.0;  // d/dx of n - x
    const double g_m = da[m - 1] + sign_b * db[m - 1];
    phi[m - 1] = (run.dir > 0 || m % 2 == 0) ? g_m : -g_m;
  }
  const double rate = std::fabs(phi[0]);
  const double h_max = std::min(sigma / 5.0, kEmMaxStepRate / rate);
  if (!(h_max >= 8.0)) return false;
  const std::int64_t h = static_cast<std::int64_t>(h_max);
  const double hd = static_cast<double>(h);

  // The grid's points, until they are negligible.
  double grid = 1.0;
  const double log_floor = std::log(kGridFloor);
  for (std::int64_t j = 1;; ++j) {
    const std::int64_t x = b + run.dir * j * h;
    if ((run.end - x) * run.dir < 0) return false;  // the run ends first
    if (x < 3 * h || x > n - 3 * h) return false;   // too near an end
    const double rel = model.log_prob(x) - log_b;
    *steps += 1.0;
    grid += std::exp(rel);
    if (rel < log_floor) break;
  }

  // f's derivatives at 0 from phi's: f^(m) = sum C(m-1, i) phi^(i+1) f^(m-1-i).
  double f_deriv[kOrders + 1];
  f_deriv[0] = 1.0;
  for (int m = 1; m <= kOrders; ++m) {
    double sum = 0.0;
    double binom = 1.0;  // C(m - 1, i)
    for (int i = 0; i < m; ++i) {
      sum += binom * phi[i] * f_deriv[m - 1 - i];
      binom = binom * static_cast<double>(m - 1 - i) / static_cast<double>(i + 1);
    }
    f_deriv[m] = sum;
  }
  // B_2i / (2i)!, i = 1 ... 6.
  constexpr double kBernoulliOverFactorial[kEmTerms] = {
      1.0 / 12.0,         -1.0 / 720.0,      1.0 / 30240.0,
      -1.0 / 1209600.0,   1.0 / 47900160.0,  -691.0 / 1307674368000.0};
  double sum = hd * grid + 0.5 * (1.0 - hd);
  double h_power = 1.0;
  double term = 0.0;
  double before = 0.0;
  for (int i = 1; i <= kEmTerms; ++i) {
    h_power *= hd * hd;
    before = term;
    term = kBernoulliOverFactorial[i - 1] * (1.0 - h_power) *
           f_deriv[2 * i - 1];
    sum -= term;
  }
  // The first term left out, from the shrinking of the last two kept.
  const double next = std::fabs(term) * std::fabs(term / before);
  if (!(sum > 0.0) || !(std::fabs(term) < std::fabs(before)) ||
      !(next <= kEmLastTerm * sum)) {
    return false;
  }
  *log_sum = log_b + std::log(sum);
  return true;
}

}  // namespace

ExactPvalue exact_log_pvalue(std::int64_t k_a, std::int64_t k_sum,
                             const GroupMoments& a, const GroupMoments& b,
                             bool mid_p) {
  ExactPvalue result{0.0, 0.0};
  if (k_sum <= 0) return result;
  SplitModel model(k_sum, a, b, k_a);
  // A guard: with valid moments the scale ratio and the reference's log
  // density are finite; where they are not, no split could be compared,
  // and the caller reports the moments as outside the model.
  if (!(std::isfinite(model.up_scale()) && model.up_scale() > 0.0 &&
        std::isfinite(model.reference()))) {
    result.log_p = NAN;
    return result;
  }

  Run runs[4];
  const int n_runs = monotone_runs(model, runs);

  const double log_obs = 0.0;  // the model's reference
  const double log_tie = std::log1p(kTieTolerance);
  const double log_threshold = log_obs + log_tie;
  const double tie_floor = log_obs - log_tie;
  double steps = 1.0;

  // Where the splits are all far out in the groups' tails, the model steps
  // to its log values from the observed split (SplitModel::log_prob).
  double largest_absolute = -INFINITY;
  for (int r = 0; r < n_runs; ++r) {
    largest_absolute =
        std::max(largest_absolute, model.absolute_log_prob(runs[r].start));
  }
  model.judge_far_out(largest_absolute);
  const bool far_out = model.far_out();
  auto anchor_at = [&](std::int64_t k) {
    steps += 1.0;
    if (far_out) steps += static_cast<double>(std::llabs(k - k_a));
    return model.log_prob(k);
  };

  // Each run's first split, anchored or, next to the previous run's first
  // split, one step from it: neighbouring runs then share their scale.
  double run_start_log[4];
  double log_max = -INFINITY;
  for (int r = 0; r < n_runs; ++r) {
    const std::int64_t start = runs[r].start;
    if (r > 0 && std::llabs(start - runs[r - 1].start) == 1) {
      const std::int64_t from = runs[r - 1].start;
      const int dir = start > from ? 1 : -1;
      run_start_log[r] =
          run_start_log[r - 1] +
          std::log(model.step_ratio(static_cast<double>(from), dir));
      steps += 1.0;
    } else {
      run_start_log[r] = anchor_at(start);
    }
    log_max = std::max(log_max, run_start_log[r]);
  }

  double log_total = -INFINITY;
  bool closed_total =
      !far_out && closed_form_log_total(k_sum, a, b, &log_total);
  if (closed_total) log_total -= model.reference();
  // A single peak: where it is wide, its total from a coarse grid, and its
  // tails from the Euler-Maclaurin formula.
  double sigma = 0.0;
  if (!far_out && n_runs == 2) {
    const int top = run_start_log[0] >= run_start_log[1] ? 0 : 1;
    sigma = peak_width(model, runs[top].start);
    if (!closed_total) {
      closed_total = grid_log_total(model, runs[top].start, run_start_log[top],
                                    sigma, &log_total, &steps);
    }
  }
  const bool wide_tails = closed_total && sigma >= kEmMinSigma;

  // Centre first: every run's splits above the threshold, from its start.
  // With the total summed this is needed anyway; with the closed form it is
  // tried where p is likely large.
  // (Where the tails have the Euler-Maclaurin formula, the centre is summed
  // only where it is shorter than the formula's cost.)
  const int top_run = n_runs > 1 && run_start_log[1] > run_start_log[0] ? 1 : 0;
  const bool short_centre =
      !wide_tails ||
      std::llabs(k_a - runs[top_run].start) < kEmCentreSplits;
  const bool centre_first =
      !closed_total ||
      (short_centre && (log_max - log_threshold) < kCentreMaxDrop);
  std::int64_t tail_start[4];
  double tail_start_log[4];
  bool has_tail[4];
  bool tail_in_total[4];
  double log_centre = -INFINITY;
  for (int r = 0; r < n_runs; ++r) {
    const Run& run = runs[r];
    has_tail[r] = true;
    tail_in_total[r] = !closed_total;
    if (run_start_log[r] <= log_threshold) {
      tail_start[r] = run.start;
      tail_start_log[r] = run_start_log[r];
      continue;
    }
    if (centre_first) {
      const WalkSums centre = walk_run(model, run, run.start, run_start_log[r],
                                       log_threshold, INFINITY);
      steps += centre.steps;
      log_centre = log_add(log_centre,
                           run_start_log[r] + std::log(centre.sum));
      if (centre.hit_threshold) {
        tail_start[r] = centre.stop;
        tail_start_log[r] = run_start_log[r] + std::log(centre.w_stop);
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
    // The end of a falling run is its smallest split.
    if (model.log_prob(run.end) > log_threshold) {
      has_tail[r] = false;
      steps += 1.0;
      continue;
    }
    steps += 1.0;
    // The observed split's own run: its tail starts at or just before it.
    const bool obs_on_run =
        (k_a - run.start) * run.dir >= 0 && (run.end - k_a) * run.dir >= 0;
    if (obs_on_run) {
      tail_start[r] = tail_start_at_observed(model, run, k_a, log_obs,
                                             log_threshold, &tail_start_log[r],
                                             &steps);
    } else {
      tail_start[r] = first_at_or_below(model, run, run.start,
                                        run_start_log[r], log_threshold,
                                        &steps);
      tail_start_log[r] = anchor_at(tail_start[r]);
    }
  }

  if (!closed_total) log_total = log_centre;

  // With the closed-form total and a large p, p = 1 - centre / total.
  if (closed_total && centre_first) {
    const double centre_share = std::exp(log_centre - log_total);
    if (1.0 - centre_share >= kCentreMinP) {
      double log_p = std::log1p(-centre_share);
      if (mid_p) {
        double log_tied = -INFINITY;
        for (int r = 0; r < n_runs; ++r) {
          if (!has_tail[r]) continue;
          const Run tail{tail_start[r], runs[r].end, runs[r].dir};
          const double anchor = tail_start_log[r];
          const WalkSums ties =
              walk_run(model, tail, tail.start, anchor, tie_floor,
                       -INFINITY);
          steps += ties.steps;
          log_tied = log_add(log_tied, anchor + std::log(ties.sum));
        }
        const double tied_share = std::exp(log_tied - log_total);
        log_p = std::log(std::max(0.0, 1.0 - centre_share - 0.5 * tied_share));
      }
      result.log_p = std::min(0.0, log_p);
      result.terms = steps;
      return result;
    }
  }

  // The tails, each from its own first split with its own anchor.
  double log_tail = -INFINITY;
  double log_tied = -INFINITY;
  for (int r = 0; r < n_runs; ++r) {
    if (!has_tail[r]) continue;
    const Run tail{tail_start[r], runs[r].end, runs[r].dir};
    const double anchor = tail_start_log[r];
    double log_sum;
    double tied = 0.0;
    if (wide_tails && em_tail_log_sum(model, tail, tail.start, anchor, sigma,
                                      &log_sum, &steps)) {
      if (mid_p) {
        // The ties are the tail's first few splits.
        const WalkSums ties = walk_run(model, tail, tail.start, anchor,
                                       tie_floor, -INFINITY);
        steps += ties.steps;
        tied = ties.sum;
      }
    } else {
      const WalkSums sums =
          walk_run(model, tail, tail.start, anchor, -INFINITY, tie_floor);
      steps += sums.steps;
      log_sum = anchor + std::log(sums.sum);
      tied = sums.tied;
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
