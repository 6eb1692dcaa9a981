// The tail formula, with the polygamma functions of its derivatives.

#include "tail_formula.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <Rmath.h>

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
  for (int m = 2; m <= orders; ++m) {
    d[m - 1] = (finite_size ? polygamma(m - 1, y + g.size) : 0.0) -
               polygamma(m - 1, y + 1.0);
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
bool em_tail_with_step(const SplitModel& model, const Run& run, std::int64_t b,
                       double log_b, const double* phi, std::int64_t h,
                       double* log_sum, double* steps);
}  // namespace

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
  // Where the first correction left out is too large, the same formula with
  // half the step (its i-th correction shrinks by 4^i, the rest as fast),
  // and with a quarter of it, before the tail is summed otherwise.
  for (double h_try = h_max; h_try >= 8.0; h_try *= 0.5) {
    if (em_tail_with_step(model, run, b, log_b, phi,
                          static_cast<std::int64_t>(h_try), log_sum, steps)) {
      return true;
    }
    if (h_try < 0.5 * h_max) break;
  }
  return false;
}

namespace {

// The tail formula for one grid step h, given phi, the derivatives of
// log f at 0.
bool em_tail_with_step(const SplitModel& model, const Run& run, std::int64_t b,
                       double log_b, const double* phi, std::int64_t h,
                       double* log_sum, double* steps) {
  constexpr int kOrders = 2 * kEmTerms - 1;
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

}  // namespace engine
}  // namespace zarvo
