// The smooth formula for long runs (smooth_sum.h, smooth_rest.h): on shapes
// whose sum is known to long double, and through the engine against the
// brute force on features whose runs it takes (U-shapes, wide peaks with
// unequal theta, splits far out), where the count of terms shows that it
// ran instead of a sum over every split.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "brute_force.h"
#include "engine_fixtures.h"
#include "feature_pvalue.h"
#include "smooth_sum.h"

namespace {

using zarvo_test::Moments;
using zarvo_test::nbinom_moments;
using zarvo::engine::SmoothShape;
using zarvo::engine::Status;
using zarvo::engine::TestOptions;
using zarvo::engine::TestResult;

// g at x = x0 + dir t: ((x + c) / (x0 + c))^power exp(rate (x - x0)), a
// power law whose pole at -c sets how fast its derivatives grow, times an
// exponential tilt.
class PowerTilt final : public SmoothShape {
 public:
  PowerTilt(double x0, int dir, double c, double power, double rate)
      : x0_(x0), dir_(dir), c_(c), power_(power), rate_(rate) {}
  double log_ratio(double t) const override {
    const double x = x0_ + dir_ * t;
    return power_ * std::log((x + c_) / (x0_ + c_)) + rate_ * (x - x0_);
  }
  void log_derivatives(double t, int orders, double* d) const override {
    // d^m/dx^m of power log(x + c): power (-1)^(m-1) (m-1)! / (x + c)^m,
    // and d/dt = dir d/dx.
    const double x = x0_ + dir_ * t;
    double factorial = 1.0;
    for (int m = 1; m <= orders; ++m) {
      if (m > 1) factorial *= m - 1;
      const double sign = m % 2 == 1 ? 1.0 : -1.0;
      d[m - 1] = sign * power_ * factorial / std::pow(x + c_, m);
      if (m == 1) d[0] += rate_;
      if (dir_ < 0 && m % 2 == 1) d[m - 1] = -d[m - 1];
    }
  }
  long double direct(std::int64_t span) const {
    long double sum = 0.0L;
    for (std::int64_t t = 0; t <= span; ++t) {
      sum += std::exp(static_cast<long double>(log_ratio(static_cast<double>(t))));
    }
    return sum;
  }

 private:
  double x0_;
  int dir_;
  double c_, power_, rate_;
};

TEST(SmoothSum, MatchesTheDirectSumOnPowerLawsAndTilts) {
  struct Case {
    double x0, x1, c, power, rate;
  };
  const Case cases[] = {
      {200, 3e6, 1.0, -0.9, 0.0},        // a U-shape's arm, down to the minimum
      {200, 3e6, 0.5, -0.99999, -1e-7},  // a size near 0, with a slight tilt
      {5e5, 1000, 1.0, -0.5, 1e-5},      // walked toward the range's start
      {300, 2e6, 1.0, 2.0, -2e-4},       // rising power, falling tilt: a peak
      {1e6, 1.5e6, 1e6, -40.0, 0.0},     // a steep side, far from the pole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x0 " << c.x0 << " x1 " << c.x1
                                    << " power " << c.power << " rate " << c.rate);
    const int dir = c.x1 >= c.x0 ? 1 : -1;
    const PowerTilt shape(c.x0, dir, c.c, c.power, c.rate);
    const double span = std::fabs(c.x1 - c.x0);
    double sum = 0.0;
    double evaluations = 0.0;
    ASSERT_TRUE(zarvo::engine::smooth_sum(shape, span, &sum, &evaluations));
    const long double want = shape.direct(static_cast<std::int64_t>(span));
    EXPECT_LT(std::fabs(static_cast<double>((sum - want) / want)), 1e-12);
    // Graded panels: the work grows with the log of the length.
    EXPECT_LT(evaluations, 5000.0);
  }
}

TEST(SmoothSum, DeclinesWhereAStepChangesTheValueTooMuch) {
  // |d log g / dx| = 0.8 at the start: the corrections would not converge
  // fast enough, so the caller must step.
  const PowerTilt shape(1000, 1, 1.0, 0.0, -0.8);
  double sum = 0.0;
  double evaluations = 0.0;
  EXPECT_FALSE(zarvo::engine::smooth_sum(shape, 99000, &sum, &evaluations));
}

struct FeatureCase {
  const char* name;
  Moments a, b;
  std::int64_t k_sum;
  std::vector<std::int64_t> k_a;
};

void PrintTo(const FeatureCase& c, std::ostream* os) { *os << c.name; }

const FeatureCase kFeatureCases[] = {
    // Sizes below 1: P falls from both ends to a minimum; the observed split
    // near the minimum, on a falling arm, and near an end.
    {"UShape", nbinom_moments(20, 0.3), nbinom_moments(35, 0.6), 400000,
     {200000, 150000, 260000, 5000, 399000}},
    // A U whose means are far below the total: every split far out.
    {"UShapeFarOut", nbinom_moments(1e-2, 0.01), nbinom_moments(3e-2, 0.02), 300000,
     {150000, 1000, 299990}},
    // A wide peak near the range's start with unequal theta: no closed-form
    // total, and no grid (the peak is too close to an end).
    {"WidePeakNearAnEnd", nbinom_moments(3000, 1.5), nbinom_moments(4e5, 40), 300000,
     {2000, 12000, 60000}},
    // Far out with sizes beyond the gamma form: the smooth formula values
    // the shape by integrating d log P / dk.
    {"WidePeakFarOutLargeSizes", nbinom_moments(1e5, 2e4), nbinom_moments(1e5, 3e4), 300000,
     {150000, 153000, 140000}},
    // A wide peak inside the range with unequal theta.
    {"WidePeakUnequalTheta", nbinom_moments(2e5, 30), nbinom_moments(2e5, 8), 400000,
     {200000, 230000, 120000}},
};

class SmoothFeature : public testing::TestWithParam<FeatureCase> {};

TEST_P(SmoothFeature, MatchesBruteForceWithoutVisitingEverySplit) {
  const FeatureCase& c = GetParam();
  double least_terms = INFINITY;
  for (std::int64_t k_a : c.k_a) {
    for (bool mid_p : {false, true}) {
      SCOPED_TRACE(testing::Message() << "k_a " << k_a << (mid_p ? ", mid-p" : ""));
      const zarvo_test::BruteForce want = zarvo_test::brute_force(
          k_a, c.k_sum, c.a.mu, c.a.var, c.b.mu, c.b.var, mid_p, 1e-9);
      ASSERT_EQ(want.n_near_edge, 0);
      TestOptions options;
      options.log_p = true;
      options.mid_p = mid_p;
      const TestResult got = zarvo::engine::test_feature(
          static_cast<double>(k_a), static_cast<double>(c.k_sum - k_a), c.a.mu,
          c.a.var, c.b.mu, c.b.var, options);
      ASSERT_EQ(got.status, Status::ok);
      // Relative in p, or in log p where the densities are large numbers
      // whose rounding bounds the brute force itself.
      const double scale = std::fmax(1.0, want.max_abs_log * 1e-3);
      EXPECT_LE(std::fabs(got.p - want.log_p), 1e-10 * std::fmax(1.0, std::fabs(want.log_p)) * scale);
      least_terms = std::fmin(least_terms, got.terms);
    }
  }
  // At least one of the observed splits had its long runs summed by the
  // formula rather than split by split.
  EXPECT_LT(least_terms, 0.2 * static_cast<double>(c.k_sum));
}

INSTANTIATE_TEST_SUITE_P(Engine, SmoothFeature, testing::ValuesIn(kFeatureCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
