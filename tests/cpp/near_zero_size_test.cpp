// Sizes near zero (variances up to the largest double): power-law U-shapes
// whose ends hold nearly all of the mass, and a steep side far from a peak
// beside one. Long stretches of both are summed by the smooth formula
// (smooth_rest.h), not split by split; at totals near 2^31 - 1 a stretch it
// declined was walked, 1e9 splits and more. Checked against the brute force
// on totals it can reach, the stretch by itself and whole features.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "engine_fixtures.h"
#include "feature_pvalue.h"
#include "monotone_runs.h"
#include "smooth_rest.h"
#include "split_model.h"

namespace {

using EngineRun = zarvo::engine::Run;  // gtest has a Run of its own
using zarvo::engine::SmoothOutcome;
using zarvo::engine::SplitModel;
using zarvo::engine::Status;
using zarvo::engine::TestOptions;
using zarvo::engine::TestResult;
using zarvo_test::Moments;

struct NearZeroCase {
  const char* name;
  Moments a, b;
  std::int64_t n;
  std::int64_t stretch_start;  // a split on a long run, where a sum tries
                               // the formula
  std::vector<std::int64_t> k_a;  // with mid-p too at the first
};

void PrintTo(const NearZeroCase& c, std::ostream* os) { *os << c.name; }

const NearZeroCase kCases[] = {
    // theta of 2e303 and 6e307: y theta overflows for all but the first
    // few counts, and the slope the formula starts from was NaN.
    {"UShapeThetaNearTheLargestDouble", {50, 1e305}, {3, 1.7e308}, 200000,
     1000, {1000, 100000, 150}},
    // A peak near k = 4500 (size 30, theta 150) beside a size of 3e-308:
    // 9e5 splits from the peak, log P is some -6000 beside it, and the log
    // densities' own rounding (1e-12 of P) kept the formula's quadrature
    // from converging.
    {"SteepSideFarFromAPeak", zarvo_test::nbinom_moments(4500, 30),
     {5, 1e308}, 1000000, 900000, {900000, 30000}},
};

class NearZeroSize : public testing::TestWithParam<NearZeroCase> {};

// The stretch from `stretch_start` toward its run's end by the formula,
// against the brute force over the same splits.
TEST_P(NearZeroSize, LongStretchTakesTheSmoothFormula) {
  const NearZeroCase& c = GetParam();
  const std::int64_t k = c.stretch_start;
  const SplitModel model(c.n, zarvo_test::group(c.a), zarvo_test::group(c.b),
                         k);
  EngineRun runs[zarvo::engine::kMaxRuns];
  const int n_runs = zarvo::engine::monotone_runs(model, runs);
  const EngineRun* run = nullptr;
  for (int r = 0; r < n_runs; ++r) {
    const EngineRun& candidate = runs[r];
    if ((k - candidate.start) * candidate.dir > 0 &&
        (candidate.end - k) * candidate.dir > 0) {
      run = &candidate;
    }
  }
  ASSERT_NE(run, nullptr);
  double steps = 0.0;
  const zarvo::engine::SmoothStep smooth =
      zarvo::engine::try_smooth_rest(model, *run, k, 1.0, -INFINITY, &steps);
  ASSERT_NE(smooth.outcome, SmoothOutcome::declined);
  const std::int64_t last =
      smooth.outcome == SmoothOutcome::to_end ? run->end : smooth.next - run->dir;
  ASSERT_GT((last - k) * run->dir, 4096);
  const zarvo_test::Shape shape{c.name, c.a, c.b, c.n};
  const std::vector<double> l = zarvo_test::brute_log_probs(shape, k);
  EXPECT_NEAR(std::log(smooth.added), zarvo_test::brute_log_sum(l, k, last),
              1e-11);
  // A few dozen panels of log values, not a step a split.
  EXPECT_LT(steps, 0.1 * static_cast<double>((last - k) * run->dir));
}

TEST_P(NearZeroSize, FeaturesMatchTheBruteForce) {
  const NearZeroCase& c = GetParam();
  for (std::int64_t k_a : c.k_a) {
    for (bool mid_p : {false, true}) {
      // The brute force over 1e6 splits is the test's cost: mid-p once.
      if (mid_p && (k_a != c.k_a.front() || c.n > 200000)) continue;
      SCOPED_TRACE(testing::Message()
                   << "k_a " << k_a << (mid_p ? ", mid-p" : ""));
      const zarvo_test::BruteForce want = zarvo_test::brute_force(
          k_a, c.n, c.a.mu, c.a.var, c.b.mu, c.b.var, mid_p, 1e-9);
      ASSERT_EQ(want.n_near_edge, 0);
      TestOptions options;
      options.log_p = true;
      options.mid_p = mid_p;
      const TestResult got = zarvo::engine::test_feature(
          static_cast<double>(k_a), static_cast<double>(c.n - k_a), c.a.mu,
          c.a.var, c.b.mu, c.b.var, options);
      ASSERT_EQ(got.status, Status::ok);
      // Relative in p (p >= 1e-300, log p above -690), else in log p.
      EXPECT_LE(std::fabs(got.p - want.log_p),
                1e-10 * std::fmax(1.0, std::fabs(want.log_p)));
      EXPECT_LT(got.terms, 0.1 * static_cast<double>(c.n));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, NearZeroSize, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
