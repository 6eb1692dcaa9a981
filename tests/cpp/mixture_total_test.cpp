// The mixture total against the brute force's total over every split, and
// against the grid where both apply; its refusals where its terms would not
// be few or its stopping bound would not hold.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine_fixtures.h"
#include "grid_total.h"
#include "mixture_total.h"
#include "monotone_runs.h"
#include "split_model.h"
#include "tolerances.h"

namespace {

using EngineRun = zarvo::engine::Run;  // gtest has a Run of its own
using zarvo::engine::SplitModel;
using zarvo_test::nbinom_moments;
using zarvo_test::poisson_moments;
using zarvo_test::Shape;

TEST(MixtureTotal, MatchesTheSumOverEverySplit) {
  // Relative to split 0, as the brute force's log P, so that both sides are
  // on one scale: the model's reference is split 0.
  const Shape shapes[] = {
      // A wide single peak: the grid's case too.
      {"wide_unequal_theta", nbinom_moments(4e4, 200),
       nbinom_moments(6e4, 450), 100000},
      // The larger theta in group B, and a peak far off the centre.
      {"wider_in_b", nbinom_moments(7e4, 300), nbinom_moments(3e4, 40),
       100000},
      // A narrow peak (no grid), sizes just above 1, and a small total.
      {"narrow", nbinom_moments(30, 1.2), nbinom_moments(50, 6), 80},
      // Thetas a hair apart: one or two terms.
      {"near_equal_theta", nbinom_moments(500, 10),
       nbinom_moments(1000, 20.0001), 1500},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const auto a = zarvo_test::group(s.a);
    const auto b = zarvo_test::group(s.b);
    double log_total = 0.0, steps = 0.0;
    ASSERT_TRUE(zarvo::engine::mixture_log_total(s.n, a, b, &log_total,
                                                 &steps));
    const SplitModel model(s.n, a, b, 0);
    const std::vector<double> l = zarvo_test::brute_log_probs(s, 0);
    const double want = zarvo_test::brute_log_sum(l, 0, s.n);
    EXPECT_NEAR(log_total - model.reference(), want, 1e-12);
    // Its point: a few hundred terms, whatever the total.
    EXPECT_LT(steps, 2.0 * zarvo::engine::kMixtureMaxTerms);
  }
}

TEST(MixtureTotal, AgreesWithTheGridOnADeepPeak) {
  // Means of 1e7 a group, dispersion 0.02: totals the brute force cannot
  // sum quickly, where the grid's own check vouches for its total.
  const Shape s{"deep", nbinom_moments(1.2e7, 150), nbinom_moments(1.8e7, 250),
                30000000};
  const auto a = zarvo_test::group(s.a);
  const auto b = zarvo_test::group(s.b);
  const SplitModel model(s.n, a, b, 12000000);
  EngineRun runs[zarvo::engine::kMaxRuns];
  ASSERT_EQ(zarvo::engine::monotone_runs(model, runs), 2);
  const std::int64_t peak =
      model.log_prob(runs[0].start) >= model.log_prob(runs[1].start)
          ? runs[0].start
          : runs[1].start;
  double grid = 0.0, mixture = 0.0, grid_steps = 0.0, mixture_steps = 0.0;
  ASSERT_TRUE(zarvo::engine::grid_log_total(
      model, peak, model.log_prob(peak), zarvo::engine::peak_width(model, peak),
      &grid, &grid_steps));
  ASSERT_TRUE(zarvo::engine::mixture_log_total(s.n, a, b, &mixture,
                                               &mixture_steps));
  EXPECT_NEAR(mixture - model.reference(), grid, 1e-13);
}

TEST(MixtureTotal, DeclinesWhereItDoesNotApply) {
  const Shape refusals[] = {
      // Equal thetas: the closed form's.
      {"equal_theta", nbinom_moments(400, 20), nbinom_moments(600, 30), 1000},
      // A Poisson group: no theta to expand around.
      {"poisson", poisson_moments(400), nbinom_moments(600, 30), 1000},
      // The larger theta's size below 1: its terms are not log-concave.
      {"small_size", nbinom_moments(400, 0.5), nbinom_moments(600, 30), 1000},
      // Thetas far apart beside the sizes: too many terms (the grid's).
      {"too_wide", nbinom_moments(4e4, 200), nbinom_moments(6e4, 4500),
       100000},
  };
  for (const Shape& s : refusals) {
    SCOPED_TRACE(s.name);
    double log_total = 0.0, steps = 0.0;
    EXPECT_FALSE(zarvo::engine::mixture_log_total(
        s.n, zarvo_test::group(s.a), zarvo_test::group(s.b), &log_total,
        &steps));
    // It declines before stepping.
    EXPECT_EQ(steps, 0.0);
  }
}

}  // namespace
