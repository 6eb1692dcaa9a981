// The split model: P(k), the probability that k of a total n go to group A,
// given both groups' moments. Exact log values serve as anchors; the ratio of
// neighbours drives the recurrence that every summing method steps with.
//
// Applies to every feature of the exact method. Its one judgement, far out
// (judge_far_out), applies where even the largest split's exact log density
// is a large number, whose rounding would show beside the recurrence's: there
// log values near the observed split are stepped to from it instead.

#ifndef ZARVO_ENGINE_SPLIT_MODEL_H
#define ZARVO_ENGINE_SPLIT_MODEL_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "cancel.h"
#include "far_log_ratio.h"
#include "group_moments.h"
#include "log_density.h"
#include "tolerances.h"

namespace zarvo {
namespace engine {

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
    // Each group's log density at the reference, once: the plan asks
    // whether both are finite, and anchors are relative to their sum.
    // Groups of one size (a design whose groups share a dispersion and a
    // size factor sum) share the term too: below a size of 15 it costs a
    // log-gamma.
    stirling_a_ = group_stirling_size(a_);
    stirling_b_ = b_.theta == a_.theta && b_.size == a_.size
                      ? stirling_a_
                      : group_stirling_size(b_);
    // Each group's shares of its density, formed here once: every anchor
    // after this one (a grid takes dozens) saves their two divisions.
    density_a_ = GroupLogDensity(a_, stirling_a_);
    density_b_ = GroupLogDensity(b_, stirling_b_);
    const double ref_a = density_a_(static_cast<double>(reference));
    const double ref_b = density_b_(static_cast<double>(n_ - reference));
    reference_usable_ = std::isfinite(ref_a) && std::isfinite(ref_b);
    reference_ = ref_a + ref_b;
    far_out_ = false;
    has_gamma_form_ = takes_gamma_form(a) && takes_gamma_form(b);
  }

  // Whether the splits are all far out in the groups' tails: where even the
  // largest split's exact log density is a large number, or where the
  // observed split's overflows. The far forms' constant is formed only
  // then.
  void judge_far_out(double largest_absolute_log) {
    far_out_ = std::fabs(largest_absolute_log) > kFarLogScale ||
               !std::isfinite(reference_);
    if (!far_out_) return;
    linear_difference_ = linear_coefficient_difference(a_, b_);
    // How far the largest split lies above the observed one, in log P: p
    // is below n e^-scale, so log values need only 1e-11 of it.
    const double scale = largest_absolute_log - reference_;
    log_scale_ = std::isfinite(scale) && scale > 0.0 ? scale : 0.0;
  }

  std::int64_t n() const { return n_; }

  // The flag another thread raises to stop the feature (null: never), and
  // its poll, which throws FeatureCancelled (cancel.h).
  void set_cancel(const std::atomic<bool>* cancel) { cancel_ = cancel; }
  void poll_cancel() const { engine::poll_cancel(cancel_); }

  // log P(reference) itself, and log P(k) - log P(reference). Where every
  // split is far out in the groups' tails, the exact log densities are
  // large numbers (up to 1e38 and more for huge means beside a small
  // total, some -1e10 for tiny means beside a total near 2^31) whose
  // difference is only as good as their rounding; there the difference
  // comes from the far forms (far_log_ratio), or, where a size is large,
  // from the recurrence or the integral of its log (the far forms only
  // where the integral declines, beyond kMaxSteppedSplits).
  double reference() const { return reference_; }
  bool far_out() const { return far_out_; }
  double absolute_log_prob(std::int64_t k) const {
    return density_a_(static_cast<double>(k)) +
           density_b_(static_cast<double>(n_ - k));
  }
  double log_prob(std::int64_t k) const {
    if (far_out_) {
      const std::int64_t distance = std::llabs(k - reference_k_);
      if (!has_gamma_form_) {
        // Far from the reference, the integral of d log P / dk costs O(log)
        // instead of a step a split (integrated_log_ratio.cpp). Beyond
        // kMaxSteppedSplits the far forms cost less still, and serve where
        // they keep their digits; near a wide peak their terms, 1e9 and
        // more at 1e8 splits for a size of 1e4, cancel to a log ratio of
        // some 100 and would leave 1e-7 of their rounding in it.
        if (distance > kMaxSteppedSplits) {
          const double far = far_log_ratio(k);
          if (far_form_keeps_digits(static_cast<double>(distance), nd_,
                                    linear_difference_,
                                    std::max(std::fabs(far), log_scale_))) {
            return far;
          }
        }
        if (distance > kStepsBeforeIntegral) {
          const double integrated = integrated_log_ratio(reference_k_, k);
          if (std::isfinite(integrated)) return integrated;
        }
        if (distance <= kMaxSteppedSplits) {
          return stepped_log_ratio(reference_k_, k);
        }
      }
      return far_log_ratio(k);
    }
    return absolute_log_prob(k) - reference_;
  }

  // Whether the observed split's log density is finite in each group: the
  // model can compare splits (its sum may still overflow, far out).
  bool reference_is_usable() const { return reference_usable_; }

  // The recurrence steps log_prob(k) takes (0 unless it steps).
  double log_prob_steps(std::int64_t k) const {
    if (!far_out_ || has_gamma_form_) return 0.0;
    const std::int64_t distance = std::llabs(k - reference_k_);
    // Beyond kStepsBeforeIntegral the integral takes its place.
    return distance <= kStepsBeforeIntegral ? static_cast<double>(distance)
                                            : 0.0;
  }

  // The size of the log values an anchor at log_prob(k) = log_rel is formed
  // from, which its rounding is relative to: the absolute log density, or
  // with the gamma form about the sizes.
  double anchor_scale(double log_rel) const {
    if (far_out_ && has_gamma_form_) {
      return a_.size + b_.size + std::fabs(log_rel);
    }
    return reference_ + log_rel;
  }

  // log P(k) - log P(reference) from the far forms (far_log_ratio.h): used
  // far out wherever both sizes are at most kMaxGammaFormSize (the gamma
  // ratios keep their digits at every split, so anchors come as often as
  // anywhere), and otherwise beyond kMaxSteppedSplits of the reference. The
  // exact log densities, by contrast, are as large as n log q there (1e10
  // and more for tiny means beside a total near 2^31), and their rounding
  // alone would move P by 1e-5.
  double far_log_ratio(std::int64_t k) const {
    const double kd = static_cast<double>(k);
    const double rd = static_cast<double>(reference_k_);
    return group_log_ratio_less_linear(a_, kd, rd) +
           group_log_ratio_less_linear(b_, nd_ - kd, nd_ - rd) +
           (kd - rd) * linear_difference_;
  }

  // log P(to) - log P(from) as the integral of the derivative of log P's
  // interpolant, which keeps its digits as the recurrence does; NaN where
  // its quadrature declines.
  double integrated_log_ratio(std::int64_t from, std::int64_t to) const;
  double integrated_inner(std::int64_t from, std::int64_t to) const;
  // The same between real points away from the ends of the range, and a
  // single 8-point rule for a short stretch of a smooth panel.
  double integrated_between(double from, double to) const;
  double short_integral(double from, double to) const;
  // d log P / dk at a real k in [0, n], y = n - k (given apart, so that
  // either keeps its digits near its end of the range), in the same form.
  double log_slope(double k, double y) const;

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
    std::int64_t until_poll = kPollEvery;
    for (std::int64_t k = from; k != to; k += dir) {
      if (--until_poll == 0) {
        poll_cancel();
        until_poll = kPollEvery;
      }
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

  // stirling_error of each group's size (group_stirling_size), formed once.
  double stirling_a() const { return stirling_a_; }
  double stirling_b() const { return stirling_b_; }
  // Each group's log density at real counts, with its constants formed
  // once (the same values as log_density's).
  const GroupLogDensity& density_a() const { return density_a_; }
  const GroupLogDensity& density_b() const { return density_b_; }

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
  double stirling_a_, stirling_b_;  // stirling_error of each group's size
  GroupLogDensity density_a_, density_b_;
  double up_scale_, down_scale_;
  std::int64_t reference_k_;
  double reference_;
  bool reference_usable_;
  bool far_out_;
  bool has_gamma_form_;
  double linear_difference_ = 0.0;
  double log_scale_ = 0.0;
  const std::atomic<bool>* cancel_ = nullptr;

};

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_SPLIT_MODEL_H
