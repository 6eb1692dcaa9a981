// The exact engine against a long-double brute force over every split (or,
// for a total of 2^31 - 1, over a window whose outside is bounded), and in
// the Poisson limit against the binomial test it must turn into.

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include "brute_force.h"
#include "engine_fixtures.h"
#include "feature_pvalue.h"

namespace {

using zarvo_test::Moments;
using zarvo_test::nbinom_moments;
using zarvo_test::poisson_moments;
using zarvo::engine::Method;
using zarvo::engine::Status;
using zarvo::engine::test_feature;
using zarvo::engine::TestOptions;
using zarvo::engine::TestResult;

// Below p = 1e-300 accuracy is judged on log p.
const double kLogSmallP = std::log(1e-300);
constexpr double kTolerance = 1e-10;
// Splits this close (in log units) to an edge of the tie band could fall on
// either side of it by rounding alone; the cases below have none.
constexpr double kEdgeSlack = 1e-9;

struct ExactCase {
  const char* name;
  Moments a, b;
  std::int64_t k_sum;
  std::vector<std::int64_t> k_a;  // observed splits to test
  // The binomial success probability when both groups are (near) Poisson,
  // 0 otherwise.
  double binomial_prob;
  // 0 for every split; otherwise the brute force sums k_mode +- half_window.
  std::int64_t half_window;
  std::int64_t k_mode;
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

const double kOneUlpAboveOne = std::nextafter(1.0, 2.0);
const double kOneUlpAbove1p5 = std::nextafter(1.5, 2.0);

const ExactCase kExactCases[] = {
    // Sizes below 1: P is U-shaped (or falls, rises and falls), the largest
    // splits at the ends of the range.
    {"sizes_below_one", nbinom_moments(2, 0.3), nbinom_moments(3, 0.5), 60,
     {0, 1, 7, 20, 45, 59, 60}, 0, 0, 0},
    {"size_below_one_beside_size_three", nbinom_moments(5, 0.5), nbinom_moments(20, 3), 40,
     {0, 3, 15, 28, 40}, 0, 0, 0},
    {"sizes_below_one_wide", nbinom_moments(5e4, 0.8), nbinom_moments(1.5e5, 0.6), 200000,
     {0, 1000, 50000, 123456, 199000, 200000}, 0, 0, 0},
    // A wide single peak (sd about 7e4) over a million splits: its tails
    // are far longer than any run walked split by split.
    {"wide_peak", nbinom_moments(4e5, 20), nbinom_moments(6e5, 30), 1000000,
     {400000, 150000, 700000, 60000}, 0, 0, 0},
    // Equal groups over a wide peak: the other side's tail is taken as the
    // observed one's mirror image (the centre formula's far half too), at
    // even and odd totals, at the peak, near it, and in either tail.
    {"mirror_wide_peak", nbinom_moments(5e5, 20), nbinom_moments(5e5, 20), 1000000,
     {500000, 499999, 470000, 440000, 300000, 640000, 20000}, 0, 0, 0},
    {"mirror_wide_peak_odd", nbinom_moments(5e5, 20), nbinom_moments(5e5, 20), 999999,
     {499999, 500000, 460000, 700000}, 0, 0, 0},
    // Unequal probs (theta 0.5 and 3): no closed-form total.
    {"unequal_probs", {10, 15}, {40, 160}, 70, {2, 10, 17, 30, 60}, 0, 0, 0},
    {"unequal_probs_large", {900, 2700}, {1500, 1600}, 3000,
     {0, 600, 1100, 1400, 2500}, 0, 0, 0},
    // Shared theta (2): the sum is negative binomial, the total closed form;
    // then a theta that differs by rounding only.
    {"shared_theta", {10, 30}, {20, 60}, 40, {0, 5, 13, 30, 40}, 0, 0, 0},
    {"nearly_shared_theta", {10, 30}, {20, 60 * (1 + 1e-12)}, 40,
     {0, 5, 13, 30}, 0, 0, 0},
    // Symmetric designs: the mirror of every split ties with it.
    {"tie_symmetric", {8, 24}, {8, 24}, 10, {0, 3, 5, 7}, 0, 0, 0},
    {"tie_symmetric_poisson", poisson_moments(5), poisson_moments(5), 10, {0, 2, 5, 8}, 0.5,
     0, 0},
    {"tie_symmetric_wide", {3000, 9000}, {3000, 9000}, 6000,
     {0, 2000, 2900, 3000, 3100}, 0, 0, 0},
    // The Poisson limit: var == mu, and var one ulp above mu (size ~4.5e15
    // and ~6.8e15), where the split is binomial.
    {"poisson", poisson_moments(4), poisson_moments(6), 30, {0, 5, 12, 25, 30}, 0.4, 0, 0},
    {"one_ulp_above_poisson", {1, kOneUlpAboveOne}, {1.5, kOneUlpAbove1p5},
     100, {0, 10, 40, 70, 100}, 0.4, 0, 0},
    // Small totals.
    {"total_one", {2, 5}, {3, 4}, 1, {0, 1}, 0, 0, 0},
    {"total_two_poisson", poisson_moments(2), poisson_moments(3), 2, {0, 1, 2}, 0.4, 0, 0},
    // p far below 1e-300.
    {"tiny_p", {2500, 2600}, {2500, 2600}, 5000, {0, 30, 4990, 5000}, 0, 0, 0},
    {"tiny_p_poisson", poisson_moments(1000), poisson_moments(1000), 3000, {0, 3000}, 0.5, 0,
     0},
    // A total of 2^31 - 1 with a narrow split (sd about 1200): the brute
    // force covers 60 sd around the mode.
    {"largest_total", {1e6, 1.5e6}, {INT_MAX - 1e6, (INT_MAX - 1e6) * 1.001},
     INT_MAX, {999000, 1000000, 1004000, 988000, 1036000, 1050000}, 0, 60000,
     1000000},
    {"largest_total_poisson", poisson_moments(1e6), poisson_moments(INT_MAX - 1e6), INT_MAX,
     {1000000, 997000, 1012000, 1040000}, 0, 60000, 1000000},
};

class Exact : public testing::TestWithParam<ExactCase> {};

TestResult exact(const ExactCase& c, std::int64_t k_a, bool log_p,
                 bool mid_p) {
  TestOptions options;
  options.method = Method::exact;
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
    EXPECT_NEAR(got, want, kTolerance);
  }
}

TEST_P(Exact, MatchesBruteForce) {
  const ExactCase& c = GetParam();
  for (std::int64_t k_a : c.k_a) {
    for (bool mid_p : {false, true}) {
      SCOPED_TRACE(testing::Message() << "k_a " << k_a << " of " << c.k_sum
                                      << (mid_p ? ", mid-p" : ""));
      const std::int64_t lo =
          c.half_window == 0 ? 0 : c.k_mode - c.half_window;
      const std::int64_t hi =
          c.half_window == 0 ? c.k_sum : c.k_mode + c.half_window;
      const zarvo_test::BruteForce want =
          zarvo_test::brute_force(k_a, c.k_sum, c.a.mu, c.a.var, c.b.mu,
                                  c.b.var, mid_p, kEdgeSlack, lo, hi);
      ASSERT_EQ(want.n_near_edge, 0) << "the case sits on a tie-band edge";
      // What the window leaves out could not move p by 1e-13.
      ASSERT_LT(want.log_outside, want.log_p + std::log(1e-13));

      const TestResult got = exact(c, k_a, true, mid_p);
      ASSERT_EQ(got.status, Status::ok);
      expect_log_p_near(got.p, want.log_p);
      EXPECT_LE(got.p, 0.0);
      EXPECT_GT(got.terms, 0.0);

      // Without log_p: the same p, within [0, 1].
      const TestResult plain = exact(c, k_a, false, mid_p);
      ASSERT_EQ(plain.status, Status::ok);
      EXPECT_GE(plain.p, 0.0);
      EXPECT_LE(plain.p, 1.0);
      if (want.log_p >= kLogSmallP) {
        EXPECT_LE(std::fabs(plain.p / std::exp(want.log_p) - 1.0), kTolerance);
      }

      if (c.binomial_prob > 0.0) {
        // Of two Poisson counts given their total, A's is binomial.
        expect_log_p_near(got.p, zarvo_test::binomial_log_p(
                                     k_a, c.k_sum, c.binomial_prob, mid_p));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, Exact, testing::ValuesIn(kExactCases),
                         [](const auto& info) { return info.param.name; });

TEST(Exact, TiesCountWholeAndHalfWithMidP) {
  // Poisson(5) each, total 10: the split is binomial(10, 1/2), so split 3
  // ties with split 7, and p is P(k <= 3) + P(k >= 7); mid-p takes half of
  // P(3) and P(7) off again. Written out from binomial coefficients.
  const double c[] = {1, 10, 45, 120, 210, 252, 210, 120, 45, 10, 1};
  double tail = 0.0;
  for (int k : {0, 1, 2, 3, 7, 8, 9, 10}) tail += c[k];
  const double p = tail / 1024.0;
  const double mid_p = (tail - 0.5 * (c[3] + c[7])) / 1024.0;
  const ExactCase poisson_pair{"", poisson_moments(5), poisson_moments(5), 10, {}, 0, 0, 0};
  EXPECT_NEAR(exact(poisson_pair, 3, false, false).p, p, 1e-14);
  EXPECT_NEAR(exact(poisson_pair, 7, false, false).p, p, 1e-14);
  EXPECT_NEAR(exact(poisson_pair, 3, false, true).p, mid_p, 1e-14);
  // The mode ties with nothing but itself: p = 1, mid-p 1 - P(5) / 2.
  EXPECT_EQ(exact(poisson_pair, 5, false, false).p, 1.0);
  EXPECT_NEAR(exact(poisson_pair, 5, false, true).p,
              1.0 - 0.5 * c[5] / 1024.0, 1e-14);
}

TEST(Exact, TotalZeroIsCertain) {
  TestOptions options;
  const TestResult plain = test_feature(0, 0, 3, 9, 4, 4, options);
  EXPECT_EQ(plain.status, Status::ok);
  EXPECT_EQ(plain.p, 1.0);
  options.log_p = true;
  EXPECT_EQ(test_feature(0, 0, 3, 9, 4, 4, options).p, 0.0);
}

TEST(Exact, MomentsOutsideTheModelAndMissingCounts) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Bad {
    double mu, var;
  };
  const Bad bad[] = {
      {5, 4},          // var below mu
      {0, 0},          // zero mean
      {-1, 3},         // negative mean
      {kInf, kInf},    // infinite mean
      {5, kInf},       // infinite variance
      {kNaN, 3},       // a NaN moment (the caller tells R's NA apart)
      {5, kNaN},
      {1e-300, 1e300},  // theta overflows: the size would be 0
      {1e-310, 1e-300},  // a subnormal mean
      {1e-10, 1e-10 * (1 + 1e300)},  // a subnormal size, 1e-310
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(testing::Message() << "mu " << b.mu << ", var " << b.var);
    for (bool log_p : {false, true}) {
      TestOptions options;
      options.log_p = log_p;
      const TestResult a_side = test_feature(4, 6, b.mu, b.var, 5, 9, options);
      EXPECT_EQ(a_side.status, Status::outside_model);
      EXPECT_TRUE(std::isnan(a_side.p));
      const TestResult b_side = test_feature(4, 6, 5, 9, b.mu, b.var, options);
      EXPECT_EQ(b_side.status, Status::outside_model);
      EXPECT_TRUE(std::isnan(b_side.p));
    }
  }
  // The smallest normal mean and size are inside.
  TestOptions options;
  EXPECT_EQ(test_feature(4, 6, DBL_MIN, DBL_MIN, 5, 9, options).status,
            Status::ok);
  EXPECT_EQ(test_feature(4, 6, 1.0, 1.0 + 1.0 / DBL_MIN, 5, 9, options).status,
            Status::ok);
  EXPECT_EQ(test_feature(kNaN, 6, 5, 9, 5, 9, options).status, Status::missing);
  EXPECT_EQ(test_feature(4, kNaN, 5, 9, 5, 9, options).status, Status::missing);
}

}  // namespace
