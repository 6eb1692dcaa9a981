// The engine's walk method is the package's kernel: the same split point,
// the same two ranges and the same sums, so p = min(1, tail / total) is the
// kernel's bit for bit; and its evaluation count is what `terms` reports.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "feature_pvalue.h"
#include "nbinom_split.h"
#include "split_point.h"
#include "zarvo.h"

namespace {

using zarvo::engine::Method;
using zarvo::engine::Status;
using zarvo::engine::test_feature;
using zarvo::engine::TestOptions;
using zarvo::engine::TestResult;

struct Feature {
  double k_a, k_b, mu_a, var_a, mu_b, var_b;
};

const Feature kFeatures[] = {
    {3, 9, 6, 12, 6, 12},
    {40, 12, 20, 80, 20, 80},
    {0, 5, 2, 4, 3, 9},
    {7, 0, 5, 9, 5, 9},
    {5, 5, 8, 24, 8, 24},  // symmetric: the mirror split ties
    {1, 1, 0.5, 0.75, 0.7, 1.1},
    {120, 300, 150, 5000, 260, 9000},
    {2200, 2800, 2000, 42000, 3000, 93000},
    {15000, 5000, 1e4, 1e4 + 5e6, 1.5e4, 1.5e4 + 1.1e7},
    {300, 100, 200, 300, 200, 300},  // a small p, about 1e-21
};

// The kernel's p-value for one feature: the threshold is the observed
// split's probability widened by the tie tolerance, the two ranges meet at
// the split point, p = min(1, tail / total).
double kernel_p(const Feature& f, double eps) {
  const auto k_a = static_cast<std::int64_t>(f.k_a);
  const auto k_sum = static_cast<std::int64_t>(f.k_a + f.k_b);
  const zarvo::NbinomSplit split(k_sum, f.mu_a, f.var_a, f.mu_b, f.var_b);
  const double threshold = split(k_a) * (1 + 1e-7);
  std::int64_t k_mid = 0;
  EXPECT_TRUE(zarvo::split_point(k_sum, f.mu_a, f.mu_b, &k_mid));
  double total_below, tail_below, total_above, tail_above;
  add_from_both_sides(0, static_cast<int>(k_mid), static_cast<int>(k_sum),
                      threshold, f.mu_a, f.var_a, f.mu_b, f.var_b, eps,
                      &total_below, &tail_below);
  add_from_both_sides(static_cast<int>(k_mid + 1), static_cast<int>(k_sum),
                      static_cast<int>(k_sum), threshold, f.mu_a, f.var_a,
                      f.mu_b, f.var_b, eps, &total_above, &tail_above);
  return std::fmin(1.0, (tail_below + tail_above) /
                            (total_below + total_above));
}

TestResult walk(const Feature& f, double eps, bool log_p) {
  TestOptions options;
  options.method = Method::walk;
  options.eps = eps;
  options.log_p = log_p;
  return test_feature(f.k_a, f.k_b, f.mu_a, f.var_a, f.mu_b, f.var_b,
                      options);
}

TEST(Walk, IsTheKernelBitForBit) {
  for (const Feature& f : kFeatures) {
    for (double eps : {0.0, 1e-6, 1e-4, 1e-2}) {
      SCOPED_TRACE(testing::Message() << "k_a " << f.k_a << ", k_b " << f.k_b
                                      << ", eps " << eps);
      const double want = kernel_p(f, eps);
      const TestResult got = walk(f, eps, false);
      ASSERT_EQ(got.status, Status::ok);
      EXPECT_EQ(got.p, want);
      const TestResult logged = walk(f, eps, true);
      ASSERT_EQ(logged.status, Status::ok);
      EXPECT_EQ(logged.p, std::log(want));
      EXPECT_EQ(logged.terms, got.terms);
      const double k_sum = f.k_a + f.k_b;
      if (eps == 0.0) {
        // Every split evaluated once, and the observed one once more.
        EXPECT_EQ(got.terms, k_sum + 2.0);
      } else {
        EXPECT_LE(got.terms, k_sum + 2.0);
      }
    }
  }
}

TEST(Walk, StatusOutsideItsModelUnderflowAndMissing) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Feature f;
    Status status;
  };
  const Case cases[] = {
      // The walk's parametrisation needs var > mu: the Poisson limit and a
      // variance below the mean are outside it.
      {{3, 4, 5, 5, 5, 9}, Status::outside_model},
      {{3, 4, 5, 9, 5, 4}, Status::outside_model},
      {{3, 4, 0, 1, 5, 9}, Status::outside_model},
      {{3, 4, 5, 9, -5, 9}, Status::outside_model},
      // A mean whose square overflows.
      {{3, 4, 1e200, 1e300, 5, 9}, Status::outside_model},
      {{3, 4, 5, std::numeric_limits<double>::infinity(), 5, 9},
       Status::outside_model},
      // Near-Poisson means of 1 and a total of 1e5: every split probability
      // is far below the smallest normal double.
      {{50000, 50000, 1, 1.01, 1, 1.01}, Status::underflow},
      // A NaN moment is outside it too; only a NaN count is missing.
      {{3, 4, 5, 9, kNaN, 9}, Status::outside_model},
      {{kNaN, 4, 5, 9, 5, 9}, Status::missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mu_a " << c.f.mu_a << ", var_a "
                                    << c.f.var_a << ", mu_b " << c.f.mu_b
                                    << ", var_b " << c.f.var_b);
    const TestResult got = walk(c.f, 1e-4, false);
    EXPECT_EQ(got.status, c.status);
    EXPECT_TRUE(std::isnan(got.p));
  }
  // The exact method takes the first one (the Poisson limit) and the
  // underflowing one.
  TestOptions options;
  EXPECT_EQ(test_feature(3, 4, 5, 5, 5, 9, options).status, Status::ok);
  EXPECT_EQ(test_feature(50000, 50000, 1, 1.01, 1, 1.01, options).status,
            Status::ok);
}

}  // namespace
