// The tail formula, with the polygamma functions of its derivatives.

#include "tail_formula.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <Rmath.h>

#include "far_log_ratio.h"
#include "log_density.h"
#include "split_mirror.h"
#include "tolerances.h"

namespace zarvo {
namespace engine {

// d^m/dy^m of log(Gamma(y + size) / Gamma(y + 1) q^y), the count-dependent
// part of one group's log density, for m = 1 ... orders; the first from the
// log of the ratio of neighbours, which keeps its digits near the Poisson
// limit, and digamma's asymptotic remainders.
void group_log_derivatives(const GroupMoments& g, double y, int orders,
                           double* d) {
  const bool finite_size = g.theta > 0.0 && std::isfinite(g.size);
  // Where theta is near the largest double, y theta and (1 + theta) (y + 1)
  // overflow: the same ratio from mu and theta over 1 + theta.
  double level = (y * g.theta + g.mu) / ((1.0 + g.theta) * (y + 1.0));
  if (!std::isfinite(level)) {
    level = (y * (g.theta / (1.0 + g.theta)) + g.mu / (1.0 + g.theta)) /
            (y + 1.0);
  }
  d[0] = std::log(level) +
         (finite_size ? digamma_minus_log(y + g.size) : 0.0) -
         digamma_minus_log(y + 1.0);
  group_higher_log_derivatives(g, y, orders, d);
}

void group_higher_log_derivatives(const GroupMoments& g, double y, int orders,
                                  double* d) {
  const bool finite_size = g.theta > 0.0 && std::isfinite(g.size);
  if (orders < 2) return;
  // psi^(m) for m = 1 ... orders - 1 at both arguments, each set in one go.
  double at_count[kMaxPolygammaOrder];
  double at_size[kMaxPolygammaOrder];
  polygammas(y + 1.0, orders - 1, at_count);
  if (finite_size) polygammas(y + g.size, orders - 1, at_size);
  for (int m = 2; m <= orders; ++m) {
    d[m - 1] = (finite_size ? at_size[m - 2] : 0.0) - at_count[m - 2];
  }
}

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
  double power = iz;  // z^-m, by products: no pow in the series
  for (int i = 1; i < m; ++i) power *= iz;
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

namespace {

// B_2k / (2k)! (2k + m - 1)! / (m - 1)!, k = 1 ... 4, for m = 1 ...
// kMaxPolygammaOrder: the asymptotic series of psi^(m) relative to its first
// term, (m - 1)! / z^m, is 1 + m / (2z) + sum_k c[m][k] / z^2k.
struct PolygammaTable {
  double c[kMaxPolygammaOrder + 1][4];
};
constexpr PolygammaTable make_polygamma_table() {
  constexpr double kBernoulliOverFactorial[4] = {1.0 / 12.0, -1.0 / 720.0,
                                                 1.0 / 30240.0,
                                                 -1.0 / 1209600.0};
  PolygammaTable t{};
  for (int m = 1; m <= kMaxPolygammaOrder; ++m) {
    double rising = 1.0;  // (2k + m - 1)! / (m - 1)!
    for (int k = 1; k <= 4; ++k) {
      rising *= static_cast<double>(2 * k + m - 2) * (2 * k + m - 1);
      t.c[m][k - 1] = kBernoulliOverFactorial[k - 1] * rising;
    }
  }
  return t;
}
constexpr PolygammaTable kPolygammaTable = make_polygamma_table();

}  // namespace

void polygammas(double z, int orders, double* out) {
  if (z < 100.0) {
    for (int m = 1; m <= orders; ++m) {
      out[m - 1] = Rf_psigamma(z, static_cast<double>(m));
    }
    return;
  }
  // The asymptotic series of polygamma() for every order at once, from a
  // table of its coefficients: (m - 1)! / z^m carries over from one order
  // to the next.
  const double iz = 1.0 / z;
  const double iz2 = iz * iz;
  double lead = iz;  // (m - 1)! / z^m
  const bool far = z >= 1e5;
  for (int m = 1; m <= orders; ++m) {
    if (m > 1) lead *= (m - 1) * iz;
    const double* c = kPolygammaTable.c[m];
    // Beyond 1e5 the second Bernoulli term is below 6e-18 of the first
    // (c[1] / z^4 < (1 / 720) 27 * 26 * 25 * 24 / 1e20): one is kept.
    const double series =
        far ? 1.0 + 0.5 * m * iz + iz2 * c[0]
            : 1.0 + 0.5 * m * iz +
                  iz2 * (c[0] + iz2 * (c[1] + iz2 * (c[2] + iz2 * c[3])));
    out[m - 1] = m % 2 == 1 ? lead * series : -lead * series;
  }
}

namespace {

// One group's d/dc log NB(c), less its linear coefficient (far_log_ratio.h)
// and, in the shifted form, less -log(c + 1) (handed back in *log_count, 0
// in the gamma form), each part formed so that it carries a few ulps of
// itself: in the gamma form log((c + s) / (c + 1)) = log1p((s - 1) / (c +
// 1)), in the shifted form log1p(c / s) - log1p(c), the last apart.
double group_slope_part(const GroupMoments& g, double c, double* log_count) {
  const double dml_count = digamma_minus_log(c + 1.0);
  const bool finite_size = g.theta > 0.0 && std::isfinite(g.size);
  const double dml_size = finite_size ? digamma_minus_log(c + g.size) : 0.0;
  if (takes_gamma_form(g)) {
    *log_count = 0.0;
    return std::log1p((g.size - 1.0) / (c + 1.0)) + dml_size - dml_count;
  }
  *log_count = std::log1p(c);
  return (finite_size ? std::log1p(c / g.size) : 0.0) + dml_size - dml_count;
}

}  // namespace

double split_log_slope(const SplitModel& model, double x) {
  const GroupMoments& a = model.group_a();
  const GroupMoments& b = model.group_b();
  const double y = static_cast<double>(model.n()) - x;
  double log_x = 0.0;
  double log_y = 0.0;
  const double part_a = group_slope_part(a, x, &log_x);
  const double part_b = group_slope_part(b, y, &log_y);
  double counts = log_y - log_x;
  if (log_x != 0.0 && log_y != 0.0) {
    // log((1 + y) / (1 + x)) from the counts' exact difference.
    counts = std::log1p((y - x) / (1.0 + x));
  }
  return linear_coefficient_difference(a, b) + (part_a - part_b) + counts;
}

namespace {
bool em_tail_with_step(const SplitModel& model, const Run& run, std::int64_t b,
                       double log_b, const double* scaled, double scale,
                       int terms, std::int64_t h, double* log_sum,
                       double* steps);


}  // namespace

namespace {

// The asymptotic series of polygammas4() for four arguments of at least
// 100. With kAllFar (every argument at least 1e5, the deep features' case)
// each takes one Bernoulli term, and the test of the argument folds away at
// compile time, so the loop holds no branch but the order's and its
// m-independent parts are hoisted out of it: the same operations in the same
// order either way, so the same values.
template <bool kAllFar>
void polygamma_series4(const double* z, int orders,
                       double (*out)[kMaxPolygammaOrder]) {
  // Each argument's state in its own variables (not an array the loop
  // indexes), so that the four chains stay in registers.
  const double iz0 = 1.0 / z[0], iz1 = 1.0 / z[1], iz2 = 1.0 / z[2],
               iz3 = 1.0 / z[3];
  double lead0 = iz0, lead1 = iz1, lead2 = iz2, lead3 = iz3;
  for (int m = 1; m <= orders; ++m) {
    const double* c = kPolygammaTable.c[m];
    const double m_d = m;
    const double sign = m % 2 == 1 ? 1.0 : -1.0;
    if (m > 1) {
      const double step = m_d - 1.0;
      lead0 *= step * iz0;
      lead1 *= step * iz1;
      lead2 *= step * iz2;
      lead3 *= step * iz3;
    }
    // polygammas()'s forms, term for term (m iz / 2 as m times 0.5 iz, the
    // same product).
    auto series = [&](double zj, double iz) {
      const double izz = iz * iz;
      if (kAllFar || zj >= 1e5) return 1.0 + m_d * (0.5 * iz) + izz * c[0];
      return 1.0 + m_d * (0.5 * iz) +
             izz * (c[0] + izz * (c[1] + izz * (c[2] + izz * c[3])));
    };
    out[0][m - 1] = sign * (lead0 * series(z[0], iz0));
    out[1][m - 1] = sign * (lead1 * series(z[1], iz1));
    out[2][m - 1] = sign * (lead2 * series(z[2], iz2));
    out[3][m - 1] = sign * (lead3 * series(z[3], iz3));
  }
}

// psi^(m)(z[j]) for m = 1 ... orders into out[j][0 ... orders - 1], for the
// four arguments of a split's two groups (count + 1 and count + size each),
// each value exactly as polygammas() gives it. Where all four take the
// asymptotic series, in one pass: each argument's (m - 1)! / z^m waits on
// the one before it, and four such chains side by side overlap where one
// after another would each wait on its own.
void polygammas4(const double* z, int orders,
                 double (*out)[kMaxPolygammaOrder]) {
  bool series = true;
  for (int j = 0; j < 4; ++j) series = series && z[j] >= 100.0;
  if (!series) {
    for (int j = 0; j < 4; ++j) polygammas(z[j], orders, out[j]);
    return;
  }
  const bool all_far =
      z[0] >= 1e5 && z[1] >= 1e5 && z[2] >= 1e5 && z[3] >= 1e5;
  if (all_far) {
    polygamma_series4<true>(z, orders, out);
  } else {
    polygamma_series4<false>(z, orders, out);
  }
}

// 1 / k! and k!, k = 0 ... 2 kEmTerms - 1, and 1 / k for k >= 1.
struct FactorialTable {
  double inverse[2 * kEmTerms];
  double value[2 * kEmTerms];
  double reciprocal[2 * kEmTerms];
};
constexpr FactorialTable make_factorial_table() {
  FactorialTable t{};
  double f = 1.0;
  for (int k = 0; k < 2 * kEmTerms; ++k) {
    if (k > 0) f *= k;
    t.value[k] = f;
    t.inverse[k] = 1.0 / f;
    t.reciprocal[k] = k > 0 ? 1.0 / k : 0.0;
  }
  return t;
}
constexpr FactorialTable kFactorials = make_factorial_table();

// The derivatives of f(t) = P(x + dir t) / P(x) at t = 0, scaled: F_m =
// scale^m f^(m)(0) for m = 0 ... orders (at most 2 kEmTerms - 1), with
// slope = d log P / dx at x (split_log_slope's). With the scale the grid's
// step, every F_m is of the order of the corrections it makes, so that no
// product in between under- or overflows (f^(23) alone is some 1e-160 at
// a width of 1e7, and the terms of its sums below the normal doubles).
void value_derivatives(const SplitModel& model, double x, int dir,
                       double slope, int orders, double scale,
                       double* scaled) {
  constexpr int kOrders = 2 * kEmTerms - 1;
  const GroupMoments& a = model.group_a();
  const GroupMoments& b = model.group_b();
  const double y = static_cast<double>(model.n()) - x;
  const bool finite_a = a.theta > 0.0 && std::isfinite(a.size);
  const bool finite_b = b.theta > 0.0 && std::isfinite(b.size);
  // psi^(m) at both groups' two arguments, m = 1 ... orders - 1, as
  // group_higher_log_derivatives takes them (a Poisson group has no size
  // term: its slot is filled with a harmless argument and not read).
  double psi[4][kMaxPolygammaOrder];
  if (orders >= 2) {
    const double z[4] = {x + 1.0, finite_a ? x + a.size : 1e6, y + 1.0,
                         finite_b ? y + b.size : 1e6};
    polygammas4(z, orders - 1, psi);
  }
  // Derivatives of phi(t) = log f(t), times scale^m. The first is the slope
  // itself, a difference of the groups' slopes far smaller than either
  // near a wide peak's mode, from split_log_slope, which keeps its digits
  // there. (The grid's first correction is h^2 f'(0) / 12, so the slope's
  // relative error, some 1e-9 as a plain difference at totals near 1e8,
  // went straight into the tail.)
  double phi[kOrders];
  double power = scale;
  for (int m = 1; m <= orders; ++m) {
    double g_m = slope;
    if (m > 1) {
      const double d_a = (finite_a ? psi[1][m - 2] : 0.0) - psi[0][m - 2];
      const double d_b = (finite_b ? psi[3][m - 2] : 0.0) - psi[2][m - 2];
      g_m = m % 2 == 0 ? d_a + d_b : d_a - d_b;  // d/dx of n - x is -1
    }
    phi[m - 1] = ((dir > 0 || m % 2 == 0) ? g_m : -g_m) * power;
    power *= scale;
  }
  // f = exp(phi) in Taylor coefficients: with q_k = Phi_k / (k - 1)! and
  // g_m = F_m / m!, g_m = (1 / m) sum_k q_k g_(m-k), one product a term
  // where the derivatives' own recursion (binomials) takes two. Each g_m
  // waits on the one before it, so that its chain, not its count of
  // products, sets the time: the terms in g_(m-1) and g_(m-2) are kept
  // out of the sums (which then run while the two before are formed), and
  // g_m is those two products and one addition from them. The sums in four
  // partial sums, since one chain of dependent additions takes four times
  // as long; q and g run on past their ends with zeros, so that every sum
  // takes whole groups of four (at most three products with a zero, which
  // add nothing).
  // Only the padding the sums read is zeroed (q[orders ... orders + 2],
  // g[-6 ... -1]): clearing both whole arrays, a few hundred bytes, cost
  // more than the short sums of the lower orders.
  constexpr int kPadded = kOrders + 6;
  double q[kPadded];
  for (int k = 1; k <= orders; ++k) {
    q[k - 1] = phi[k - 1] * kFactorials.inverse[k - 1];
  }
  q[orders] = q[orders + 1] = q[orders + 2] = 0.0;
  double g_padded[6 + kOrders + 1];
  double* g = g_padded + 6;
  for (int i = 1; i <= 6; ++i) g[-i] = 0.0;
  g[0] = 1.0;
  scaled[0] = 1.0;
  for (int m = 1; m <= orders; ++m) {
    const double* back = g + (m - 1);  // back[-i] = g_(m-1-i)
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int i = 2; i < m; i += 4) {
      s0 += q[i] * back[-i];
      s1 += q[i + 1] * back[-i - 1];
      s2 += q[i + 2] * back[-i - 2];
      s3 += q[i + 3] * back[-i - 3];
    }
    const double inv_m = kFactorials.reciprocal[m];
    const double rest = ((s0 + s1) + (s2 + s3)) * inv_m;
    g[m] = (q[0] * inv_m) * back[0] + ((q[1] * inv_m) * back[-1] + rest);
    scaled[m] = g[m] * kFactorials.value[m];
  }
}

// The corrections a step h needs: the i-th is about 2 sqrt((2i)!) (h / (2 pi
// sigma))^2i of the sum for a Gaussian-like stretch of width sigma, and 2
// (h rate / 2 pi)^2i for its exponential part; kept until both are below
// kEmTermFloor, and one more, whose shrinking the caller's check reads.
int corrections_needed(double h, double sigma, double rate) {
  constexpr double kTwoPi = 6.283185307179586;
  // sqrt((2i)!), i = 1 ... 11.
  constexpr double kRootFactorial[11] = {
      1.4142135623730951, 4.898979485566356,  26.832815729997478,
      200.79840636817812, 1904.9409439665053, 21886.105181141756,
      295259.70128007646, 4574143.623455652,  80014834.28544985,
      1559776268.6284978, 33526120082.37171};
  static_assert(kEmTerms <= 12, "sqrt((2i)!) is tabled to i = 11");
  const double a = h / (kTwoPi * sigma);
  const double b = h * rate / kTwoPi;
  const double a2 = a * a;
  const double b2 = b * b;
  double a_power = 1.0;   // a^2i
  double expo = 1.0;      // b^2i
  for (int i = 1; i < kEmTerms; ++i) {
    a_power *= a2;
    expo *= b2;
    const double gauss = kRootFactorial[i - 1] * a_power;
    if (i >= 3 && gauss + expo < kEmTermFloor) return i + 1;
  }
  return kEmTerms;
}

// B_2i / (2i)!, i = 1 ... 12.
constexpr double kBernoulliOverFactorial[12] = {
    1.0 / 12.0,
    -1.0 / 720.0,
    1.0 / 30240.0,
    -1.0 / 1209600.0,
    1.0 / 47900160.0,
    -691.0 / 1307674368000.0,
    1.0 / 74724249600.0,
    -3.3896802963225827e-13,   // -3617 / 10670622842880000
    8.5860620562778452e-15,    // 43867 / 5109094217170944000
    -2.1748686985580619e-16,   // -174611 / 802857662698291200000
    5.5090028283602295e-18,    // 77683 / 14101100039391805440000
    -1.3954464685812522e-19};  // -236364091 / 1693824136731743669452800000
static_assert(kEmTerms <= 12, "B_2i / (2i)! is tabled to i = 12");

}  // namespace

bool em_tail_log_sum(const SplitModel& model, const Run& run, std::int64_t b,
                     double log_b, double sigma, double* log_sum,
                     double* steps) {
  constexpr int kOrders = 2 * kEmTerms - 1;
  const double bd = static_cast<double>(b);
  *steps += 1.0;
  const double slope = split_log_slope(model, bd);
  const double rate = std::fabs(slope);
  const double h_max = std::min(sigma / kEmSigmaPerStep, kEmMaxStepRate / rate);
  if (!(h_max >= 8.0)) return false;
  // f's derivatives at 0, scaled by the largest step tried, and the same
  // for every step: the corrections the largest needs serve the smaller.
  const int terms = corrections_needed(h_max, sigma, rate);
  double scaled[kOrders + 1];
  value_derivatives(model, bd, run.dir, slope, 2 * terms - 1, h_max, scaled);
  // Where the first correction left out is too large, the same formula with
  // half the step (its i-th correction shrinks by 4^i, the rest as fast),
  // and with a quarter of it, before the tail is summed otherwise.
  for (double h_try = h_max; h_try >= 8.0; h_try *= 0.5) {
    if (em_tail_with_step(model, run, b, log_b, scaled, h_max, terms,
                          static_cast<std::int64_t>(h_try), log_sum, steps)) {
      return true;
    }
    if (h_try < 0.5 * h_max) break;
  }
  return false;
}

namespace {

// The tail formula for one grid step h, given f's derivatives at 0 times
// scale^m (scale >= h).
bool em_tail_with_step(const SplitModel& model, const Run& run, std::int64_t b,
                       double log_b, const double* scaled, double scale,
                       int terms, std::int64_t h, double* log_sum,
                       double* steps) {
  const std::int64_t n = model.n();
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

  double sum = hd * grid + 0.5 * (1.0 - hd);
  // (1 - h^2i) f^(2i-1) = (scale^-(2i-1) - h (h / scale)^(2i-1)) F_(2i-1).
  const double ratio = hd / scale;
  const double inv_scale = 1.0 / scale;
  double ratio_power = ratio;    // (h / scale)^(2i-1)
  double inv_power = inv_scale;  // scale^-(2i-1)
  double term = 0.0;
  double before = 0.0;
  for (int i = 1; i <= terms; ++i) {
    before = term;
    term = kBernoulliOverFactorial[i - 1] *
           (inv_power - hd * ratio_power) * scaled[2 * i - 1];
    sum -= term;
    ratio_power *= ratio * ratio;
    inv_power *= inv_scale * inv_scale;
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

bool em_centre_log_sum(const SplitModel& model, std::int64_t lo,
                       std::int64_t hi, double log_lo, double log_hi,
                       double sigma, double* log_sum, double* steps) {
  constexpr int kOrders = 2 * kEmTerms - 1;
  const std::int64_t n = model.n();
  if (!(hi > lo)) return false;
  const double span = static_cast<double>(hi - lo);
  const double lo_d = static_cast<double>(lo);
  const double hi_d = static_cast<double>(hi);
  // f(t) = P(lo + t) / P(lo), and its derivatives at both ends.
  // A mirror-image stretch (lo + hi = n with P(k) = P(n - k)): P(hi + t) =
  // P(lo - t), so hi's slope and odd derivatives are lo's with the sign
  // turned, f(T) = 1, and node N - j is node j (lo + (N - j) h = n - (lo +
  // j h), exactly, with h = span / N a double with no rounding): one
  // derivative set and half the nodes.
  const bool mirror = lo + hi == n && splits_mirror(model);
  const double slope_lo = split_log_slope(model, lo_d);
  const double slope_hi = mirror ? -slope_lo : split_log_slope(model, hi_d);
  const double rate = std::max(std::fabs(slope_lo), std::fabs(slope_hi));
  const double w_hi = std::exp(log_hi - log_lo);  // f(span)
  const double h_max = std::min(sigma / kEmSigmaPerStep, kEmMaxStepRate / rate);
  // N a power of two, so that every node lo + j span / N is a double with
  // no rounding (span < 2^31, N < 2^21): the interpolant is valued where
  // the formula means it to be.
  double intervals = 1.0;
  while (span / intervals > h_max && intervals < 1048576.0) intervals *= 2.0;
  if (!(span / intervals >= 8.0) || !(span / intervals <= h_max)) return false;
  // A finer grid needs fewer corrections: the two ends' derivatives cost
  // about the square of their orders (their recursion), a node two log
  // densities. The weight of the first, in nodes' units, is the one that
  // timed fastest on the depth sweep's wide peaks (bench/depth_sweep.R at
  // means x1,000; a fifth of the multiply-adds' count, which overstated
  // the derivatives beside the logs of a node). Of the next few doublings,
  // the cheapest by that count.
  auto cost = [&](int terms_at) {
    const double orders = 2.0 * terms_at - 1.0;
    return (orders * orders + 16.0 * orders) / 40.0;
  };
  int terms = corrections_needed(span / intervals, sigma, rate);
  double best = cost(terms) + 2.0 * intervals;
  for (int doubling = 0; doubling < 3; ++doubling) {
    const double finer = 2.0 * intervals;
    if (!(span / finer >= 8.0)) break;
    const int terms_finer = corrections_needed(span / finer, sigma, rate);
    const double c = cost(terms_finer) + 2.0 * finer;
    if (!(c < best)) break;
    best = c;
    intervals = finer;
    terms = terms_finer;
  }
  const double h = span / intervals;
  if (lo_d < 3.0 * h || hi_d > static_cast<double>(n) - 3.0 * h) return false;

  double at_lo[kOrders + 1];  // h^m d^m/dt^m of P(lo + t) / P(lo) at 0
  double at_hi[kOrders + 1];  // the same of P(hi + t) / P(hi)
  value_derivatives(model, lo_d, 1, slope_lo, 2 * terms - 1, h, at_lo);
  *steps += 1.0;
  if (mirror) {
    for (int m = 0; m <= 2 * terms - 1; ++m) {
      at_hi[m] = m % 2 == 0 ? at_lo[m] : -at_lo[m];
    }
  } else {
    value_derivatives(model, hi_d, 1, slope_hi, 2 * terms - 1, h, at_hi);
    *steps += 1.0;
  }

  // The interior nodes, from the groups' log densities at real counts,
  // with each group's constant terms formed once, by the model.
  const GroupLogDensity& density_a = model.density_a();
  const GroupLogDensity& density_b = model.density_b();
  const double nd = static_cast<double>(n);
  const double origin = model.reference() + log_lo;
  double interior = 0.0;
  const auto count = static_cast<std::int64_t>(intervals);
  auto node = [&](std::int64_t j) {
    const double x = lo_d + static_cast<double>(j) * h;
    const double rel = density_a(x) + density_b(nd - x) - origin;
    *steps += 1.0;
    return std::exp(rel);
  };
  if (mirror && count >= 2) {
    // count is a power of two: the middle node once, the others in pairs.
    const std::int64_t half = count / 2;
    for (std::int64_t j = 1; j < half; ++j) interior += node(j);
    interior = 2.0 * interior + node(half);
  } else {
    for (std::int64_t j = 1; j < count; ++j) interior += node(j);
  }
  const double ends = mirror ? 1.0 : 0.5 * (1.0 + w_hi);
  double sum = h * (interior + ends) + ends;
  // The corrections, each end's series judged on its own: where the two
  // ends' terms nearly cancel, their sum would not show how fast either
  // shrinks.
  // (1 - h^2i) f^(2i-1) = (h^-(2i-1) - h) F_(2i-1).
  const double inv_h = 1.0 / h;
  double inv_power = inv_h;  // h^-(2i-1)
  double term_lo = 0.0, before_lo = 0.0, term_hi = 0.0, before_hi = 0.0;
  for (int i = 1; i <= terms; ++i) {
    const double c = kBernoulliOverFactorial[i - 1] * (inv_power - h);
    before_lo = term_lo;
    before_hi = term_hi;
    term_lo = -c * at_lo[2 * i - 1];
    term_hi = mirror ? term_lo : c * w_hi * at_hi[2 * i - 1];
    sum += term_lo + term_hi;
    inv_power *= inv_h * inv_h;
  }
  auto converged = [&](double term, double before) {
    if (term == 0.0) return true;
    const double next = std::fabs(term) * std::fabs(term / before);
    return std::fabs(term) < std::fabs(before) && next <= kEmLastTerm * sum;
  };
  if (!(sum > 0.0) || !converged(term_lo, before_lo) ||
      !converged(term_hi, before_hi)) {
    return false;
  }
  *log_sum = log_lo + std::log(sum);
  return true;
}

}  // namespace engine
}  // namespace zarvo
