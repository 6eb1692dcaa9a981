// The double-tail and deviance regions against a long-double brute force
// over every split, and where no brute force reaches (totals near 2^31 - 1),
// against the small-p region on symmetric designs, where all three regions
// are the same two tails.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "brute_force.h"
#include "engine_fixtures.h"
#include "cancel.h"
#include "feature_pvalue.h"

namespace {

using zarvo_test::Moments;
using zarvo_test::nbinom_moments;
using zarvo_test::poisson_moments;
using zarvo::engine::Method;
using zarvo::engine::Region;
using zarvo::engine::Status;
using zarvo::engine::test_feature;
using zarvo::engine::TestOptions;
using zarvo::engine::TestResult;

const double kLogSmallP = std::log(1e-300);
constexpr double kTolerance = 1e-10;

struct RegionCase {
  const char* name;
  Moments a, b;
  std::int64_t k_sum;
  std::vector<std::int64_t> k_a;
};

void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.name; }

// The shapes the sums take different paths on: U-shapes (several runs, no
// closed total), a single narrow peak with and without the closed-form
// total, a wide peak whose tails come from the tail formula (with the
// closed form, and with the grid's total where theta differs), exact
// mirror ties, p far below the doubles, and splits all far out in the
// groups' tails (log values stepped from the observed split).
const RegionCase kRegionCases[] = {
    {"sizes_below_one", nbinom_moments(2, 0.3), nbinom_moments(3, 0.5), 60,
     {0, 1, 7, 20, 45, 59, 60}},
    {"size_below_one_beside_size_three", nbinom_moments(5, 0.5), nbinom_moments(20, 3), 40,
     {0, 3, 15, 28, 40}},
    {"sizes_below_one_wide", nbinom_moments(5e4, 0.8), nbinom_moments(1.5e5, 0.6), 200000,
     {0, 1000, 50000, 123456, 199000}},
    {"unequal_probs", {10, 15}, {40, 160}, 70, {2, 10, 17, 30, 60}},
    {"unequal_probs_large", {900, 2700}, {1500, 1600}, 3000,
     {0, 600, 1100, 1400, 2500}},
    {"shared_theta", {10, 30}, {20, 60}, 40, {0, 5, 13, 14, 30, 40}},
    {"nearly_shared_theta", {10, 30}, {20, 60 * (1 + 1e-12)}, 40,
     {0, 5, 13, 30}},
    // Moments A much smaller than B and few counts: the split is skewed, so
    // splits between its median and its mean have the smaller tail on the
    // mean's other side.
    {"skewed", nbinom_moments(2.5, 0.5), nbinom_moments(12.5, 2.5), 15, {0, 1, 2, 3, 4, 9}},
    {"tie_symmetric", {8, 24}, {8, 24}, 10, {0, 3, 5, 7}},
    {"tie_symmetric_poisson", poisson_moments(5), poisson_moments(5), 10, {0, 2, 5, 8}},
    {"poisson", poisson_moments(4), poisson_moments(6), 30, {0, 5, 12, 25, 30}},
    {"total_one", {2, 5}, {3, 4}, 1, {0, 1}},
    {"tiny_p", {2500, 2600}, {2500, 2600}, 5000, {0, 30, 4990, 5000}},
    {"tiny_p_unequal", nbinom_moments(1000, 50), nbinom_moments(3000, 10), 4000, {0, 5, 3990}},
    {"wide_peak", nbinom_moments(4e5, 20), nbinom_moments(6e5, 30), 1000000,
     {400000, 150000, 700000, 60000}},
    {"wide_peak_shared_theta", nbinom_moments(4e5, 40), nbinom_moments(6e5, 60), 1000000,
     {400000, 400900, 150000, 700000}},
    {"far_out", nbinom_moments(1e-30, 2), nbinom_moments(3e-30, 0.5), 60, {0, 10, 30, 60}},
};

TestResult run(const RegionCase& c, std::int64_t k_a, Region region,
               bool log_p, bool mid_p) {
  TestOptions options;
  options.method = Method::exact;
  options.region = region;
  options.log_p = log_p;
  options.mid_p = mid_p;
  return test_feature(static_cast<double>(k_a),
                      static_cast<double>(c.k_sum - k_a), c.a.mu, c.a.var,
                      c.b.mu, c.b.var, options);
}

void expect_log_p_near(double got, double want) {
  if (want >= kLogSmallP) {
    EXPECT_LE(std::fabs(std::expm1(got - want)), kTolerance)
        << "log p " << got << ", brute force " << want;
  } else {
    EXPECT_LE(std::fabs(got - want), kTolerance * std::fabs(want))
        << "log p " << got << ", brute force " << want;
  }
}

class Regions : public testing::TestWithParam<RegionCase> {};

TEST_P(Regions, MatchBruteForce) {
  const RegionCase& c = GetParam();
  for (Region region : {Region::doubletail, Region::deviance}) {
    for (std::int64_t k_a : c.k_a) {
      for (bool mid_p : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << (region == Region::doubletail ? "doubletail"
                                                      : "deviance")
                     << ", k_a " << k_a << " of " << c.k_sum
                     << (mid_p ? ", mid-p" : ""));
        const zarvo_test::RegionBruteForce want =
            zarvo_test::brute_force_region(k_a, c.k_sum, c.a.mu, c.a.var,
                                           c.b.mu, c.b.var,
                                           static_cast<int>(region), mid_p);
        ASSERT_EQ(want.n_near_edge, 0) << "the case sits on a tie-band edge";
        const TestResult got = run(c, k_a, region, true, mid_p);
        ASSERT_EQ(got.status, Status::ok);
        expect_log_p_near(got.p, want.log_p);
        EXPECT_LE(got.p, 0.0);
        const TestResult plain = run(c, k_a, region, false, mid_p);
        ASSERT_EQ(plain.status, Status::ok);
        EXPECT_GE(plain.p, 0.0);
        EXPECT_LE(plain.p, 1.0);
        if (want.log_p >= kLogSmallP) {
          EXPECT_LE(std::fabs(plain.p / std::exp(want.log_p) - 1.0),
                    kTolerance);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, Regions, testing::ValuesIn(kRegionCases),
                         [](const auto& info) { return info.param.name; });

TEST(Regions, BinomialByHand) {
  // Poisson(3) beside Poisson(7), total 10: the split is binomial(10, 0.3),
  // and the deviance is the binomial one. Both written out here.
  const int n = 10;
  double pmf[11];
  for (int k = 0; k <= n; ++k) {
    pmf[k] = std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) -
                      std::lgamma(n - k + 1.0) + k * std::log(0.3) +
                      (n - k) * std::log(0.7));
  }
  auto deviance = [](int k) {
    auto half = [](double y, double mu) {
      return (y > 0 ? y * std::log(y / mu) : 0.0) - y + mu;
    };
    return 2.0 * (half(k, 3.0) + half(n - k, 7.0));
  };
  const RegionCase c{"", poisson_moments(3), poisson_moments(7), n, {}};
  // Double tail at 1: 2 (P(0) + P(1)); mid-p takes P(1) off once. At 4 the
  // upper tail is the smaller: 2 P(K >= 4).
  const double lower = pmf[0] + pmf[1];
  EXPECT_NEAR(run(c, 1, Region::doubletail, false, false).p, 2 * lower, 1e-14);
  EXPECT_NEAR(run(c, 1, Region::doubletail, false, true).p,
              2 * lower - pmf[1], 1e-14);
  double upper = 0.0;
  for (int k = 4; k <= n; ++k) upper += pmf[k];
  EXPECT_NEAR(run(c, 4, Region::doubletail, false, false).p, 2 * upper, 1e-14);
  // Deviance at 5 and at 1: 0 ... 1 on the one side, 5 ... 10 on the other.
  for (int k_obs : {1, 5}) {
    double region = 0.0;
    for (int k = 0; k <= n; ++k) {
      if (deviance(k) >= deviance(k_obs)) region += pmf[k];
    }
    EXPECT_NEAR(run(c, k_obs, Region::deviance, false, false).p, region,
                1e-14);
  }
  // At the mean every split is in: p = 1, and mid-p 1 - P(3) / 2.
  EXPECT_EQ(run(c, 3, Region::deviance, false, false).p, 1.0);
  EXPECT_NEAR(run(c, 3, Region::deviance, false, true).p, 1 - 0.5 * pmf[3],
              1e-14);
}

TEST(Regions, SymmetricDesignsAtAnyTotal) {
  // Equal groups: the split and its deviance are symmetric, so the double
  // tail and the deviance region are both the lower tail and its mirror
  // image, at any total; so is the small-p region, where its tie band (a
  // relative 1e-7 of P) holds no split but the mirror image, that is where
  // log P changes by far more than 1e-7 a split. At a total of 2^31 - 1 no
  // brute force reaches. Work: at most about twice the small-p region's.
  struct Symmetric {
    Moments g;
    std::int64_t n;
    std::vector<std::int64_t> k_a;
    bool small_p_band_narrow;
  };
  const std::int64_t half = INT_MAX / 2;
  const Symmetric cases[] = {
      // Poisson-like (sd about 2.3e4): narrow beside the range.
      {poisson_moments(INT_MAX / 2.0), INT_MAX, {half - 30000, half - 100000, 0}, true},
      // Dispersed (sd about 1.1e8): a peak as wide as the range allows.
      {nbinom_moments(INT_MAX / 2.0, 50), INT_MAX,
       {half - 1000000, half - 400000000, 20000000, 3}, false},
      // sd 1.6e5, with tails that run into the ends of the range.
      {nbinom_moments(1e6, 20), 2000000, {1000000 - 300000, 900000, 20}, true},
  };
  for (const Symmetric& c : cases) {
    const RegionCase rc{"", c.g, c.g, c.n, {}};
    for (std::int64_t k : c.k_a) {
      for (bool mid_p : {false, true}) {
        SCOPED_TRACE(testing::Message() << "k_a " << k << " of " << c.n
                                        << (mid_p ? ", mid-p" : ""));
        const TestResult smallp = run(rc, k, Region::smallp, true, mid_p);
        const TestResult tails = run(rc, k, Region::doubletail, true, mid_p);
        const TestResult deviance = run(rc, k, Region::deviance, true, mid_p);
        ASSERT_EQ(smallp.status, Status::ok);
        ASSERT_EQ(tails.status, Status::ok);
        ASSERT_EQ(deviance.status, Status::ok);
        // With mid-p the small-p region and the deviance region halve the
        // observed split and its mirror image; the double tail halves the
        // observed split and doubles: the same.
        expect_log_p_near(deviance.p, tails.p);
        if (c.small_p_band_narrow) expect_log_p_near(tails.p, smallp.p);
        // (The small-p region takes the mirror image's tail from the
        // observed one's, split_mirror.h; the double tail forms both.)
        EXPECT_LE(tails.terms, 2 * smallp.terms + 100);
        EXPECT_LE(deviance.terms, 2 * smallp.terms + 300);
      }
    }
  }
}

TEST(Regions, WidePeaksCostAFewThousandSplitsAtMost) {
  // Peaks 7e4 and 5e6 wide: the tails come from the tail formula and the
  // total from the closed form or the grid, never split by split (the
  // p-values at 1e6 are checked against the brute force above).
  struct Wide {
    Moments a, b;
    std::int64_t n;
    std::vector<std::int64_t> k_a;
  };
  const Wide cases[] = {
      {nbinom_moments(4e5, 20), nbinom_moments(6e5, 30), 1000000,
       {400000, 400900, 150000, 700000, 60000}},
      {nbinom_moments(4e5, 40), nbinom_moments(6e5, 60), 1000000,
       {400000, 400900, 150000, 700000}},
      {nbinom_moments(4e7, 4000), nbinom_moments(6e7, 6000), 100000000,
       {40000000, 39000000, 41000000, 30000000}},
  };
  for (const Wide& c : cases) {
    const RegionCase rc{"", c.a, c.b, c.n, {}};
    for (std::int64_t k : c.k_a) {
      for (Region region : {Region::doubletail, Region::deviance}) {
        for (bool mid_p : {false, true}) {
          SCOPED_TRACE(testing::Message() << "k_a " << k << " of " << c.n
                                          << ", region "
                                          << static_cast<int>(region)
                                          << (mid_p ? ", mid-p" : ""));
          const TestResult got = run(rc, k, region, true, mid_p);
          ASSERT_EQ(got.status, Status::ok);
          EXPECT_LT(got.terms, 5000);
        }
      }
    }
  }
}

TEST(Regions, CancelInsideOneFeature) {
  // A U-shaped split over 2^31 - 1 (group A's size about 1e-6) that the
  // sums cross split by split: with the flag raised before the call, the
  // feature stops at its first poll, a million terms or so in (or, should
  // it ever need fewer terms than that, ends on its own).
  std::atomic<bool> cancel{true};
  for (Region region : {Region::doubletail, Region::deviance}) {
    TestOptions options;
    options.region = region;
    options.cancel = &cancel;
    const auto start = std::chrono::steady_clock::now();
    const TestResult got =
        test_feature(1000000000, 1147483647, 138336.05651886016, 2.289800107e16,
                     1.07e9, 2.289800107e16, options);
    const double seconds = std::chrono::duration<double>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    if (got.status == Status::ok) {
      EXPECT_LT(got.terms, 2.0 * zarvo::engine::kPollEvery);
    } else {
      EXPECT_EQ(got.status, Status::interrupted);
      EXPECT_TRUE(std::isnan(got.p));
    }
    EXPECT_LT(seconds, 2.0) << "the feature ran " << seconds << " s";
  }
}

TEST(Regions, WalkMethodKnowsOnlySmallP) {
  TestOptions options;
  options.method = Method::walk;
  options.region = Region::doubletail;
  EXPECT_EQ(test_feature(3, 5, 4, 8, 4, 8, options).status,
            Status::outside_model);
}

}  // namespace
