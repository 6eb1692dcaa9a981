// The kernel with R's negative binomial density, against a brute-force sum
// over every split of the range.

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

#include "nbinom_split.h"
#include "zarvo.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Moments {
  double mu_a, var_a, mu_b, var_b;
};

// P(k) written out independently of the kernel's density object.
double split_prob(std::int64_t k, std::int64_t k_sum, const Moments& m) {
  const double size_a = (m.mu_a * m.mu_a) / (m.var_a - m.mu_a);
  const double size_b = (m.mu_b * m.mu_b) / (m.var_b - m.mu_b);
  const double a =
      Rf_dnbinom(static_cast<double>(k), size_a, m.mu_a / m.var_a, 0);
  return a * Rf_dnbinom(static_cast<double>(k_sum - k), size_b,
                        m.mu_b / m.var_b, 0);
}

zarvo::ProbSums brute_force(std::int64_t k_lo, std::int64_t k_hi,
                            std::int64_t k_sum, double p_obs,
                            const Moments& m) {
  zarvo::ProbSums s{0.0, 0.0};
  for (std::int64_t k = k_lo; k <= k_hi; ++k) {
    const double p = split_prob(k, k_sum, m);
    s.total += p;
    if (p_obs >= p) s.tail += p;
  }
  return s;
}

zarvo::ProbSums kernel(std::int64_t k_lo, std::int64_t k_hi, std::int64_t k_sum,
                       double p_obs, const Moments& m, double eps) {
  return zarvo::nbinom_range_sums(k_lo, k_hi, k_sum, p_obs, m.mu_a, m.var_a,
                                  m.mu_b, m.var_b, eps);
}

// Realistic group sums: means from below 1 to 1e4, dispersions from Poisson-
// like to strongly overdispersed; the observed split sets p_obs.
struct Case {
  Moments m;
  int k_sum;
  int k_obs;
};

const Case kCases[] = {
    {{1, 2, 2, 4}, 10, 1},
    {{5, 10, 5, 10}, 10, 5},  // symmetric: mirror splits tie with p_obs
    {{0.5, 0.75, 2, 6}, 3, 0},
    {{30, 60, 50, 200}, 100, 20},
    {{12.5, 40, 80, 400}, 120, 40},
    {{400, 4400, 600, 9600}, 1000, 500},
    {{2000, 42000, 3000, 93000}, 5000, 2200},
    {{1e4, 1e4 + 0.05 * 1e8, 1.5e4, 1.5e4 + 0.05 * 2.25e8}, 20000, 6000},
    {{3, 3.5, 4, 4.5}, 0, 0},
};

// The ranges a request is split into (at the proportional split point) and
// the whole range.
struct Range {
  std::int64_t lo, hi;
};
std::vector<Range> ranges_of(const Case& c) {
  const auto k_mid = static_cast<std::int64_t>(
      (static_cast<double>(c.k_sum) * c.m.mu_a) / (c.m.mu_b + c.m.mu_a));
  return {{0, k_mid}, {k_mid + 1, c.k_sum}, {0, c.k_sum}};
}

TEST(NbinomSums, WithoutGrowthMatchesBruteForce) {
  for (const Case& c : kCases) {
    const double p_obs = split_prob(c.k_obs, c.k_sum, c.m);
    for (const Range& r : ranges_of(c)) {
      const zarvo::ProbSums exact =
          brute_force(r.lo, r.hi, c.k_sum, p_obs, c.m);
      // Both are sums of the same non-negative terms in different orders.
      const double n = static_cast<double>(r.hi - r.lo + 1);
      const double rel = 4 * n * DBL_EPSILON;
      for (double eps : {0.0, -1.0, kNaN}) {
        SCOPED_TRACE(testing::Message()
                     << "k_sum " << c.k_sum << ", range " << r.lo << " ... "
                     << r.hi << ", mu_a " << c.m.mu_a << ", eps " << eps);
        const zarvo::ProbSums got =
            kernel(r.lo, r.hi, c.k_sum, p_obs, c.m, eps);
        EXPECT_NEAR(got.total, exact.total, rel * exact.total);
        EXPECT_NEAR(got.tail, exact.tail, rel * exact.tail);
        if (r.hi >= r.lo) {
          EXPECT_GT(got.total, 0.0);
        }
      }
    }
  }
}

TEST(NbinomSums, ModerateEpsStaysClose) {
  for (const Case& c : kCases) {
    const double p_obs = split_prob(c.k_obs, c.k_sum, c.m);
    const Range whole{0, c.k_sum};
    const zarvo::ProbSums exact =
        brute_force(whole.lo, whole.hi, c.k_sum, p_obs, c.m);
    SCOPED_TRACE(testing::Message()
                 << "k_sum " << c.k_sum << ", mu_a " << c.m.mu_a);
    const zarvo::ProbSums got =
        kernel(whole.lo, whole.hi, c.k_sum, p_obs, c.m, 1e-4);
    EXPECT_NEAR(got.total / exact.total, 1.0, 1e-2);
    if (exact.tail > 1e-10 * exact.total) {
      EXPECT_NEAR(got.tail / exact.tail, 1.0, 5e-2);
    }
  }
}

TEST(NbinomSums, InvalidMomentsGiveNanTotalAndEmptyTail) {
  // A variance below the mean (negative size), a zero mean with zero variance
  // (prob 0/0), a NaN mean: the density is NaN at every split. (A variance
  // equal to the mean is not among them: the size is infinite and R's
  // density takes it as a point mass at 0.)
  const Moments invalid[] = {
      {5, 4, 5, 10}, {5, 10, 5, 4}, {0, 0, 5, 10}, {kNaN, 10, 5, 10}};
  for (const Moments& m : invalid) {
    SCOPED_TRACE(testing::Message() << m.mu_a << " " << m.var_a << " " << m.mu_b
                                    << " " << m.var_b);
    for (double eps : {0.0, 1e-3}) {
      const zarvo::ProbSums got = kernel(0, 50, 50, 1.0, m, eps);
      EXPECT_TRUE(std::isnan(got.total));
      EXPECT_EQ(got.tail, 0.0);
    }
  }
}

TEST(AddFromBothSides, WritesEachOutputOnceWithoutReadingIt) {
  const Moments m{30, 60, 50, 200};
  const double p_obs = split_prob(20, 100, m);
  const zarvo::ProbSums expected = kernel(0, 100, 100, p_obs, m, 1e-3);
  ASSERT_NE(expected.total, expected.tail);
  // Whatever the outputs held before, they end up holding the sums.
  for (double sentinel : {kNaN, -1.0, 1e300}) {
    double total = sentinel, tail = sentinel;
    add_from_both_sides(0, 100, 100, p_obs, m.mu_a, m.var_a, m.mu_b, m.var_b,
                        1e-3, &total, &tail);
    EXPECT_EQ(total, expected.total);
    EXPECT_EQ(tail, expected.tail);
  }
  // One pointer for both: the tail is written last.
  double both = kNaN;
  add_from_both_sides(0, 100, 100, p_obs, m.mu_a, m.var_a, m.mu_b, m.var_b,
                      1e-3, &both, &both);
  EXPECT_EQ(both, expected.tail);
}

TEST(AddFromBothSides, LargestTotalWalksWithoutOverflow) {
  // k_sum = 2^31 - 1 over the whole range: lo + step passes the int range
  // near the end of the walk. Strong overdispersion (size 0.5) keeps the
  // density positive and smooth over all of it, so the stride grows and the
  // walk takes few evaluations.
  const double mu = 1e9, var = mu + mu * mu / 0.5;
  double total = kNaN, tail = kNaN;
  add_from_both_sides(0, INT_MAX, INT_MAX, 1.0, mu, var, mu, var, 1e-3, &total,
                      &tail);
  EXPECT_TRUE(std::isfinite(total));
  EXPECT_GT(total, 0.0);
  EXPECT_LT(total, 1.0);
  EXPECT_GE(tail, total);  // every split is <= p_obs = 1

  const zarvo::ProbSums wide = zarvo::nbinom_range_sums(
      0, INT_MAX, INT_MAX, 1.0, mu, var, mu, var, 1e-3);
  EXPECT_EQ(wide.total, total);
  EXPECT_EQ(wide.tail, tail);

  std::int64_t evaluations = 0;
  const zarvo::NbinomSplit density(INT_MAX, mu, var, mu, var);
  const zarvo::ProbSums counted =
      zarvo::walk_from_both_ends(0, INT_MAX, 1.0, 1e-3, [&](std::int64_t k) {
        ++evaluations;
        return density(k);
      });
  EXPECT_EQ(counted.total, total);
  EXPECT_LT(evaluations, 100000);

  // The range just past the split point of such a total starts one past the
  // int range: it is empty.
  const zarvo::ProbSums past = zarvo::nbinom_range_sums(
      std::int64_t{INT_MAX} + 1, INT_MAX, INT_MAX, 1.0, mu, var, mu, var, 1e-3);
  EXPECT_EQ(past.total, 0.0);
  EXPECT_EQ(past.tail, 0.0);
}

}  // namespace
