// Whole split distributions, for tests that need every split.

#include "buffer.h"
#include "split_distribution.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "log_density.h"

namespace zarvo {
namespace engine {
namespace {

// The moments model steps from split to split by the ratio of neighbouring
// probabilities; every this many splits it re-anchors on the exact log
// densities, so the stepped logs carry at most this many roundings.
constexpr std::int64_t kAnchorEvery = 64;

// Where the scaled state of the samples recurrence is brought back to 1.
constexpr double kRescaleAbove = 1e280;
constexpr double kRescaleBelow = 1e-280;

void normalise(Buffer<double>* log_p) {
  const double total = log_sum_exp(log_p->data(), 0,
                                   static_cast<std::int64_t>(log_p->size()));
  for (double& v : *log_p) v -= total;
}

}  // namespace

double log_sum_exp(const double* v, std::int64_t begin, std::int64_t end) {
  double top = -INFINITY;
  for (std::int64_t i = begin; i < end; ++i) top = std::max(top, v[i]);
  if (!(top > -INFINITY)) return -INFINITY;
  double sum = 0.0;
  for (std::int64_t i = begin; i < end; ++i) sum += std::exp(v[i] - top);
  return top + std::log(sum);
}

bool moments_split_log_distribution(std::int64_t k_sum, const GroupMoments& a,
                                    const GroupMoments& b,
                                    Buffer<double>* log_p) {
  log_p->assign(static_cast<std::size_t>(k_sum + 1), 0.0);
  // f(x + 1) / f(x) = (x q + m) / (x + 1), with q = theta / (1 + theta) and
  // m = mu / (1 + theta): the Poisson limit (theta = 0) is the same formula
  // with no loss of digits as theta shrinks.
  const double q_a = a.theta / (1.0 + a.theta);
  const double m_a = a.mu / (1.0 + a.theta);
  const double q_b = b.theta / (1.0 + b.theta);
  const double m_b = b.mu / (1.0 + b.theta);
  double* out = log_p->data();
  for (std::int64_t k = 0; k <= k_sum; ++k) {
    if (k % kAnchorEvery == 0) {
      out[k] = log_density(a, static_cast<double>(k)) +
               log_density(b, static_cast<double>(k_sum - k));
    } else {
      const double j = static_cast<double>(k - 1);      // the step from j
      const double rest = static_cast<double>(k_sum - k);  // B's count at k
      const double ratio = ((j * q_a + m_a) * (rest + 1.0)) /
                           (static_cast<double>(k) * (rest * q_b + m_b));
      out[k] = out[k - 1] + std::log(ratio);
    }
    if (!std::isfinite(out[k])) return false;
  }
  normalise(log_p);
  return true;
}

void sample_sum_log_pmf(std::int64_t x_max, const double* means, int n,
                        double dispersion, double* log_pmf) {
  // With the probability generating function prod_i (1 + t_i (1 - z))^(-r),
  // t_i = dispersion m_i and r = 1 / dispersion,
  //   (x + 1) p(x + 1) = sum_i u_i(x),  u_i(x) = c_i u_i(x - 1) + a_i p(x),
  // with c_i = t_i / (1 + t_i) and a_i = m_i / (1 + t_i): every term is
  // positive, so nothing cancels, and each step costs one multiply-add per
  // sample. The state is kept in long double, scaled by a running factor
  // whose log is tracked, so the roundings of a long run stay far below a
  // double's and no value under- or overflows.
  Buffer<long double> u(static_cast<std::size_t>(n), 0.0L);
  Buffer<long double> c(static_cast<std::size_t>(n));
  Buffer<long double> a(static_cast<std::size_t>(n));
  double log_scale = 0.0;
  for (int i = 0; i < n; ++i) {
    const double t = dispersion * means[i];
    c[i] = static_cast<long double>(t) / (1.0L + t);
    a[i] = static_cast<long double>(means[i]) / (1.0L + t);
    log_scale -= dispersion > 0.0 ? std::log1p(t) / dispersion : means[i];
  }
  long double p = 1.0L;
  log_pmf[0] = log_scale;
  for (std::int64_t x = 0; x < x_max; ++x) {
    long double next = 0.0L;
    for (int i = 0; i < n; ++i) {
      u[i] = c[i] * u[i] + a[i] * p;
      next += u[i];
    }
    p = next / static_cast<long double>(x + 1);
    if (p > kRescaleAbove || p < kRescaleBelow) {
      const long double factor = 1.0L / p;
      log_scale += static_cast<double>(std::log(p));  // p may pass a double
      for (int i = 0; i < n; ++i) u[i] *= factor;
      p = 1.0L;
    }
    log_pmf[x + 1] = log_scale + std::log(static_cast<double>(p));
  }
}

bool samples_split_log_distribution(std::int64_t k_sum,
                                    const Buffer<double>& means_a,
                                    const Buffer<double>& means_b,
                                    double dispersion,
                                    Buffer<double>* log_p) {
  const std::size_t size = static_cast<std::size_t>(k_sum + 1);
  Buffer<double> pmf_b(size);
  log_p->assign(size, 0.0);
  sample_sum_log_pmf(k_sum, means_a.data(), static_cast<int>(means_a.size()),
                     dispersion, log_p->data());
  sample_sum_log_pmf(k_sum, means_b.data(), static_cast<int>(means_b.size()),
                     dispersion, pmf_b.data());
  double* out = log_p->data();
  for (std::int64_t k = 0; k <= k_sum; ++k) {
    out[k] += pmf_b[static_cast<std::size_t>(k_sum - k)];
    if (!std::isfinite(out[k])) return false;
  }
  normalise(log_p);
  return true;
}

}  // namespace engine
}  // namespace zarvo
