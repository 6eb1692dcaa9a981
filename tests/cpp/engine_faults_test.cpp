// Faults once found in the engine, each against a reference of its own:
// log p where the tail threshold underflows beside the last split known
// above it, totals in the tens of millions with tiny means (the log
// densities 1e8 and more), moments up to the largest double, a cancel raised
// inside one long feature (both methods), the walk's parametrisation
// near the Poisson limit, and sizes near either end of the doubles.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>

#include "brute_force.h"
#include "feature_pvalue.h"
#include "nbinom_split.h"
#include "split_point.h"
#include "walk.h"

namespace {

using zarvo::engine::Method;
using zarvo::engine::Status;
using zarvo::engine::test_feature;
using zarvo::engine::TestOptions;
using zarvo::engine::TestResult;

double exact_log_p(double k_a, double k_b, double mu_a, double var_a,
                   double mu_b, double var_b) {
  TestOptions options;
  options.log_p = true;
  const TestResult got = test_feature(k_a, k_b, mu_a, var_a, mu_b, var_b, options);
  EXPECT_EQ(got.status, Status::ok);
  return got.p;
}

// log(sum exp(l)) over l[0 ... n], in long double.
long double log_sum(const long double* l, std::int64_t n) {
  long double top = l[0];
  for (std::int64_t i = 1; i <= n; ++i) top = std::fmax(top, l[i]);
  long double sum = 0.0L;
  for (std::int64_t i = 0; i <= n; ++i) sum += std::exp(l[i] - top);
  return top + std::log(sum);
}

// log p over every split of a small total from long-double log densities
// (log-gamma functions, no recurrence): the tie rule of the engine.
long double lgamma_log_p(std::int64_t k_a, std::int64_t n, double mu_a,
                         double var_a, double mu_b, double var_b) {
  auto log_density = [](long double x, double mu, double var) {
    if (var == mu) {
      return x * std::log(static_cast<long double>(mu)) - mu -
             std::lgamma(x + 1.0L);
    }
    const long double theta = (static_cast<long double>(var) - mu) / mu;
    const long double size = mu / theta;
    return std::lgamma(x + size) - std::lgamma(size) - std::lgamma(x + 1.0L) +
           size * std::log(size / (size + mu)) +
           x * std::log(mu / (size + mu));
  };
  long double l[1001];
  long double tail[1001];
  std::int64_t n_tail = -1;
  for (std::int64_t k = 0; k <= n; ++k) {
    l[k] = log_density(k, mu_a, var_a) + log_density(n - k, mu_b, var_b);
  }
  for (std::int64_t k = 0; k <= n; ++k) {
    if (l[k] <= l[k_a] + std::log1p(1e-7L)) tail[++n_tail] = l[k];
  }
  return log_sum(tail, n_tail) - log_sum(l, n);
}

// A size far below a mean of 1e-27 beside a Poisson mean of 1e-32: every
// step between splits is a factor of 1e30 or more, so the tail's first split
// on the run that rises to the largest split lies where the threshold,
// relative to the splits just above it, is far below the smallest double.
// Those splits (1 ... 4 in the first case) were left out of the tail.
TEST(EngineFaults, LogPWhereTheThresholdUnderflows) {
  struct Case {
    std::int64_t k_a, n;
    double mu_a, var_a, mu_b;
  };
  const Case cases[] = {
      {0, 30, 1.5e-27, 1.5e80, 7.1e-33},  // log p about -1983
      {0, 24, 1.5e-27, 1.5e80, 7.1e-33},
      {1, 30, 1.5e-27, 1.5e80, 7.1e-33},
      {0, 50, 3e-20, 2e60, 1e-25},
      {2, 40, 1e-30, 1e90, 1e-36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k_a " << c.k_a << " of " << c.n
                                    << ", mu_a " << c.mu_a);
    const double want = static_cast<double>(
        lgamma_log_p(c.k_a, c.n, c.mu_a, c.var_a, c.mu_b, c.mu_b));
    ASSERT_LT(want, -745.0);  // p itself underflows: log p is the result
    const double got = exact_log_p(c.k_a, c.n - c.k_a, c.mu_a, c.var_a, c.mu_b,
                                   c.mu_b);
    EXPECT_LE(std::fabs(got / want - 1.0), 1e-10)
        << "log p " << got << ", reference " << want;
  }
}

// Tiny means beside a total of 3e7 with a shared, tiny theta: the split is
// close to a beta-binomial as wide as the range, and every exact log
// density is some -4e8, whose rounding alone moved P by 1e-7 where the
// log values came from differences of them. The reference is a long-double
// recurrence over every split.
TEST(EngineFaults, TinyMeansBesideAHugeTotal) {
  const double mu_a = 3.358e-6;
  const double var_a = mu_a * (1 + 1.1155e-6);
  const double mu_b = 1.301e-6;
  const double var_b = mu_b * (1 + 1.1155e-6);
  const std::int64_t n = 30000000;
  const std::int64_t k_a = 15000000;  // far from the mode, some 2.8e7
  const double theta_a = (var_a - mu_a) / mu_a;
  const double theta_b = (var_b - mu_b) / mu_b;
  using L = long double;
  const L ma = mu_a, ta = theta_a, mb = mu_b, tb = theta_b, nd = n;
  auto ratio = [&](std::int64_t k) {  // P(k + 1) / P(k)
    const L kd = k;
    return (ma + kd * ta) / ((1 + ta) * (kd + 1)) * ((1 + tb) * (nd - kd)) /
           (mb + (nd - kd - 1) * tb);
  };
  // Two passes: the observed split's and the largest split's log values,
  // then the sums relative to the largest.
  L w = 1, log_scale = 0, log_obs = 0, log_max = -INFINITY, w_max = 0;
  for (std::int64_t k = 0; k <= n; ++k) {
    if (k == k_a) log_obs = std::log(w) + log_scale;
    w_max = std::fmax(w_max, w);
    if (k == n) break;
    w *= ratio(k);
    if (w > 1e300L || w < 1e-300L) {
      log_max = std::fmax(log_max, std::log(w_max) + log_scale);
      log_scale += std::log(w);
      w = 1;
      w_max = 0;
    }
  }
  log_max = std::fmax(log_max, std::log(w_max) + log_scale);
  const L log_threshold = log_obs + std::log1p(1e-7L);
  L total = 0, tail = 0;
  w = 1;
  log_scale = 0;
  L to_share = std::exp(-log_max), w_threshold = std::exp(log_threshold);
  for (std::int64_t k = 0; k <= n; ++k) {
    total += w * to_share;
    if (w <= w_threshold) tail += w * to_share;
    if (k == n) break;
    w *= ratio(k);
    if (w > 1e300L || w < 1e-300L) {
      log_scale += std::log(w);
      w = 1;
      to_share = std::exp(log_scale - log_max);
      w_threshold = std::exp(log_threshold - log_scale);
    }
  }
  const double want = static_cast<double>(tail / total);
  TestOptions options;
  const TestResult got = test_feature(static_cast<double>(k_a),
                                      static_cast<double>(n - k_a), mu_a,
                                      var_a, mu_b, var_b, options);
  ASSERT_EQ(got.status, Status::ok);
  EXPECT_LE(std::fabs(got.p / want - 1.0), 1e-10)
      << "p " << got.p << ", reference " << want;
}

// log p of k_a of n where P(k) is proportional to exp(k log_odds) / (k!
// (n - k)!), a binomial whose success probability may round to 1: in long
// double, from log-gamma functions, over every split of a small total.
long double binomial_odds_log_p(std::int64_t k_a, std::int64_t n,
                                long double log_odds) {
  long double l[1001];
  long double tail[1001];
  std::int64_t n_tail = -1;
  for (std::int64_t k = 0; k <= n; ++k) {
    l[k] = k * log_odds - std::lgamma(k + 1.0L) - std::lgamma(n - k + 1.0L);
  }
  for (std::int64_t k = 0; k <= n; ++k) {
    if (l[k] <= l[k_a] + std::log1p(1e-7L)) tail[++n_tail] = l[k];
  }
  return log_sum(tail, n_tail) - log_sum(l, n);
}

// Means and variances up to the largest double are inside the model: the
// sizes are some 1e308 beside counts of a few, so each group is Poisson
// with mean m = mu / (1 + theta) to far beyond double precision, and the
// split is binomial with odds m_a / m_b. These were NA: size + mu
// overflowed in the density, and the observed split's log density in the
// sum of the two groups'.
TEST(EngineFaults, MomentsUpToTheLargestDouble) {
  struct Case {
    std::int64_t k_a, n;
    double mu_a, var_a, mu_b, var_b;
  };
  const Case cases[] = {
      {5, 10, 1e308, 1.7e308, 1e-300, 1e-300},  // log p about -6992
      {3, 4, 1e308, 1.7e308, 1e308, 1.2e308},
      {40, 100, 1.7e308, 1.79e308, 1e308, 1.5e308},
      {7, 9, 1e308, 1e308, 3e307, 9e307},  // Poisson beside a huge size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k_a " << c.k_a << " of " << c.n
                                    << ", mu_a " << c.mu_a << ", mu_b "
                                    << c.mu_b);
    auto log_m = [](double mu, double var) {
      return std::log(static_cast<long double>(mu)) -
             std::log1p((static_cast<long double>(var) - mu) / mu);
    };
    const double want = static_cast<double>(binomial_odds_log_p(
        c.k_a, c.n, log_m(c.mu_a, c.var_a) - log_m(c.mu_b, c.var_b)));
    const double got =
        exact_log_p(c.k_a, c.n - c.k_a, c.mu_a, c.var_a, c.mu_b, c.var_b);
    EXPECT_LE(std::fabs(got - want), 1e-10 * std::fmax(1.0, std::fabs(want)))
        << "log p " << got << ", reference " << want;
  }
  // A total of 1.5e7 with both means near 1e300: binomial with success
  // probability m_a / (m_a + m_b) = 0.1. All of it to A is the only split
  // in the tail (the other end, all to B, is 1e14 times likelier), so log p
  // is n log 0.1; the anchors lie 1.35e7 splits from the observed one,
  // beyond those stepped to, where differences of log densities of -1e300
  // meant nothing.
  const double n = 1.5e7;
  const double got = exact_log_p(n, 0, 1e300, 2e300, 9e300, 1.8e301);
  const long double pi = 5e299L / (5e299L + 4.5e300L);
  const double want = static_cast<double>(n * std::log(pi));
  EXPECT_LE(std::fabs(got / want - 1.0), 1e-10)
      << "log p " << got << ", reference " << want;
}

// A size just below the largest double (a mean near 1e299 whose theta is
// some 1e-9) beside a size far below the smallest (a tiny mean with a huge
// theta): the density's series formed 2 x before multiplying by v, which
// overflowed for x near the largest double, so the observed split's log
// density was -Inf and the moments were reported outside the model. The
// first group is certain to be 0 but for the size s: P_a(k) / P_a(0) =
// Gamma(k + s) / (Gamma(s) k!) q^k, and the second Poisson with mean m =
// mu / (1 + theta) to within n / size; the tail is the observed split to
// within e^-600 (every step away from 0 is a factor of e^-600 and more), so
// log p = log P(k_a) / P(0), taken here in long double.
TEST(EngineFaults, SizeNearTheLargestDouble) {
  struct Case {
    double k_a, k_b, mu_a, var_a, mu_b, var_b;
  };
  const Case cases[] = {
      {3, 1547, 0x1.000000000f6p-511, 0x1.000000000004p-127,
       0x1.100000000004p+993, 0x1.100000040004p+993},
      {2139062143, 8397058, 0x1.0df0007a37f7fp+17, 0x1.425f774p+992,
       0x1.d7d7d7d7d287dp+984, 0x1.d7d7d7d7d7d7dp+984},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k_a " << c.k_a << ", k_b " << c.k_b);
    const long double k = c.k_a;
    const long double n = k + c.k_b;
    const long double theta_a = (static_cast<long double>(c.var_a) - c.mu_a) / c.mu_a;
    const long double size_a = c.mu_a / theta_a;
    const long double theta_b = (static_cast<long double>(c.var_b) - c.mu_b) / c.mu_b;
    const long double log_m_b = std::log(static_cast<long double>(c.mu_b)) -
                                std::log1p(theta_b);
    const long double log_q_a = -std::log1p(1.0L / theta_a);
    // Gamma(k + s) / Gamma(s) = s Gamma(k + s) / Gamma(1 + s), s tiny.
    const long double want =
        std::log(size_a) + std::lgamma(k + size_a) - std::lgamma(1.0L + size_a) -
        std::lgamma(k + 1.0L) + k * log_q_a + std::lgamma(n + 1.0L) -
        std::lgamma(n - k + 1.0L) - k * log_m_b;
    const double got =
        exact_log_p(c.k_a, c.k_b, c.mu_a, c.var_a, c.mu_b, c.var_b);
    EXPECT_LE(std::fabs(got / static_cast<double>(want) - 1.0), 1e-10)
        << "log p " << got << ", reference " << static_cast<double>(want);
  }
}

// Means just above the smallest normal double (sizes some 5e-306): every
// split is far out, and log p was 0. Against the brute force over every
// split.
TEST(EngineFaults, MeansNearTheSmallestNormalDouble) {
  const double mu_a = 0x1.0000ap-1019, var_a = 0x1.04ep-1019;
  const double mu_b = 0x1.03967p-1019, var_b = 0x1.0568p-1019;
  const zarvo_test::BruteForce want =
      zarvo_test::brute_force(221, 781, mu_a, var_a, mu_b, var_b, false);
  ASSERT_LT(want.log_p, -1000.0);
  const double got = exact_log_p(221, 560, mu_a, var_a, mu_b, var_b);
  EXPECT_LE(std::fabs(got / want.log_p - 1.0), 1e-10)
      << "log p " << got << ", brute force " << want.log_p;
}

// A total 100 times the means' sum with unequal thetas (6703 and 7267,
// both sizes in the gamma form): the far forms' linear term, (k - k_obs)
// log(q_a / q_b), took log(q_a / q_b) as a difference of two logs of 0.08,
// whose ulps, times the 4.6e7 splits to the peak, moved the total by 2e-10
// (log p -374.17380415327568). The reference: the split ratio's
// recurrence over every split in long double, from the observed split.
TEST(EngineFaults, FarOutTiltOverTensOfMillionsOfSplits) {
  const std::int64_t k_a = 6, k_b = 52102075;
  const double mu_a = 0.054632721, var_a = 397.07863;
  const double mu_b = 461685.02, var_b = 3.0951056e+09;
  const std::int64_t n = k_a + k_b;
  auto m_and_q = [](double mu, double var, long double* m, long double* q) {
    const long double theta = (static_cast<long double>(var) - mu) / mu;
    *m = mu / (1.0L + theta);
    *q = theta / (1.0L + theta);
  };
  long double m_a, q_a, m_b, q_b;
  m_and_q(mu_a, var_a, &m_a, &q_a);
  m_and_q(mu_b, var_b, &m_b, &q_b);
  const long double nd = static_cast<long double>(n);
  // P(k + 1) / P(k), the engine's parametrisation in long double.
  auto ratio = [&](long double k) {
    return (m_a + k * q_a) / (k + 1.0L) * (nd - k) /
           (m_b + (nd - k - 1.0L) * q_b);
  };
  // P relative to the observed split stays within e^+-400 here, so a
  // running product in long double holds it (5e7 roundings of 5e-20 drift
  // by far less than 1e-10).
  const long double threshold = 1.0L + 1e-7L;
  long double total = 1.0L, tail = 1.0L, w = 1.0L;
  for (std::int64_t k = k_a; k > 0; --k) {
    w /= ratio(static_cast<long double>(k - 1));
    total += w;
    if (w <= threshold) tail += w;
  }
  w = 1.0L;
  for (std::int64_t k = k_a; k < n; ++k) {
    w *= ratio(static_cast<long double>(k));
    total += w;
    if (w <= threshold) tail += w;
  }
  const double want = static_cast<double>(std::log(tail) - std::log(total));
  const double got = exact_log_p(k_a, k_b, mu_a, var_a, mu_b, var_b);
  EXPECT_LE(std::fabs(got - want), 1e-10)
      << "log p " << got << ", reference " << want;
}

// The same term with one theta tiny beside the other (1.8e-14 and 8e-6,
// sizes of 5.5e-17 and 3.7e-25): log1p of the thetas' relative difference
// is then log1p of nearly -1, which loses the digits of 1 + x (log p was
// off by 1.3e-4). Against the brute force over every split, which agrees
// with a 300-bit sum of the log-gamma densities to 1e-15 here.
TEST(EngineFaults, FarOutTiltWithOneThetaTinyBesideTheOther) {
  const double mu_a = 0x1.4484bfeebc239p-100, var_a = 0x1.4484bfeebc2ap-100;
  const double mu_b = 0x1.e6c61fe61a3efp-99, var_b = 0x1.e6c71fe63a3efp-99;
  const zarvo_test::BruteForce want =
      zarvo_test::brute_force(1894, 2491, mu_a, var_a, mu_b, var_b, false);
  const double got = exact_log_p(1894, 597, mu_a, var_a, mu_b, var_b);
  EXPECT_LE(std::fabs(got / want.log_p - 1.0), 1e-12)
      << "log p " << got << ", brute force " << want.log_p;
}

// A stretch of 10661 splits whose smooth-sum quadrature never converges
// took all of its 4000 panels (60,000 evaluations, 12 of the feature's 14
// ms) before it was stepped; the panels are now bounded by the stretch's
// length too. The work, not the time: the feature's evaluations stay a
// small multiple of its 13,000 or so.
TEST(EngineFaults, SmoothSumRefusalCostsNoMoreThanStepping) {
  TestOptions options;
  options.log_p = true;
  const TestResult got = test_feature(159542595, 32952700, 59.362208,
                                      10209.36722, 40264.82026,
                                      9.204781313e+10, options);
  EXPECT_EQ(got.status, Status::ok);
  EXPECT_LT(got.p, -9e5);
  EXPECT_LT(got.terms, 20000.0);
}

// A cancel raised 100 ms into a feature that takes seconds (a minute and
// more for the exact one, several seconds for the walk over 1.2e8 splits)
// ends it with Status::interrupted well within a second of the flag.
TEST(EngineFaults, CancelInsideOneFeature) {
  struct Case {
    const char* name;
    Method method;
    double k_a, k_b, mu_a, var_a, mu_b, var_b;
  };
  const Case cases[] = {
      {"exact", Method::exact, 644245094, 1503238553, 1, 1 + 1e5, 1.7,
       1.7 * (1 + 1e5)},
      {"walk", Method::walk, 6e7, 6e7, 6e7, 1.2e8, 6e7, 1.2e8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel{false};
    TestOptions options;
    options.method = c.method;
    options.log_p = true;
    options.cancel = &cancel;
    std::thread raiser([&cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    const TestResult got = test_feature(c.k_a, c.k_b, c.mu_a, c.var_a, c.mu_b,
                                        c.var_b, options);
    const double seconds = std::chrono::duration<double>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    raiser.join();
    if (c.method == Method::exact && got.status == Status::ok) {
      // The exact method's work is bounded at any depth (the smooth formula
      // takes the long runs this feature once walked for 90 s): finishing
      // before the flag rises honours it as well as a poll would.
      EXPECT_LT(seconds, 0.1) << "the feature ran " << seconds << " s";
      continue;
    }
    EXPECT_EQ(got.status, Status::interrupted);
    EXPECT_TRUE(std::isnan(got.p));
    // Generous, for sanitizer builds on a loaded machine: a poll every
    // million terms comes within milliseconds of the flag.
    EXPECT_LT(seconds, 2.0) << "the feature ran " << seconds << " s";
  }
}

// The walk's p from the published walk itself, whatever its status.
double raw_walk_p(std::int64_t k_a, std::int64_t k_sum, double mu_a,
                  double var_a, double mu_b, double var_b) {
  std::int64_t k_mid = 0;
  EXPECT_TRUE(zarvo::split_point(k_sum, mu_a, mu_b, &k_mid));
  const zarvo::NbinomSplit split(k_sum, mu_a, var_a, mu_b, var_b);
  const double threshold = split(k_a) * (1.0 + 1e-7);
  const zarvo::ProbSums below =
      zarvo::walk_from_both_ends(0, k_mid, threshold, 0.0, split);
  const zarvo::ProbSums above =
      zarvo::walk_from_both_ends(k_mid + 1, k_sum, threshold, 0.0, split);
  return std::fmin(1.0, (below.tail + above.tail) / (below.total + above.total));
}

// A variance a hair above the mean: prob = mu / var rounds to within 1e-16
// of 1, so 1 - prob, some 1e-15, has lost most of its digits, and the walk
// (18% off the binomial limit here) reports the precision status. Where
// theta is 1e-4 it keeps its digits and its value.
TEST(EngineFaults, WalkNearThePoissonLimit) {
  TestOptions walk;
  walk.method = Method::walk;
  const double mu_a = 1e-4, var_a = 1e-4 * (1 + 1e-15);
  const double mu_b = 0.1, var_b = 0.1 * (1 + 1e-15);
  const double exact_p = std::exp(exact_log_p(7, 0, mu_a, var_a, mu_b, var_b));
  // The fixture shows the fault: the published walk is far off here.
  EXPECT_GT(std::fabs(raw_walk_p(7, 7, mu_a, var_a, mu_b, var_b) / exact_p - 1),
            0.1);
  const TestResult lost = test_feature(7, 0, mu_a, var_a, mu_b, var_b, walk);
  EXPECT_EQ(lost.status, Status::precision);
  EXPECT_TRUE(std::isnan(lost.p));

  const double kept_var_a = 1e-4 * (1 + 1e-4), kept_var_b = 0.1 * (1 + 1e-4);
  const TestResult kept = test_feature(7, 0, mu_a, kept_var_a, mu_b,
                                       kept_var_b, walk);
  ASSERT_EQ(kept.status, Status::ok);
  EXPECT_EQ(kept.p, raw_walk_p(7, 7, mu_a, kept_var_a, mu_b, kept_var_b));
  const double kept_exact =
      std::exp(exact_log_p(7, 0, mu_a, kept_var_a, mu_b, kept_var_b));
  EXPECT_LE(std::fabs(kept.p / kept_exact - 1.0), 1e-8);
}

}  // namespace
