// The plan picks the method it should for each shape of the split
// distribution, and the p-value reports what ran.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>

#include "engine_fixtures.h"
#include "exact_pvalue.h"
#include "plan.h"

namespace {

using zarvo::engine::FeaturePlan;
using zarvo::engine::MethodsUsed;
using zarvo::engine::TotalMethod;
using zarvo_test::nbinom_moments;
using zarvo_test::Shape;

struct PlanCase {
  Shape shape;
  std::int64_t k_a;
  int n_runs;
  bool far_out;
  TotalMethod total;
  bool tail_formula;
  bool centre_first;
  bool p_from_centre;
  int tails_by_formula;
  bool centre_by_formula = false;
  int tails_mirrored = 0;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.shape.name; }

const PlanCase kCases[] = {
    // Sizes below 1: a U-shape, no peak to grid, every run summed.
    {{"u_shape", nbinom_moments(2, 0.3), nbinom_moments(3, 0.5), 60}, 20, 2,
     false, TotalMethod::summed, false, true, false, 0},
    // A narrow single peak of unequal theta: summed.
    {{"single_peak", {10, 15}, {40, 160}, 70}, 17, 2, false,
     TotalMethod::summed, false, true, false, 0},
    // Equal theta: the closed form; near the mode the centre is shorter.
    {{"equal_theta_near_mode", {10, 30}, {20, 60}, 40}, 13, 2, false,
     TotalMethod::closed_form, false, true, true, 0},
    // Equal theta, far in a tail: the tails alone.
    {{"equal_theta_tail", {10, 30}, {20, 60}, 40}, 38, 2, false,
     TotalMethod::closed_form, false, false, false, 0},
    // A wide peak of equal theta far in a tail: the closed form, and the
    // tails by the formula.
    {{"wide_peak_equal_theta", nbinom_moments(4e5, 20),
      nbinom_moments(6e5, 30), 1000000},
     150000, 2, false, TotalMethod::closed_form, true, false, false, 2},
    // A wide peak of unequal theta: the mixture, and the tail formula.
    {{"wide_peak_unequal_theta", nbinom_moments(4e4, 200),
      nbinom_moments(6e4, 450), 100000},
     20000, 2, false, TotalMethod::mixture, true, false, false, 2},
    // Thetas so far apart beside the sizes that the mixture's terms are
    // many: the grid.
    {{"wide_peak_thetas_far_apart", nbinom_moments(4e4, 200),
      nbinom_moments(6e4, 4500), 100000},
     20000, 2, false, TotalMethod::grid, true, false, false, 2},
    // The same wide peaks with the observed split near the mode: the long
    // centre by the formula, p = 1 - centre / total, no tail summed.
    {{"wide_peak_equal_theta_near_mode", nbinom_moments(4e5, 20),
      nbinom_moments(6e5, 30), 1000000},
     410000, 2, false, TotalMethod::closed_form, true, false, true, 0, true},
    {{"wide_peak_unequal_theta_near_mode", nbinom_moments(4e4, 200),
      nbinom_moments(6e4, 450), 100000},
     43500, 2, false, TotalMethod::mixture, true, false, true, 0, true},
    // Equal groups, P(k) = P(n - k): the other tail is the observed one's
    // mirror image, near the mode as far out.
    {{"mirror_wide_peak_tail", nbinom_moments(5e5, 20),
      nbinom_moments(5e5, 20), 1000000},
     300000, 2, false, TotalMethod::closed_form, true, false, false, 1, false,
     1},
    {{"mirror_wide_peak_near_mode", nbinom_moments(5e5, 20),
      nbinom_moments(5e5, 20), 1000000},
     470000, 2, false, TotalMethod::closed_form, true, false, true, 0, true},
    // Far out: tiny means beside a large total; every sum stepped, the
    // total with the tails.
    {{"far_out", {1e-3, 2e-3}, {2e-3, 5e-3}, 100000}, 40000, 2, true,
     TotalMethod::summed, false, true, false, 0},
};

class Plan : public testing::TestWithParam<PlanCase> {};

TEST_P(Plan, PicksTheMethodForTheShape) {
  const PlanCase& c = GetParam();
  const Shape& s = c.shape;
  const FeaturePlan plan = zarvo::engine::plan_feature(
      c.k_a, s.n, zarvo_test::group(s.a), zarvo_test::group(s.b));
  ASSERT_TRUE(plan.valid);
  EXPECT_EQ(plan.n_runs, c.n_runs);
  EXPECT_EQ(plan.far_out, c.far_out);
  EXPECT_EQ(plan.total, c.total);
  EXPECT_EQ(plan.tail_formula, c.tail_formula);
  EXPECT_EQ(plan.centre_first, c.centre_first);
  EXPECT_EQ(plan.centre_formula, c.centre_by_formula);

  MethodsUsed used;
  const zarvo::engine::ExactPvalue got = zarvo::engine::exact_log_pvalue(
      c.k_a, s.n, zarvo_test::group(s.a), zarvo_test::group(s.b), false,
      &used);
  EXPECT_EQ(used.plan.total, plan.total);
  EXPECT_EQ(used.p_from_centre, c.p_from_centre);
  EXPECT_EQ(used.tails_by_formula, c.tails_by_formula);
  EXPECT_EQ(used.centre_by_formula, c.centre_by_formula);
  EXPECT_EQ(used.tails_mirrored, c.tails_mirrored);
  // Whatever the methods, the p-value is the brute force's.
  const zarvo_test::BruteForce want = zarvo_test::brute_force(
      c.k_a, s.n, s.a.mu, s.a.var, s.b.mu, s.b.var, false);
  EXPECT_NEAR(got.log_p, want.log_p, 1e-10 * (1 + std::fabs(want.log_p)));
}

// Each run's first split, stepped to from the observed split where that
// lies within a few splits of it and anchored elsewhere, at its exact log
// probability relative to the observed split: the plan's thresholds and
// the centre's scale start from these values.
TEST_P(Plan, RunStartsAtTheirExactLogProbability) {
  const PlanCase& c = GetParam();
  if (c.far_out) {
    GTEST_SKIP() << "far out the exact log densities are what the model avoids";
  }
  const Shape& s = c.shape;
  const FeaturePlan plan = zarvo::engine::plan_feature(
      c.k_a, s.n, zarvo_test::group(s.a), zarvo_test::group(s.b));
  ASSERT_TRUE(plan.valid);
  const double at_observed = zarvo_test::log_split_prob(
      c.k_a, s.n, s.a.mu, s.a.var, s.b.mu, s.b.var);
  for (int r = 0; r < plan.n_runs; ++r) {
    const double want =
        zarvo_test::log_split_prob(plan.runs[r].start, s.n, s.a.mu, s.a.var,
                                   s.b.mu, s.b.var) -
        at_observed;
    EXPECT_NEAR(plan.run_start_log[r], want, 1e-9 * (1.0 + std::fabs(want)))
        << "run " << r << " from split " << plan.runs[r].start;
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, Plan, testing::ValuesIn(kCases),
                         [](const auto& info) {
                           return info.param.shape.name;
                         });

}  // namespace
