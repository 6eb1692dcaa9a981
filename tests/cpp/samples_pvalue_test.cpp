// The samples model's scaled-double p-value (samples_pvalue.h) where its
// answer is known in closed form, and against the log-space distribution
// over the group sizes and dispersions that select its code paths.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "buffer.h"
#include "distribution_pvalue.h"
#include "feature_pvalue.h"
#include "group_moments.h"
#include "samples_pvalue.h"
#include "split_deviance.h"
#include "split_distribution.h"

namespace {

using zarvo::engine::Buffer;
using zarvo::engine::Region;
using zarvo::engine::SampleSteps;

// Both forms of the recurrence's steps: the fastest this processor runs
// and the two-lane one every processor runs.
constexpr SampleSteps kBothSteps[] = {SampleSteps::fastest,
                                      SampleSteps::portable};

constexpr double kTolerance = 1e-10;

Buffer<double> to_buffer(const std::vector<double>& v) {
  Buffer<double> b;
  for (double x : v) b.push_back(x);
  return b;
}

// Poisson samples: the split given the total is binomial with A's share of
// the means, so log p comes from log binomial probabilities in long double,
// by the region's rule, with none of the recurrence's code.
std::vector<long double> binomial_log_pmf(std::int64_t n, long double share) {
  // Stepped by the ratio of neighbours in long double: 2e5 steps drift by
  // about 1e-14, far inside the tolerance.
  std::vector<long double> log_f(static_cast<std::size_t>(n + 1));
  const long double log_odds = std::log(share) - std::log1p(-share);
  log_f[0] = n * std::log1p(-share);
  for (std::int64_t k = 0; k < n; ++k) {
    log_f[k + 1] = log_f[k] + log_odds +
                   std::log(static_cast<long double>(n - k) / (k + 1));
  }
  return log_f;
}

double binomial_log_p(const std::vector<long double>& log_f,
                      std::int64_t k_a, Region region, bool mid_p) {
  const std::int64_t n = static_cast<std::int64_t>(log_f.size()) - 1;
  const long double top = log_f[k_a];  // every sum relative to the observed
  long double total = 0.0L, below = 0.0L, above = 0.0L, tail = 0.0L,
              tied = 0.0L;
  const long double log_tie = std::log1p(1e-7L);
  for (std::int64_t k = 0; k <= n; ++k) {
    const long double v = std::exp(log_f[k] - top);
    total += v;
    if (k <= k_a) below += v;
    if (k >= k_a) above += v;
    if (log_f[k] <= top + log_tie) {
      tail += v;
      if (log_f[k] >= top - log_tie) tied += v;
    }
  }
  long double p = 0.0L;
  if (region == Region::smallp) {
    p = mid_p ? tail - 0.5L * tied : tail;
  } else {
    p = 2.0L * (std::fmin(below, above) - (mid_p ? 0.5L : 0.0L));
  }
  return static_cast<double>(std::fmin(0.0L, std::log(p) - std::log(total)));
}

// Far tails of large totals, where the splits' scales span many steps
// (summing only those near the largest lost half of p there), group sizes
// that fill a lane with empty samples, and a total long enough for the long
// double state.
TEST(SamplesPvalue, PoissonSplitIsBinomial) {
  struct Case {
    std::int64_t k_a, k_sum;
    std::vector<double> means_a, means_b;
  };
  const Case cases[] = {
      {39796, 90696, {4000, 9000, 18000, 40000}, {5000, 14300, 50000}},
      {53000, 110000, {300, 30000, 20000}, {1000, 3000, 9000, 27000, 20000}},
      {2, 40, {1.0}, {3.0, 5.0, 2.0, 7.0, 1.0, 1.0}},
      {700, 1000, {10, 20, 30}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {101000, 200000, {20000, 80000}, {30000, 70000}},
  };
  for (const Case& c : cases) {
    long double sum_a = 0.0L, sum_b = 0.0L;
    for (double m : c.means_a) sum_a += m;
    for (double m : c.means_b) sum_b += m;
    const auto log_f = binomial_log_pmf(c.k_sum, sum_a / (sum_a + sum_b));
    for (Region region : {Region::smallp, Region::doubletail}) {
      for (bool mid_p : {false, true}) {
        const double expected = binomial_log_p(log_f, c.k_a, region, mid_p);
        for (SampleSteps steps : kBothSteps) {
          double got = NAN;
          ASSERT_TRUE(zarvo::engine::samples_log_pvalue(
              c.k_a, c.k_sum, to_buffer(c.means_a), to_buffer(c.means_b),
              0.0, region, mid_p, &got, steps))
              << c.k_sum;
          EXPECT_NEAR(got, expected, kTolerance * std::fmax(1.0, -expected))
              << c.k_sum << " region " << static_cast<int>(region)
              << " mid_p " << mid_p << " steps " << static_cast<int>(steps);
        }
      }
    }
  }
}

// Overdispersed groups of 1 to 33 samples (each lane width the recurrence
// is spelled out for), of unequal sizes, and a dispersion above 1 (where a
// sample's density is not log-concave), against the log-space distribution.
TEST(SamplesPvalue, GroupSizesAgainstLogSpace) {
  for (int n_a : {1, 2, 3, 5, 8, 13, 33}) {
    for (double dispersion : {0.05, 0.4, 3.0}) {
      std::vector<double> a, b;
      for (int i = 0; i < n_a; ++i) a.push_back(2.0 * std::pow(1.5, i % 7));
      for (int i = 0; i < 4; ++i) b.push_back(5.0 * std::pow(3.0, i));
      double sum_a = 0.0, sum_b = 0.0;
      for (double m : a) sum_a += m;
      for (double m : b) sum_b += m;
      const std::int64_t k_sum =
          static_cast<std::int64_t>(std::round(sum_a + sum_b));
      // Below A's expected share, far enough for a small p.
      const std::int64_t k_a = static_cast<std::int64_t>(
          0.3 * static_cast<double>(k_sum) * sum_a / (sum_a + sum_b));
      const auto means_a = to_buffer(a);
      const auto means_b = to_buffer(b);
      Buffer<double> log_split;
      ASSERT_TRUE(zarvo::engine::samples_split_log_distribution(
          k_sum, means_a, means_b, dispersion, &log_split));
      for (Region region : {Region::smallp, Region::doubletail}) {
        for (bool mid_p : {false, true}) {
          const double expected = zarvo::engine::log_pvalue_of_distribution(
              log_split.data(), k_sum + 1, k_a, region, mid_p);
          for (SampleSteps steps : kBothSteps) {
            double got = NAN;
            ASSERT_TRUE(zarvo::engine::samples_log_pvalue(
                k_a, k_sum, means_a, means_b, dispersion, region, mid_p, &got,
                steps))
                << n_a << " samples, dispersion " << dispersion;
            EXPECT_NEAR(got, expected,
                        kTolerance * std::fmax(1.0, -expected))
                << n_a << " samples, dispersion " << dispersion << " region "
                << static_cast<int>(region) << " mid_p " << mid_p
                << " steps " << static_cast<int>(steps);
          }
        }
      }
    }
  }
}

// A total past the double steps' longest run, overdispersed (the samples'
// state, all 0 for Poisson samples, is then handed to the long double steps
// in full), with depths spread 10x in each group, against the log-space
// distribution: the observed split in the bulk and in a far tail.
TEST(SamplesPvalue, LongRunAgainstLogSpace) {
  const auto means_a = to_buffer({7000.0, 15000.0, 32000.0, 70000.0});
  const auto means_b = to_buffer({6000.0, 14000.0, 30000.0, 65000.0});
  const std::int64_t k_sum = 240000;
  Buffer<double> log_split;
  ASSERT_TRUE(zarvo::engine::samples_split_log_distribution(
      k_sum, means_a, means_b, 0.2, &log_split));
  for (std::int64_t k_a : {std::int64_t{118000}, std::int64_t{9000}}) {
    for (Region region : {Region::smallp, Region::doubletail}) {
      const double expected = zarvo::engine::log_pvalue_of_distribution(
          log_split.data(), k_sum + 1, k_a, region, false);
      for (SampleSteps steps : kBothSteps) {
        double got = NAN;
        ASSERT_TRUE(zarvo::engine::samples_log_pvalue(
            k_a, k_sum, means_a, means_b, 0.2, region, false, &got, steps));
        EXPECT_NEAR(got, expected, kTolerance * std::fmax(1.0, -expected))
            << k_a << " region " << static_cast<int>(region) << " steps "
            << static_cast<int>(steps);
      }
    }
  }
}

// Features stepped together (samples_log_pvalues) get what each gets alone,
// bit for bit, whoever shares their batch: totals far apart (a short lane
// runs on past its end beside a long one), groups that rescale where their
// partners do not, sample counts that take different lane widths, a total
// past the double steps' longest run (stepped alone), a total of 0, and
// means outside the scaled range (handed over). Each batching is checked in
// every region, with and without mid-p, in AVX-512's registers and in
// AVX2's alone.
TEST(SamplesPvalue, BatchedAsAlone) {
  struct Case {
    std::int64_t k_a, k_sum;
    std::vector<double> means_a, means_b;
    double dispersion;
  };
  const std::vector<Case> cases = {
      {52, 110, {3, 7, 15, 30}, {3, 7, 15, 30}, 0.2},
      {1200, 2000, {40, 90, 200, 400}, {50, 100, 250, 500}, 0.2},
      {9000, 60000, {2000, 4000, 9000, 20000}, {2100, 4500, 9500, 19000}, 0.2},
      {30, 31000, {1000, 3000, 9000}, {1500, 4000, 8000, 12000}, 0.05},
      {4, 9, {0.5, 2.0}, {1.0, 3.0, 0.2}, 1.5},
      {0, 0, {1.0, 2.0}, {1.0, 2.0}, 0.2},
      {700, 1000, {10, 20, 30}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0.3},
      {41, 130, {2, 4, 8, 16, 3, 6, 12}, {5, 10, 20, 40, 1}, 0.1},
      {118000,
       240000,
       {7000, 15000, 32000, 70000},
       {6000, 14000, 30000, 65000},
       0.2},
      {3, 10, {1e-40, 2.0}, {2.0, 20.0}, 0.1},
      {250, 600, {30, 60, 120}, {35, 70, 140, 280}, 0.02},
  };
  const std::size_t n = cases.size();
  std::vector<Buffer<double>> means_a, means_b;
  for (const Case& c : cases) {
    means_a.push_back(to_buffer(c.means_a));
    means_b.push_back(to_buffer(c.means_b));
  }
  std::vector<zarvo::engine::SamplesQuery> queries;
  for (std::size_t i = 0; i < n; ++i) {
    queries.push_back({cases[i].k_a, cases[i].k_sum, &means_a[i], &means_b[i],
                       cases[i].dispersion});
  }
  for (Region region : {Region::smallp, Region::doubletail, Region::deviance}) {
    for (bool mid_p : {false, true}) {
      std::vector<double> alone(n);
      std::vector<char> alone_ok(n);
      for (std::size_t i = 0; i < n; ++i) {
        alone_ok[i] = zarvo::engine::samples_log_pvalue(
            cases[i].k_a, cases[i].k_sum, means_a[i], means_b[i],
            cases[i].dispersion, region, mid_p, &alone[i]);
      }
      // All at once, in reverse, and each with its next neighbour only.
      std::vector<std::vector<std::size_t>> batchings(2);
      for (std::size_t i = 0; i < n; ++i) {
        batchings[0].push_back(i);
        batchings[1].push_back(n - 1 - i);
      }
      for (const auto& order : {batchings[0], batchings[1]}) {
        for (SampleSteps steps :
             {SampleSteps::fastest, SampleSteps::sixteen_registers}) {
          std::vector<zarvo::engine::SamplesQuery> batch;
          for (std::size_t i : order) batch.push_back(queries[i]);
          std::vector<double> got(n);
          std::unique_ptr<bool[]> ok(new bool[n]);
          zarvo::engine::samples_log_pvalues(batch.data(), n, region, mid_p,
                                             got.data(), ok.get(), steps);
          for (std::size_t j = 0; j < n; ++j) {
            const std::size_t i = order[j];
            EXPECT_EQ(ok[j], static_cast<bool>(alone_ok[i])) << i;
            if (ok[j] && alone_ok[i]) {
              EXPECT_EQ(got[j], alone[i])
                  << "case " << i << " region " << static_cast<int>(region)
                  << " mid_p " << mid_p << " steps " << static_cast<int>(steps);
            }
          }
        }
      }
      for (std::size_t i = 0; i + 1 < n; ++i) {
        double got[2];
        bool ok[2];
        zarvo::engine::samples_log_pvalues(&queries[i], 2, region, mid_p, got,
                                           ok);
        EXPECT_EQ(ok[0], static_cast<bool>(alone_ok[i])) << i;
        if (ok[0] && alone_ok[i]) {
          EXPECT_EQ(got[0], alone[i]) << i;
        }
      }
    }
  }
}

// Means (or a dispersion) outside the range whose steps the scaled doubles
// hold are handed to the log-space path.
TEST(SamplesPvalue, HandsOverOutsideItsRange) {
  double got = 0.0;
  const auto ordinary = to_buffer({2.0, 20.0});
  EXPECT_FALSE(zarvo::engine::samples_log_pvalue(
      3, 10, to_buffer({1e-40, 2.0}), ordinary, 0.1, Region::smallp, false,
      &got));
  EXPECT_FALSE(zarvo::engine::samples_log_pvalue(
      3, 10, to_buffer({1e30, 2.0}), ordinary, 0.1, Region::smallp, false,
      &got));
  EXPECT_FALSE(zarvo::engine::samples_log_pvalue(
      3, 10, ordinary, ordinary, 1e40, Region::smallp, false, &got));
}

// The deviance region against every split: D(k) from split_deviance.h at
// each k (no search), each group's sum with its mean and variance, the
// probabilities from the log-space distribution, ties within the deviance
// tolerance. The cases: scaled sums on either side of D's minimum, a
// symmetric design (identical groups) whose mirror splits tie exactly, so
// that mid-p halves two splits, the observed split at the minimum (every
// split in), and a tiny mean that sends the sum to the log-space path.
TEST(SamplesPvalue, DevianceRegionAgainstEverySplit) {
  struct Case {
    std::int64_t k_a, k_sum;
    std::vector<double> means_a, means_b;
    double dispersion;
  };
  const Case cases[] = {
      {3, 60, {1.0, 4.0, 10.0}, {2.0, 8.0, 20.0, 3.0}, 0.3},
      {52, 60, {1.0, 4.0, 10.0}, {2.0, 8.0, 20.0, 3.0}, 0.3},
      {11, 40, {2.0, 6.0, 12.0}, {2.0, 6.0, 12.0}, 0.5},
      {20, 40, {2.0, 6.0, 12.0}, {2.0, 6.0, 12.0}, 0.5},
      {900, 5000, {300.0, 3000.0}, {100.0, 400.0, 1600.0}, 0.05},
      {1, 25, {1e-40, 2.0, 9.0}, {4.0, 16.0}, 0.2},
  };
  for (const Case& c : cases) {
    const auto means_a = to_buffer(c.means_a);
    const auto means_b = to_buffer(c.means_b);
    zarvo::engine::GroupMoments a, b;
    double mu_a = 0.0, sq_a = 0.0, mu_b = 0.0, sq_b = 0.0;
    for (double m : c.means_a) mu_a += m, sq_a += m * m;
    for (double m : c.means_b) mu_b += m, sq_b += m * m;
    ASSERT_TRUE(zarvo::engine::group_from_moments(
        mu_a, mu_a + c.dispersion * sq_a, &a));
    ASSERT_TRUE(zarvo::engine::group_from_moments(
        mu_b, mu_b + c.dispersion * sq_b, &b));
    Buffer<double> log_split;
    ASSERT_TRUE(zarvo::engine::samples_split_log_distribution(
        c.k_sum, means_a, means_b, c.dispersion, &log_split));
    const double d_obs = zarvo::engine::split_deviance(a, b, c.k_sum, c.k_a);
    const double tie =
        zarvo::engine::kDevianceTieTolerance * std::fabs(d_obs);
    long double total = 0.0L, inside = 0.0L, tied = 0.0L;
    int n_tied = 0;
    for (std::int64_t k = 0; k <= c.k_sum; ++k) {
      const double d = zarvo::engine::split_deviance(a, b, c.k_sum, k);
      const long double v = std::exp(static_cast<long double>(
          log_split[static_cast<std::size_t>(k)]));
      total += v;
      if (d >= d_obs - tie) inside += v;
      if (std::fabs(d - d_obs) <= tie) tied += v, ++n_tied;
    }
    for (bool mid_p : {false, true}) {
      const long double p = mid_p ? inside - 0.5L * tied : inside;
      const double expected =
          static_cast<double>(std::fmin(0.0L, std::log(p / total)));
      double got = NAN;
      ASSERT_TRUE(zarvo::engine::samples_log_pvalue(
          c.k_a, c.k_sum, means_a, means_b, c.dispersion, Region::deviance,
          mid_p, &got))
          << c.k_a << " of " << c.k_sum;
      EXPECT_NEAR(got, expected, 1e-11 * std::fmax(1.0, -expected))
          << c.k_a << " of " << c.k_sum << " mid_p " << mid_p << ", "
          << n_tied << " tied";
    }
  }
}

}  // namespace
