// The rest of a long run by the smooth formula: the stretch it takes, and
// the split model's shape at real points.

#include "smooth_rest.h"

#include <cmath>
#include <cstdint>

#include "far_log_ratio.h"
#include "log_density.h"
#include "smooth_sum.h"
#include "tail_formula.h"
#include "tolerances.h"

namespace zarvo {
namespace engine {

namespace {

// The split distribution's shape for smooth_sum, between the ends of the
// range. Where the splits are not far out and the stretch starts where the
// log densities are below kFarLogScale in size, log P(x) - log P(x0) from
// the exact log densities at real x (the difference keeps its digits).
// Elsewhere (far out, or a stretch deep in a tail, whose log densities are
// large numbers) the far forms: where both groups take
// the gamma form (sizes up to kMaxGammaFormSize), from the paired log-gamma
// differences of far_log_ratio.h and the linear term, as the split model's
// own far-out values (rounding some 2e-11 at the largest size); with
// larger sizes, from the integral of d log P / dk
// (SplitModel::integrated_between), as good as the recurrence: to each
// quadrature panel's centre, and from there to the panel's nodes by one
// 8-point rule. Poisson groups are not offered the method (the caller
// walks).

class SplitShape final : public SmoothShape {
 public:
  // x0 the stretch's first split, dir its direction.
  SplitShape(const SplitModel& model, std::int64_t x0, int dir)
      : model_(model),
        x0_(static_cast<double>(x0)),
        y0_(static_cast<double>(model.n() - x0)),
        dir_(dir) {
    const GroupMoments& a = model.group_a();
    const GroupMoments& b = model.group_b();
    usable_ = a.theta > 0.0 && b.theta > 0.0 && std::isfinite(a.size) &&
              std::isfinite(b.size);
    far_forms_ = model.far_out();
    if (!far_forms_) {
      origin_ = absolute(x0_, y0_);
      // A stretch deep in a tail (a steep side far from a peak, P some
      // e^-1e5 of the largest split, as beside a near-zero size) starts
      // where the log densities are large numbers themselves: their
      // rounding, 1e-16 of them, would be noise of 1e-11 and more in every
      // node, above what the quadrature's panels are asked to agree to, so
      // that it never converged (and the stretch was stepped, 1e5 splits
      // and more after the refused tries). There the far forms serve.
      usable_ = usable_ && std::isfinite(origin_);
      far_forms_ = std::fabs(origin_) > kFarLogScale;
    }
    if (far_forms_) {
      // Larger sizes: from the integral of d log P / dk instead, to each
      // panel's centre, and from there to its nodes by one short rule.
      integrate_ = !(takes_gamma_form(a) && takes_gamma_form(b));
      tilt_ = integrate_ ? 0.0 : linear_coefficient_difference(a, b);
      origin_ = 0.0;
    }
  }
  bool usable() const { return usable_; }
  // Each group's own count at offset t, formed from its own first value so
  // that near its end of the range it keeps its digits.
  double x_at(double t) const { return x0_ + dir_ * t; }
  double y_at(double t) const { return y0_ - dir_ * t; }
  double log_ratio(double t) const override {
    if (t == 0.0) return 0.0;
    // A node's position rounds to the ulp of x (1.2e-7 near 1e9), which
    // would move g by its slope times that, some 1e-11 and more where the
    // slope is large: g is valued at the position x stands for, an offset
    // t_x the subtraction gives exactly, and moved back to t by the slope
    // there (the rest, slope' (t - t_x)^2 / 2, is below 1e-20).
    const double x = x_at(t);
    const double t_x = dir_ * (x - x0_);
    const double y = y0_ - dir_ * t_x;
    const double moved = t == t_x ? 0.0
                                  : dir_ * model_.log_slope(x, y) * (t - t_x);
    return at(t_x, x, y) + moved;
  }
  // log g at offset t, whose positions x and y (= n - x) are exact.
  double at(double t, double x, double y) const {
    if (integrate_) {
      if (in_panel_) {
        return panel_log_ +
               (x == panel_x_ ? 0.0 : model_.short_integral(panel_x_, x));
      }
      return model_.integrated_between(x0_, x);
    }
    if (far_forms_) {
      return group_log_ratio_less_linear(model_.group_a(), x, x0_) +
             group_log_ratio_less_linear(model_.group_b(), y, y0_) +
             (dir_ * t) * tilt_;
    }
    return absolute(x, y) - origin_;
  }
  void begin_panel(double centre, double /*half*/) const override {
    if (!integrate_) return;
    panel_x_ = x_at(centre);
    panel_log_ = model_.integrated_between(x0_, panel_x_);
    in_panel_ = std::isfinite(panel_log_);
  }
  void end_panel() const override { in_panel_ = false; }
  // d^m/dt^m = dir^m d^m/dx^m, and d/dx of the B group's count is -1.
  void log_derivatives(double t, int orders, double* d) const override {
    double da[2 * kSmoothTerms];
    double db[2 * kSmoothTerms];
    group_log_derivatives(model_.group_a(), x_at(t), orders, da);
    group_log_derivatives(model_.group_b(), y_at(t), orders, db);
    for (int m = 1; m <= orders; ++m) {
      const double in_x = da[m - 1] + (m % 2 == 0 ? db[m - 1] : -db[m - 1]);
      d[m - 1] = (dir_ > 0 || m % 2 == 0) ? in_x : -in_x;
    }
  }

 private:
  double absolute(double x, double y) const {
    return model_.density_a()(x) + model_.density_b()(y);
  }
  const SplitModel& model_;
  double x0_;
  double y0_;
  int dir_;
  double tilt_ = 0.0;
  double origin_ = 0.0;
  bool usable_ = false;
  bool far_forms_ = false;  // far out, or a stretch deep in a tail
  bool integrate_ = false;
  // The panel being valued, in integrate mode.
  mutable bool in_panel_ = false;
  mutable double panel_x_ = 0.0;
  mutable double panel_log_ = 0.0;
};

}  // namespace

// A walk tries smooth_sum for the rest of its run once it has stepped this
// many splits (and again at each doubling), and only where the rest is
// longer than kSmoothMinRest: below that, walking is as cheap.
// A stretch handed to smooth_sum ends where P has fallen below this share of
// its first split: the splits after it on the run are each smaller (the run
// falls) and at most 2^31 of them, below 1e-17 of the first split together.

SmoothStep try_smooth_rest(const SplitModel& model, const Run& run,
                           std::int64_t k, double w, double log_threshold_rel,
                           double* steps) {
  SmoothStep out;
  const double nd = static_cast<double>(model.n());
  const auto lo_limit = static_cast<std::int64_t>(kSmoothMinDistance);
  const std::int64_t hi_limit = model.n() - lo_limit;
  if (k < lo_limit || k > hi_limit) return out;
  const int dir = run.dir;
  std::int64_t end = run.end;
  bool clipped = false;
  if (dir > 0 && end > hi_limit) {
    end = hi_limit;
    clipped = true;
  } else if (dir < 0 && end < lo_limit) {
    end = lo_limit;
    clipped = true;
  }
  if ((end - k) * dir < kSmoothMinRest || !(nd > 0.0)) return out;
  const SplitShape shape(model, k, dir);
  if (!shape.usable()) return out;
  auto rel = [&](std::int64_t x) {
    *steps += 1.0;
    return shape.log_ratio(static_cast<double>((x - k) * dir));
  };
  // On a falling run the higher of the threshold and the cut comes first.
  const double log_cut = std::log(kSmoothCut);
  const bool threshold_first = log_threshold_rel >= log_cut;
  const double stop_level = threshold_first ? log_threshold_rel : log_cut;
  std::int64_t last = end;  // the stretch's last split
  SmoothOutcome outcome = clipped ? SmoothOutcome::clipped : SmoothOutcome::to_end;
  if (rel(end) <= stop_level) {
    std::int64_t above = k;
    std::int64_t below = end;
    while ((below - above) * dir > 1) {
      const std::int64_t mid = above + (below - above) / 2;
      if (rel(mid) <= stop_level) {
        below = mid;
      } else {
        above = mid;
      }
    }
    last = above;
    outcome = threshold_first ? SmoothOutcome::to_threshold
                              : SmoothOutcome::negligible;
  }
  if ((last - k) * dir < kSmoothMinRest) return out;
  double sum = 0.0;
  if (!smooth_sum(shape, static_cast<double>((last - k) * dir), &sum, steps)) {
    return out;
  }
  out.outcome = outcome;
  out.added = w * sum;
  out.next = last + dir;
  out.w_next = outcome == SmoothOutcome::to_end ? 0.0 : w * std::exp(rel(out.next));
  return out;
}


}  // namespace engine
}  // namespace zarvo
