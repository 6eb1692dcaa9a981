// The workload shared by the micro-benchmark and the callgrind driver.

#ifndef ZARVO_BENCH_CASES_H
#define ZARVO_BENCH_CASES_H

#include <cstdint>

#include "nbinom_split.h"
#include "split_point.h"

namespace zarvo {
namespace bench {

inline constexpr std::int64_t kTotals[] = {10, 1000, 100000, 10000000,
                                           2147483647};

// The moments are those of two groups of 3 samples with equal per-sample
// means (the total shared in proportion) and dispersion 0.1: per-sample
// variance q + 0.1 q^2, so each group's sum has mean 3q, variance 3q + 0.3q^2.
struct Case {
  int k_lo, k_hi, k_sum;
  double p_obs, mu_a, var_a, mu_b, var_b;
};

// Half 0 is 0 ... k_mid, half 1 is k_mid + 1 ... k_sum.
inline Case make_case(std::int64_t k_sum, int half) {
  constexpr int kSamples = 3;
  constexpr double kDispersion = 0.1;
  const double q = static_cast<double>(k_sum) / (2 * kSamples);
  const double mu = kSamples * q;
  const double var = mu + kDispersion * kSamples * q * q;
  std::int64_t k_mid = 0;
  zarvo::split_point(k_sum, mu, mu, &k_mid);  // always defined here
  // The observed split: 30% to group A, a moderately changed feature.
  const zarvo::NbinomSplit split(k_sum, mu, var, mu, var);
  const double p_obs =
      split(static_cast<std::int64_t>(0.3 * static_cast<double>(k_sum))) *
      (1 + 1e-7);
  Case c{
      0,  static_cast<int>(k_mid), static_cast<int>(k_sum), p_obs, mu, var, mu,
      var};
  if (half == 1) {
    c.k_lo = static_cast<int>(k_mid + 1);
    c.k_hi = static_cast<int>(k_sum);
  }
  return c;
}

}  // namespace bench
}  // namespace zarvo

#endif  // ZARVO_BENCH_CASES_H
