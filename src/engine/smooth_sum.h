// The sum of a long, smooth stretch of split probabilities without visiting
// every split: the Euler-Maclaurin formula with step 1 between the stretch's
// two ends, its integral by adaptive Gauss-Kronrod quadrature on panels that
// grade themselves toward wherever the integrand varies fastest (the ends
// of the range for a power-law U-shape, a steep side of a wide peak), so the
// work grows with the log of the stretch's length, not with the length.
//
// For g(t) = P(x0 + dir t) / P(x0), t = 0 ... T (the shape is handed
// offsets t, never positions),
//   sum_t g(t) = int_0^T g + (g(0) + g(T)) / 2
//                + sum_{i=1}^{p} B_2i / (2i)! (g^(2i-1)(T) - g^(2i-1)(0))
//                + R_p,
//   |R_p| <= 2 zeta(2p) / (2 pi)^(2p) int_0^T |g^(2p)|.
// With |d log g / dt| <= kSmoothMaxRate at both ends and both ends at least
// kSmoothMinDistance from the ends of the range (the poles of the log-gamma
// functions, which set how fast the higher derivatives grow), the i-th
// correction is about 2 (rate / 2 pi)^(2i) + (2i)! / (2 pi d)^(2i) of g
// there: for p = 6 the rest is below 1e-15 of the sum. The first correction
// left out is estimated from how the last two kept shrink and must be below
// kSmoothLastTerm of the sum, or the method declines and the caller walks.
//
// The quadrature: a panel is accepted where its 15-point Kronrod value and
// the embedded 7-point Gauss value differ by at most kSmoothPanelTolerance
// of the panel's value, or by kSmoothPanelFloor of g(0) (the stretch's
// largest value, as it falls from x0, and so at most the sum) times the
// panel's share of the stretch, or kSmoothPanelAbsolute of g(0) (at most
// kSmoothMaxPanels of them: some 4e-14 of the sum; a panel where g is that
// small beside g(0), as near the far end of a long arm, would otherwise
// chase the rounding of its nodes' positions). That difference is the Gauss
// rule's error, far more than the Kronrod rule's (which converges about
// twice as fast in the exponent), so the integral is good to far better
// than 1e-12 of the sum.

#ifndef ZARVO_ENGINE_SMOOTH_SUM_H
#define ZARVO_ENGINE_SMOOTH_SUM_H

#include <cmath>
#include <cstdint>

#include "gauss_kronrod.h"
#include "tolerances.h"

namespace zarvo {
namespace engine {

// The stretch's shape, as the caller knows it, at an offset t >= 0 from
// the stretch's first split along its direction (offsets, not positions, so
// that a position near either end of a long range keeps its digits in the
// caller's hands): log g(t), and d^m/dt^m log g at t, m = 1 ... orders.
struct SmoothShape {
  virtual double log_ratio(double t) const = 0;
  virtual void log_derivatives(double t, int orders, double* d) const = 0;
  // Called before and after the quadrature's nodes in [centre - half,
  // centre + half], for a shape that can value nearby points more cheaply
  // from one point of the panel.
  virtual void begin_panel(double /*centre*/, double /*half*/) const {}
  virtual void end_panel() const {}

 protected:
  ~SmoothShape() = default;
};

// g's derivatives at t from those of log g: g^(m) = sum_i C(m-1, i)
// phi^(i+1) g^(m-1-i).
inline void smooth_value_derivatives(const SmoothShape& shape, double t,
                                     double g, int orders, double* g_deriv) {
  double phi[2 * kSmoothTerms];
  shape.log_derivatives(t, orders, phi);
  g_deriv[0] = g;
  for (int m = 1; m <= orders; ++m) {
    double sum = 0.0;
    double binom = 1.0;
    for (int i = 0; i < m; ++i) {
      sum += binom * phi[i] * g_deriv[m - 1 - i];
      binom =
          binom * static_cast<double>(m - 1 - i) / static_cast<double>(i + 1);
    }
    g_deriv[m] = sum;
  }
}

// The 15-point Kronrod rule on [a, b] with the 7-point Gauss rule it embeds.
inline void kronrod15(const SmoothShape& shape, double a, double b,
                      double* kronrod, double* gauss) {
  const double centre = 0.5 * (a + b);
  const double half = 0.5 * (b - a);
  shape.begin_panel(centre, half);
  const double mid = std::exp(shape.log_ratio(centre));
  double k_sum = kKronrodWeight[7] * mid;
  double g_sum = kGaussWeight[3] * mid;
  for (int i = 0; i < 7; ++i) {
    const double f =
        std::exp(shape.log_ratio(centre - half * kKronrodNode[i])) +
        std::exp(shape.log_ratio(centre + half * kKronrodNode[i]));
    k_sum += kKronrodWeight[i] * f;
    if (i % 2 == 1) g_sum += kGaussWeight[i / 2] * f;
  }
  shape.end_panel();
  *kronrod = k_sum * half;
  *gauss = g_sum * half;
}

// sum of g(t) over t = 0, 1, ..., span; false where the conditions above do
// not hold. *evaluations counts the log values and derivative sets
// computed.
inline bool smooth_sum(const SmoothShape& shape, double span, double* sum,
                       double* evaluations) {
  constexpr int kOrders = 2 * kSmoothTerms - 1;
  double d0[kOrders + 1];
  double d1[kOrders + 1];
  const double g1 = std::exp(shape.log_ratio(span));
  smooth_value_derivatives(shape, 0.0, 1.0, kOrders, d0);
  smooth_value_derivatives(shape, span, g1, kOrders, d1);
  *evaluations += 3.0;
  if (!(std::fabs(d0[1]) <= kSmoothMaxRate) ||
      !(std::fabs(d1[1]) <= kSmoothMaxRate * g1 || g1 < 1e-30)) {
    return false;
  }

  // The integral, panel by panel from a stack.
  double lo_stack[64];
  double hi_stack[64];
  int depth = 0;
  lo_stack[0] = 0.0;
  hi_stack[0] = span;
  depth = 1;
  double integral = 0.0;
  int panels = 0;
  const int max_panels = static_cast<int>(std::fmin(
      static_cast<double>(kSmoothMaxPanels), span / kSmoothSplitsPerPanel));
  while (depth > 0) {
    --depth;
    const double a = lo_stack[depth];
    const double b = hi_stack[depth];
    double kronrod, gauss;
    kronrod15(shape, a, b, &kronrod, &gauss);
    *evaluations += 15.0;
    if (++panels > max_panels) return false;
    const double allowed =
        std::fmax(std::fmax(kSmoothPanelTolerance * std::fabs(kronrod),
                            kSmoothPanelFloor * (b - a) / span),
                  kSmoothPanelAbsolute);
    if (std::fabs(kronrod - gauss) <= allowed || b - a < 1.0) {
      integral += kronrod;
      continue;
    }
    if (depth + 2 > 64) return false;
    const double m = 0.5 * (a + b);
    lo_stack[depth] = a;
    hi_stack[depth] = m;
    lo_stack[depth + 1] = m;
    hi_stack[depth + 1] = b;
    depth += 2;
  }

  // B_2i / (2i)!, i = 1 ... 6.
  constexpr double kBernoulliOverFactorial[kSmoothTerms] = {
      1.0 / 12.0,       -1.0 / 720.0,     1.0 / 30240.0,
      -1.0 / 1209600.0, 1.0 / 47900160.0, -691.0 / 1307674368000.0};
  double total = integral + 0.5 * (1.0 + g1);
  double term = 0.0;
  double before = 0.0;
  for (int i = 1; i <= kSmoothTerms; ++i) {
    before = term;
    term = kBernoulliOverFactorial[i - 1] * (d1[2 * i - 1] - d0[2 * i - 1]);
    total += term;
  }
  const double next = std::fabs(term) * std::fabs(term / before);
  if (!(total > 0.0) || !(std::fabs(term) <= std::fabs(before)) ||
      !(next <= kSmoothLastTerm * total)) {
    // The corrections are all far below the sum where they vanish together.
    if (!(total > 0.0) ||
        !(std::fabs(term) + std::fabs(before) <= kSmoothLastTerm * total)) {
      return false;
    }
  }
  *sum = total;
  return true;
}

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_SMOOTH_SUM_H
