// The closed-form total against the brute force's total over every split,
// where it applies (shared theta, a tilt within its bound, both Poisson),
// and its refusal elsewhere.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "closed_form_total.h"
#include "engine_fixtures.h"

namespace {

using zarvo_test::Shape;

TEST(ClosedFormTotal, MatchesTheSumOverEverySplit) {
  const Shape shapes[] = {
      {"shared_theta", {10, 30}, {20, 60}, 40},
      {"shared_theta_sizes_below_one", {2, 20}, {3, 30}, 60},
      {"nearly_shared_theta", {10, 30}, {20, 60 * (1 + 1e-12)}, 400},
      {"both_poisson", {4, 4}, {6, 6}, 30},
      {"wide", {3000, 9000}, {5000, 15000}, 9000},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    double log_total = 0.0;
    ASSERT_TRUE(zarvo::engine::closed_form_log_total(
        s.n, zarvo_test::group(s.a), zarvo_test::group(s.b), &log_total));
    double top = -INFINITY;
    long double sum = 0.0L;
    std::vector<double> l(static_cast<std::size_t>(s.n + 1));
    for (std::int64_t k = 0; k <= s.n; ++k) {
      l[k] = zarvo_test::log_split_prob(k, s.n, s.a.mu, s.a.var, s.b.mu,
                                        s.b.var);
      top = std::fmax(top, l[k]);
    }
    for (double x : l) sum += std::exp(static_cast<long double>(x) - top);
    const double want = top + static_cast<double>(std::log(sum));
    EXPECT_NEAR(log_total, want, 1e-12 * (1 + std::fabs(want)));
  }
}

TEST(ClosedFormTotal, RefusesUnequalTheta) {
  double log_total = 0.0;
  // theta 2 and 3.
  EXPECT_FALSE(zarvo::engine::closed_form_log_total(
      40, zarvo_test::group({10, 30}), zarvo_test::group({20, 80}),
      &log_total));
  // A tilt of 1e-6 over 1e3 splits is beyond the second-order correction.
  EXPECT_FALSE(zarvo::engine::closed_form_log_total(
      1000, zarvo_test::group({10, 30}),
      zarvo_test::group({20, 60 * (1 + 1e-5)}), &log_total));
  // Poisson beside a negative binomial.
  EXPECT_FALSE(zarvo::engine::closed_form_log_total(
      40, zarvo_test::group({10, 10}), zarvo_test::group({20, 60}),
      &log_total));
}

}  // namespace
