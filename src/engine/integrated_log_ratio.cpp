// Far-out log values without a step a split: log P(to) - log P(from) as the
// integral of the derivative of log P's interpolant through the log-gamma
// functions (exact at whole k),
//   d log P / dk = log(U (m_a + k q_a) (n - k + 1) / ((k + 1) (m_b + (n - k) q_b)))
//                  + [psi(k + r_a) - log(k + r_a)] - [psi(k + 1) - log(k + 1)]
//                  - [psi(n - k + r_b) - log(n - k + r_b)]
//                  + [psi(n - k + 1) - log(n - k + 1)],
// m = mu / (1 + theta), q = theta / (1 + theta), r the sizes, U the scales'
// ratio of the split model. The two groups' parts meet inside one log, as
// in the step ratio, so the slope's rounding is absolute (about 1e-18 for
// the log, taken in long double, and 1e-16 of the digamma remainders, which
// are O(1 / k)), not 1e-16 of each group's own large slope: over the
// distance d the integral is as good as d steps of the recurrence.
//
// The quadrature: adaptive 15-point Kronrod panels; a panel is accepted
// where its Kronrod and embedded Gauss values differ by at most 1e-14 of the
// panel's share of the distance plus 1e-15 of its value (that difference is
// the Gauss rule's error, far above the Kronrod rule's), plus the slope's
// own rounding over the panel (4e-18 a split: its log is taken in long
// double), with the nodes' k and n - k each formed from
// the panel's centre so that neither loses digits near its end; the slope
// is analytic on [0, n] with its poles
// at k = -1, -r_a, n + 1, n + r_b, so the panels shrink only toward an end
// of the range with a tiny size, O(log) of them. At most kMaxPanels, else
// NaN and the caller steps.

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "gauss_kronrod.h"
#include "split_model.h"
#include "tail_formula.h"

namespace zarvo {
namespace engine {
namespace {

constexpr int kMaxPanels = 600;
constexpr std::int64_t kEndSplits = 64;

}  // namespace

double SplitModel::log_slope(double k, double y) const {
  // In long double: the log's rounding, weighted by a panel's length in
  // the integral, would otherwise outgrow the recurrence's (some 4e-16 a
  // node against 4e-16 a step). And from mu and theta themselves, as
  //   (m_a + k q_a) / (m_b + y q_b)
  //     = (mu_a + k theta_a) (1 + theta_b) / ((1 + theta_a) (mu_b + y theta_b)),
  // not the recurrence's scaled m and q: their rounding to doubles, 1e-16
  // of the slope's constant part, is a drift of that much a split, 1e-9 in
  // log P over 1e7 splits (against a recurrence in long double, which p's
  // accuracy is measured by). In long double nothing here overflows.
  const long double kl = k;
  const long double yl = y;
  const long double theta_a = a_.theta;
  const long double theta_b = b_.theta;
  const long double ratio =
      (a_.mu + kl * theta_a) * (1.0L + theta_b) * (yl + 1.0L) /
      ((1.0L + theta_a) * (kl + 1.0L) * (b_.mu + yl * theta_b));
  const double part_a = (a_.theta > 0.0 && std::isfinite(a_.size)
                             ? digamma_minus_log(k + a_.size)
                             : 0.0) -
                        digamma_minus_log(k + 1.0);
  const double part_b = (b_.theta > 0.0 && std::isfinite(b_.size)
                             ? digamma_minus_log(y + b_.size)
                             : 0.0) -
                        digamma_minus_log(y + 1.0);
  return static_cast<double>(std::log(ratio) + (part_a - part_b));
}

double SplitModel::integrated_log_ratio(std::int64_t from,
                                        std::int64_t to) const {
  // Within kEndSplits of an end of the range the slope's pole (at -r, for a
  // tiny size just below 0) would need panels down to its distance: those
  // splits are stepped, the rest integrated.
  const std::int64_t lo_end = std::min(kEndSplits, n_);
  const std::int64_t hi_end = std::max(n_ - kEndSplits, lo_end);
  const std::int64_t inner_from = std::min(std::max(from, lo_end), hi_end);
  const std::int64_t inner_to = std::min(std::max(to, lo_end), hi_end);
  double sum = 0.0;
  if (inner_from != from) sum += stepped_log_ratio(from, inner_from);
  if (inner_to != to) sum += stepped_log_ratio(inner_to, to);
  return sum + integrated_inner(inner_from, inner_to);
}

double SplitModel::integrated_inner(std::int64_t from, std::int64_t to) const {
  return integrated_between(static_cast<double>(from), static_cast<double>(to));
}

double SplitModel::short_integral(double from, double to) const {
  // 8-point Gauss-Legendre: over a stretch far shorter than its distance
  // to the slope's poles (the caller's panel, which its own quadrature
  // found smooth), good to far below the slope's rounding.
  static constexpr double kNode[4] = {0.183434642495649804939476142360184,
                                      0.525532409916328985817739049189246,
                                      0.796666477413626739591553936475830,
                                      0.960289856497536231683560868569473};
  static constexpr double kWeight[4] = {0.362683783378361982965150449277196,
                                        0.313706645877887287337962201986601,
                                        0.222381034453374470544355994426241,
                                        0.101228536290376259152531354309962};
  const double centre = 0.5 * (from + to);
  const double half = 0.5 * (to - from);
  const double centre_y = nd_ - centre;
  double sum = 0.0;
  for (int i = 0; i < 4; ++i) {
    const double offset = half * kNode[i];
    sum += kWeight[i] * (log_slope(centre - offset, centre_y + offset) +
                         log_slope(centre + offset, centre_y - offset));
  }
  return sum * half;
}

double SplitModel::integrated_between(double from, double to) const {
  if (from == to) return 0.0;
  const double lo0 = std::min(from, to);
  const double hi0 = std::max(from, to);
  const double distance = hi0 - lo0;
  double lo_stack[80];
  double hi_stack[80];
  lo_stack[0] = lo0;
  hi_stack[0] = hi0;
  int depth = 1;
  int panels = 0;
  double integral = 0.0;
  while (depth > 0) {
    --depth;
    const double a = lo_stack[depth];
    const double b = hi_stack[depth];
    // Panel ends are dyadic subdivisions of whole numbers below 2^31, so
    // n - centre is exact: near k = n the nodes keep their digits in y.
    const double centre = 0.5 * (a + b);
    const double centre_y = nd_ - centre;
    const double half = 0.5 * (b - a);
    const double mid = log_slope(centre, centre_y);
    double k_sum = kKronrodWeight[7] * mid;
    double g_sum = kGaussWeight[3] * mid;
    for (int i = 0; i < 7; ++i) {
      const double offset = half * kKronrodNode[i];
      const double f = log_slope(centre - offset, centre_y + offset) +
                       log_slope(centre + offset, centre_y - offset);
      k_sum += kKronrodWeight[i] * f;
      if (i % 2 == 1) g_sum += kGaussWeight[i / 2] * f;
    }
    const double kronrod = k_sum * half;
    const double gauss = g_sum * half;
    if (!std::isfinite(kronrod) || ++panels > kMaxPanels) return NAN;
    // Within 1100 of an end the digammas come from R's own, good to some
    // 1e-15 in absolute terms (and a step of that size where the series
    // takes over at 1000): the slope's rounding there, over at most 2200
    // splits, some 2e-12 in all.
    const bool near_end = a < 1100.0 || nd_ - b < 1100.0;
    const double allowed = 1e-14 * (b - a) / distance +
                           1e-15 * std::fabs(kronrod) +
                           (near_end ? 1e-15 : 4e-18) * (b - a);
    if (std::fabs(kronrod - gauss) <= allowed) {
      integral += kronrod;
      continue;
    }
    if (depth + 2 > 80) return NAN;
    lo_stack[depth] = a;
    hi_stack[depth] = centre;
    lo_stack[depth + 1] = centre;
    hi_stack[depth + 1] = b;
    depth += 2;
  }
  return to > from ? integral : -integral;
}

}  // namespace engine
}  // namespace zarvo
