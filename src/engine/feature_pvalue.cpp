// One feature's test: the observed split's probability, the tie rule and
// p = min(1, tail / total), by the exact engine or by the package's walk.

#include "feature_pvalue.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "cancel.h"
#include "exact_pvalue.h"
#include "group_moments.h"
#include "nbinom_split.h"
#include "region_pvalue.h"
#include "split_point.h"
#include "tolerances.h"
#include "walk.h"

namespace zarvo {
namespace engine {
namespace {

TestResult missing_result(Status status) {
  return TestResult{NAN, status, 0.0};
}

// Whether the walk's parametrisation keeps the digits its p-value needs.
//
// The walk takes each group's density from size = mu^2 / (var - mu) and
// prob = mu / var. The size is good to a few ulps (var - mu is exact where
// it is small, by Sterbenz), but 1 - prob, which the density forms from
// prob, is not: prob is rounded to within u = 2^-53 of itself, and 1 - prob
// = (var - mu) / var, about theta = (var - mu) / mu near the Poisson limit,
// then carries a relative error of up to u / theta: all of its digits once
// theta nears u. The error is known exactly: the residual of the division,
// fma(prob, var, -mu) = var (prob - mu / var), gives
//   e = (computed 1 - prob) / (1 - prob) - 1 = -fma(prob, var, -mu) / (var - mu).
// A relative error e in 1 - prob moves a group's log density at x by
// e (x - mu) (the derivative of size log prob + x log(1 - prob) in
// log(1 - prob) is x - mu), and a relative error of the size, a few u, by as
// little: the split's log P(k) gains a slope (e_a - e_b) k, which no
// normalisation cancels. So p = tail / total errs by about
// |e_a - e_b| |E_tail k - E_total k| (plus a few u per unit of k from the
// sizes), and the splits that matter lie within D = min(n, 2 |k_obs - n pi|
// + 5 sd) of each other and of the observed one, with n pi the mode's
// estimate (pi = mu_a / (mu_a + mu_b)) and sd the Gaussian conditional's,
// from the groups' variances at means scaled to the total, m (1 + s theta).
// The slope also moves every split's ratio to the observed one, P(j) /
// P(k_obs), by up to |e_a - e_b| D: beyond the tie tolerance it would part
// exact ties (a mirror image in a symmetric design) and flip splits in and
// out of the tail, a change of p that no bound on the sums' error covers.
// So the walk needs |e_a - e_b| D (plus 8 u for the sizes) below a tenth of
// the tie tolerance, kWalkPrecision: then ties stay ties and p's relative
// error stays below 1e-8. Where it exceeds
// kWalkPrecision the walk reports the precision status (at theta = 1e-15
// it was 18% off the binomial limit); elsewhere it is left alone, so its
// p stays calc_pvals' bit for bit.
bool walk_keeps_digits(std::int64_t k_a, std::int64_t k_sum, double mu_a,
                       double var_a, double mu_b, double var_b) {
  constexpr double u = DBL_EPSILON / 2.0;
  const double prob_a = mu_a / var_a;
  const double prob_b = mu_b / var_b;
  const double excess_a = var_a - mu_a;
  const double excess_b = var_b - mu_b;
  const double e_a = -std::fma(prob_a, var_a, -mu_a) / excess_a;
  const double e_b = -std::fma(prob_b, var_b, -mu_b) / excess_b;
  const double slope = std::fabs(e_a - e_b) + 8.0 * u;
  const double n = static_cast<double>(k_sum);
  const double theta_a = excess_a / mu_a;
  const double theta_b = excess_b / mu_b;
  // Scaled to the total: means n pi and n (1 - pi), from the means' ratio,
  // not their sum, which may overflow.
  const double pi = 1.0 / (1.0 + mu_b / mu_a);
  const double m_a = n * pi;
  const double m_b = n - m_a;
  const double v_a = m_a * (1.0 + (m_a / mu_a) * theta_a);
  const double v_b = m_b * (1.0 + (m_b / mu_b) * theta_b);
  const double sd = v_a + v_b > 0.0 ? std::sqrt(v_a * v_b / (v_a + v_b)) : 0.0;
  const double spread =
      2.0 * std::fabs(static_cast<double>(k_a) - m_a) + 5.0 * sd + 1.0;
  const double distance = std::isfinite(spread) ? std::fmin(n, spread) : n;
  return slope * distance <= kWalkPrecision;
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
  if (!walk_keeps_digits(k_a, k_sum, mu_a, var_a, mu_b, var_b)) {
    return missing_result(Status::precision);
  }
  const NbinomSplit split(k_sum, mu_a, var_a, mu_b, var_b);
  double evaluations = 0.0;
  // The walk polls for a cancel from inside the density it is handed: it
  // is the published walk's own code, which knows nothing of cancels; the
  // exception unwinds it (it holds no resources) to test_feature.
  std::int64_t until_poll = kWalkPollEvery;
  auto counted = [&](std::int64_t k) {
    evaluations += 1.0;
    if (--until_poll == 0) {
      poll_cancel(options.cancel);
      until_poll = kWalkPollEvery;
    }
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

// The exact engine's test of one feature.
TestResult exact_test(std::int64_t k_a, std::int64_t k_sum, double mu_a,
                      double var_a, double mu_b, double var_b,
                      const TestOptions& options) {
  GroupMoments a;
  GroupMoments b;
  if (!group_from_moments(mu_a, var_a, &a) ||
      !group_from_moments(mu_b, var_b, &b)) {
    return missing_result(Status::outside_model);
  }
  const ExactPvalue exact =
      options.region == Region::smallp
          ? exact_log_pvalue(k_a, k_sum, a, b, options.mid_p, nullptr,
                             options.cancel)
          : region_log_pvalue(k_a, k_sum, a, b, options.region, options.mid_p,
                              options.cancel);
  if (std::isnan(exact.log_p)) return missing_result(Status::outside_model);
  return TestResult{options.log_p ? exact.log_p : std::exp(exact.log_p),
                    Status::ok, exact.terms};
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
  // A raised cancel leaves either method by FeatureCancelled (cancel.h),
  // caught here: nothing of it reaches the caller, who sees the status.
  try {
    if (options.method == Method::walk) {
      // The walk is the published comparison: the small-p region only.
      if (options.region != Region::smallp) {
        return missing_result(Status::outside_model);
      }
      return walk_test(count_a, k_sum, mu_a, var_a, mu_b, var_b, options);
    }
    return exact_test(count_a, k_sum, mu_a, var_a, mu_b, var_b, options);
  } catch (const FeatureCancelled&) {
    return missing_result(Status::interrupted);
  }
}

}  // namespace engine
}  // namespace zarvo
