// The brute-force reference (brute_force.h).

#include "brute_force.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <Rmath.h>

namespace zarvo_test {
namespace {

constexpr long double kNegInf = -std::numeric_limits<long double>::infinity();

// log of a sum of weighted exponentials, kept as (largest log, sum of the
// terms relative to it) and rescaled whenever a larger term arrives, so no
// term underflows before it is compared with the others.
class LogSum {
 public:
  void add(long double log_term, long double weight) {
    if (weight == 0.0L || log_term == kNegInf) return;
    if (log_term > top_) {
      sum_ = sum_ * std::exp(top_ - log_term) + weight;
      top_ = log_term;
    } else {
      sum_ += weight * std::exp(log_term - top_);
    }
  }
  long double log() const {
    return sum_ > 0.0L ? top_ + std::log(sum_) : kNegInf;
  }

 private:
  long double top_ = kNegInf;
  long double sum_ = 0.0L;
};

const double kLogTie = std::log1p(1e-7);

// The weight of a split whose log probability is l in the p-value: 1 in the
// tail, 0 above it, 1/2 for a tie under mid-p.
long double weight(double l, double l_obs, bool mid_p) {
  if (!(l <= l_obs + kLogTie)) return 0.0L;
  if (mid_p && l >= l_obs - kLogTie) return 0.5L;
  return 1.0L;
}

struct Sums {
  LogSum total, tail, low, high;
  std::int64_t near_edge = 0;
  double max_abs_log = 0.0;
  void add(double l, double l_obs, bool mid_p, double slack) {
    max_abs_log = std::max(max_abs_log, std::fabs(l));
    total.add(l, 1.0L);
    tail.add(l, weight(l, l_obs, mid_p));
    const long double w_low = weight(l + slack, l_obs, mid_p);
    const long double w_high = weight(l - slack, l_obs, mid_p);
    low.add(l, w_low);
    high.add(l, w_high);
    if (w_low != w_high) ++near_edge;
  }
};

double log_p_of(const LogSum& part, const LogSum& total) {
  return static_cast<double>(std::min(0.0L, part.log() - total.log()));
}

}  // namespace

double log_group_density(double x, double mu, double var) {
  if (var == mu) return Rf_dpois(x, mu, 1);
  const double theta = (var - mu) / mu;
  const double size = mu / theta;
  if (x == 0.0 || !(x < 1e-10 * size)) return Rf_dnbinom_mu(x, size, mu, 1);
  // Here R's density takes the Poisson one with a correction that leaves out
  // a term of about mu^2 / (2 size), which can be far from small. Instead,
  // from the product form of the negative binomial coefficient,
  //   log NB(x) = sum_{j < x} log1p(j / size) + x log(mu) - lgamma(x + 1)
  //               - (size + x) log1p(mu / size),
  // with the sum from its power series in j / size < 1e-10: three terms
  // leave out less than 1e-30 of it.
  const long double s = size;
  const long double n = x;
  const long double s1 = n * (n - 1.0L) / 2.0L;                 // sum j
  const long double s2 = (n - 1.0L) * n * (2.0L * n - 1.0L) / 6.0L;  // j^2
  const long double s3 = s1 * s1;                               // j^3
  const long double sum = s1 / s - s2 / (2.0L * s * s) + s3 / (3.0L * s * s * s);
  return static_cast<double>(sum + n * std::log(static_cast<long double>(mu)) -
                             std::lgamma(n + 1.0L) -
                             (s + n) * std::log1p(mu / s));
}

double log_split_prob(std::int64_t k, std::int64_t k_sum, double mu_a,
                      double var_a, double mu_b, double var_b) {
  return log_group_density(static_cast<double>(k), mu_a, var_a) +
         log_group_density(static_cast<double>(k_sum - k), mu_b, var_b);
}

BruteForce brute_force(std::int64_t k_a, std::int64_t k_sum, double mu_a,
                       double var_a, double mu_b, double var_b, bool mid_p,
                       double slack, std::int64_t lo, std::int64_t hi) {
  auto l = [&](std::int64_t k) {
    return log_split_prob(k, k_sum, mu_a, var_a, mu_b, var_b);
  };
  const double l_obs = l(k_a);
  Sums sums;
  for (std::int64_t k = lo; k <= hi; ++k) sums.add(l(k), l_obs, mid_p, slack);

  // Beyond a log-concave window's end the step ratio only falls, so the
  // splits there sum to at most P(end) * r / (1 - r), r the ratio at the end.
  LogSum outside;
  auto bound_beyond = [&](std::int64_t end, std::int64_t next) {
    const long double log_end = l(end);
    const long double log_r = static_cast<long double>(l(next)) - log_end;
    if (!(log_r < 0.0L)) {
      outside.add(std::numeric_limits<long double>::infinity(), 1.0L);
      return;
    }
    outside.add(log_end + log_r - std::log(-std::expm1(log_r)), 1.0L);
  };
  if (lo > 0) bound_beyond(lo, lo - 1);
  if (hi < k_sum) bound_beyond(hi, hi + 1);

  BruteForce out;
  out.log_p = log_p_of(sums.tail, sums.total);
  out.log_p_low = log_p_of(sums.low, sums.total);
  out.log_p_high = log_p_of(sums.high, sums.total);
  out.log_outside = static_cast<double>(outside.log() - sums.total.log());
  out.n_near_edge = sums.near_edge;
  out.max_abs_log = sums.max_abs_log;
  return out;
}

double binomial_log_p(std::int64_t k_a, std::int64_t k_sum, double prob,
                      bool mid_p) {
  const double n = static_cast<double>(k_sum);
  const double l_obs = Rf_dbinom(static_cast<double>(k_a), n, prob, 1);
  Sums sums;
  for (std::int64_t k = 0; k <= k_sum; ++k) {
    sums.add(Rf_dbinom(static_cast<double>(k), n, prob, 1), l_obs, mid_p, 0.0);
  }
  return log_p_of(sums.tail, sums.total);
}

}  // namespace zarvo_test
