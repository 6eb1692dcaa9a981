// The brute-force reference (brute_force.h).

#include "brute_force.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <Rmath.h>

#include "engine/split_deviance.h"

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

namespace {

// log(1 + t) - t without the cancellation for small t.
long double log1pmx(long double t) {
  if (std::fabs(t) > 1e-2L) return std::log1p(t) - t;
  // -t^2/2 + t^3/3 - ...: 14 terms leave out less than 1e-28 of it.
  long double term = -t * t;
  long double sum = 0.0L;
  for (int m = 2; m <= 15; ++m) {
    sum += term / m;
    term *= -t;
  }
  return sum;
}

// Stirling's series of lgamma(z) without its leading terms; its next term
// is below 1e-30 for the z >= 1e4 it is used at.
long double stirling_rest(long double z) {
  const long double z2 = z * z;
  return 1.0L / (12.0L * z) - 1.0L / (360.0L * z * z2) +
         1.0L / (1260.0L * z * z2 * z2);
}

// Sizes from which R's negative binomial density loses digits (some 1e-11
// absolute at 1e5, 4e-8 from 1e10 on, and worse where x is tiny beside the
// size): from here on the density is formed in long double instead, as
//   log NB(x) = log Pois(x; mu) + T(x) - size log1pmx(theta)
//               - x log1p(theta)                         (theta <= 1),
//   log NB(x) = x (log(mu) - log1p(theta)) + T(x) - lgamma(x + 1)
//               - size log1p(theta)                      (theta > 1),
//   T(x) = sum_{j < x} log1p(j / size) = lgamma(x + size) - lgamma(size)
//          - x log(size),
// exact for whole x. The Poisson density is R's, whose error is relative to
// its own (moderate) size.
constexpr double kLargeSize = 1e4;
// T is summed term by term up to here and from Stirling's series beyond.
constexpr double kSummedTerms = 1e4;

// One group's log density at whole x, stepping x by one cheaply: the
// brute force asks for consecutive counts.
class GroupDensity {
 public:
  GroupDensity(double mu, double var)
      : mu_(mu), var_(var), theta_((var - mu) / mu), size_(mu / theta_) {}

  long double at(double x) {
    if (var_ == mu_) return Rf_dpois(x, mu_, 1);
    if (!(size_ >= kLargeSize) || !std::isfinite(size_)) {
      return Rf_dnbinom_mu(x, size_, mu_, 1);
    }
    const long double s = size_;
    const long double theta = theta_;
    if (theta <= 1.0L) {
      return Rf_dpois(x, mu_, 1) + sum_to(x) - s * log1pmx(theta) -
             static_cast<long double>(x) * std::log1p(theta);
    }
    // Far from the Poisson limit the density at 0, -size log1p(theta), is
    // a large number (with a huge size) that every count shares: it is left
    // out, which shifts every split of the total alike and leaves p as it
    // is, while the part that varies keeps its digits.
    const long double xl = x;
    return xl * (std::log(static_cast<long double>(mu_)) - std::log1p(theta)) +
           sum_to(x) - std::lgamma(xl + 1.0L);
  }

 private:
  // T(x), from T(x -+ 1) where the last call was there.
  long double sum_to(double x) {
    const long double s = size_;
    if (have_last_ && x == last_x_ + 1.0) {
      last_sum_ += std::log1p(static_cast<long double>(last_x_) / s);
    } else if (have_last_ && x == last_x_ - 1.0) {
      last_sum_ -= std::log1p(static_cast<long double>(x) / s);
    } else if (x <= kSummedTerms) {
      last_sum_ = 0.0L;
      for (double j = 0; j < x; ++j) {
        last_sum_ += std::log1p(static_cast<long double>(j) / s);
      }
    } else {
      const long double xl = x;
      const long double u = xl / s;
      last_sum_ = s * log1pmx(u) + (xl - 0.5L) * std::log1p(u) +
                  stirling_rest(xl + s) - stirling_rest(s);
    }
    have_last_ = true;
    last_x_ = x;
    return last_sum_;
  }

  double mu_, var_, theta_, size_;
  bool have_last_ = false;
  double last_x_ = 0.0;
  long double last_sum_ = 0.0L;
};

}  // namespace

double log_group_density(double x, double mu, double var) {
  return static_cast<double>(GroupDensity(mu, var).at(x));
}

double log_split_prob(std::int64_t k, std::int64_t k_sum, double mu_a,
                      double var_a, double mu_b, double var_b) {
  return log_group_density(static_cast<double>(k), mu_a, var_a) +
         log_group_density(static_cast<double>(k_sum - k), mu_b, var_b);
}

BruteForce brute_force(std::int64_t k_a, std::int64_t k_sum, double mu_a,
                       double var_a, double mu_b, double var_b, bool mid_p,
                       double slack, std::int64_t lo, std::int64_t hi) {
  GroupDensity a(mu_a, var_a);
  GroupDensity b(mu_b, var_b);
  auto l = [&](std::int64_t k) {
    return static_cast<double>(a.at(static_cast<double>(k)) +
                               b.at(static_cast<double>(k_sum - k)));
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

namespace {

// Half the unit deviance of a negative binomial (size = mu / theta) or, at
// var == mu, Poisson count y against its mean mu, from its definition.
long double half_deviance(long double y, double mu, double var) {
  const long double m = mu;
  const long double theta = (static_cast<long double>(var) - m) / m;
  const bool poisson = var == mu || !(theta > 0.0L);
  const long double y_log = y > 0.0L ? y * std::log(y / m) : 0.0L;
  if (poisson) return y_log - y + m;
  const long double s = m / theta;
  if (y == 0.0L) return s * std::log1p(m / s);
  return y_log - (y + s) * std::log((y + s) / (m + s));
}

}  // namespace

RegionBruteForce brute_force_region(std::int64_t k_a, std::int64_t k_sum,
                                    double mu_a, double var_a, double mu_b,
                                    double var_b, int region, bool mid_p) {
  GroupDensity a(mu_a, var_a);
  GroupDensity b(mu_b, var_b);
  auto l = [&](std::int64_t k) -> long double {
    return a.at(static_cast<double>(k)) + b.at(static_cast<double>(k_sum - k));
  };
  auto deviance = [&](std::int64_t k) {
    return 2.0L * (half_deviance(static_cast<long double>(k), mu_a, var_a) +
                   half_deviance(static_cast<long double>(k_sum - k), mu_b,
                                 var_b));
  };
  RegionBruteForce out{0.0, 0, 0.0};
  LogSum total, lower, upper, in_region, tied;
  const long double d_obs = deviance(k_a);
  const long double scale = std::fabs(d_obs);
  const long double tie = zarvo::engine::kDevianceTieTolerance * scale;
  for (std::int64_t k = 0; k <= k_sum; ++k) {
    const long double lk = l(k);
    out.max_abs_log = std::max(out.max_abs_log,
                               static_cast<double>(std::fabs(lk)));
    total.add(lk, 1.0L);
    if (region == 1) {
      if (k <= k_a) lower.add(lk, 1.0L);
      if (k >= k_a) upper.add(lk, 1.0L);
      continue;
    }
    const long double d = deviance(k);
    if (d >= d_obs - tie) in_region.add(lk, 1.0L);
    if (d >= d_obs - tie && d <= d_obs + tie) tied.add(lk, 1.0L);
    for (const long double edge : {d_obs - tie, d_obs + tie}) {
      if (std::fabs(d - edge) <= 1e-12L * scale && k != k_a) ++out.n_near_edge;
    }
  }
  long double log_part;
  if (region == 1) {
    const long double smaller = std::min(lower.log(), upper.log());
    const long double l_obs = l(k_a);
    log_part = mid_p ? smaller + std::log(2.0L - std::exp(l_obs - smaller))
                     : std::log(2.0L) + smaller;
  } else {
    log_part = in_region.log();
    if (mid_p) log_part += std::log1p(-0.5L * std::exp(tied.log() - log_part));
  }
  out.log_p = static_cast<double>(std::min(0.0L, log_part - total.log()));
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
