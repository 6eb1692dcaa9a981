// One feature's test: the observed split's probability, the tie rule and
// p = min(1, tail / total), by the exact engine or by the package's walk.

#include "feature_pvalue.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "exact_pvalue.h"
#include "group_moments.h"
#include "nbinom_split.h"
#include "split_point.h"
#include "walk.h"

namespace zarvo {
namespace engine {
namespace {

TestResult missing_result(Status status) {
  return TestResult{NAN, status, 0.0};
}

// The walk of the .Call routine calc_pvals, with the same split point, the
// same split probability and the same two ranges, so its sums are the
// routine's bit for bit; here the evaluations are counted as well.
TestResult walk_test(std::int64_t k_a, std::int64_t k_sum, double mu_a,
                     double var_a, double mu_b, double var_b,
                     const TestOptions& options) {
  // The walk's parametrisation needs var > mu (a finite size) and a mean
  // whose square is finite.
  if (!(std::isfinite(mu_a) && std::isfinite(var_a) && std::isfinite(mu_b) &&
        std::isfinite(var_b) && mu_a > 0.0 && mu_b > 0.0 && var_a > mu_a &&
        var_b > mu_b && std::isfinite(mu_a * mu_a) &&
        std::isfinite(mu_b * mu_b))) {
    return missing_result(Status::outside_model);
  }
  std::int64_t k_mid = 0;
  if (!split_point(k_sum, mu_a, mu_b, &k_mid)) {
    return missing_result(Status::outside_model);
  }
  const NbinomSplit split(k_sum, mu_a, var_a, mu_b, var_b);
  double evaluations = 0.0;
  auto counted = [&](std::int64_t k) {
    evaluations += 1.0;
    return split(k);
  };
  const double p_obs = split(k_a);
  const double threshold = p_obs * (1.0 + kTieTolerance);
  const ProbSums below =
      walk_from_both_ends(0, k_mid, threshold, options.eps, counted);
  const ProbSums above =
      walk_from_both_ends(k_mid + 1, k_sum, threshold, options.eps, counted);
  const double total = below.total + above.total;
  const double tail = below.tail + above.tail;
  // Below the normal range the ratio of the two sums is rounding noise.
  if (!(total >= DBL_MIN && tail >= DBL_MIN)) {
    return TestResult{NAN, Status::underflow, evaluations + 1.0};
  }
  const double p = std::fmin(1.0, tail / total);
  return TestResult{options.log_p ? std::log(p) : p, Status::ok,
                    evaluations + 1.0};
}

}  // namespace

TestResult test_feature(double k_a, double k_b, double mu_a, double var_a,
                        double mu_b, double var_b, const TestOptions& options) {
  // A NaN moment is outside the model, like an infinite one: only the
  // caller can tell R's NA from other NaNs, and it reports those as missing.
  if (std::isnan(k_a) || std::isnan(k_b)) return missing_result(Status::missing);
  const std::int64_t count_a = static_cast<std::int64_t>(k_a);
  const std::int64_t k_sum = count_a + static_cast<std::int64_t>(k_b);
  if (k_sum == 0) {
    return TestResult{options.log_p ? 0.0 : 1.0, Status::ok, 0.0};
  }
  if (options.method == Method::walk) {
    return walk_test(count_a, k_sum, mu_a, var_a, mu_b, var_b, options);
  }
  GroupMoments a;
  GroupMoments b;
  if (!group_from_moments(mu_a, var_a, &a) ||
      !group_from_moments(mu_b, var_b, &b)) {
    return missing_result(Status::outside_model);
  }
  const ExactPvalue exact = exact_log_pvalue(count_a, k_sum, a, b, options.mid_p);
  if (std::isnan(exact.log_p)) return missing_result(Status::outside_model);
  return TestResult{options.log_p ? exact.log_p : std::exp(exact.log_p),
                    Status::ok, exact.terms};
}

}  // namespace engine
}  // namespace zarvo
