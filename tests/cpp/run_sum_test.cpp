// Summing a run and finding its tail's first split, against the brute force
// over the same splits: the sum to the run's end (stopped early by the
// bound), the stop at a threshold, the ties, and the first split at or
// below a threshold however far below the run's start it lies.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "engine_fixtures.h"
#include "grid_total.h"
#include "monotone_runs.h"
#include "run_sum.h"
#include "split_model.h"
#include "tail_start.h"

namespace {

using EngineRun = zarvo::engine::Run;  // gtest has a Run of its own
using zarvo::engine::RunSums;
using zarvo::engine::SplitModel;
using zarvo::engine::sum_run;
using zarvo_test::nbinom_moments;
using zarvo_test::Shape;

const Shape kShapes[] = {
    {"single_peak", {10, 30}, {20, 80}, 40},
    {"u_shape", nbinom_moments(2, 0.3), nbinom_moments(3, 0.5), 60},
    {"wide_peak", {3000, 9000}, {5000, 12000}, 8000},
    {"steep", {1.5e-27, 1.5e80}, {7.1e-33, 7.1e-33}, 30},
};

class RunSum : public testing::TestWithParam<Shape> {};

TEST_P(RunSum, SumsStopsAndTiesMatchTheBruteForce) {
  const Shape& s = GetParam();
  const std::int64_t reference = s.n / 4;
  const SplitModel model(s.n, zarvo_test::group(s.a), zarvo_test::group(s.b),
                         reference);
  EngineRun runs[zarvo::engine::kMaxRuns];
  const int n_runs = zarvo::engine::monotone_runs(model, runs);
  const std::vector<double> l = zarvo_test::brute_log_probs(s, reference);
  for (int r = 0; r < n_runs; ++r) {
    const EngineRun& run = runs[r];
    SCOPED_TRACE(testing::Message() << "run " << run.start << " -> "
                                    << run.end);
    const double anchor = model.log_prob(run.start);
    // The whole run: what the bound leaves out is negligible.
    const RunSums all = sum_run(model, run, run.start, anchor, -INFINITY,
                                INFINITY);
    EXPECT_NEAR(anchor + std::log(all.sum),
                zarvo_test::brute_log_sum(l, run.start, run.end), 1e-12);
    EXPECT_FALSE(all.hit_threshold);
    // A threshold a few log units below the start: the sum stops at the
    // first split at or below it, which the search finds too; the ties are
    // the splits within a band above a floor.
    const double threshold = anchor - 3.0;
    const double tie_floor = anchor - 1.0;
    std::int64_t first = run.end + run.dir;  // none at or below
    for (std::int64_t k = run.start;; k += run.dir) {
      if (l[k] <= threshold) {
        first = k;
        break;
      }
      if (k == run.end) break;
    }
    const RunSums part =
        sum_run(model, run, run.start, anchor, threshold, tie_floor);
    if (first == run.end + run.dir) {
      EXPECT_FALSE(part.hit_threshold);
      continue;
    }
    ASSERT_TRUE(part.hit_threshold);
    EXPECT_EQ(part.stop, first);
    if (first != run.start) {
      EXPECT_NEAR(anchor + std::log(part.sum),
                  zarvo_test::brute_log_sum(l, run.start, first - run.dir),
                  1e-12);
      double tied = 0.0;
      for (std::int64_t k = run.start; k != first; k += run.dir) {
        if (l[k] >= tie_floor) tied += std::exp(l[k] - anchor);
      }
      EXPECT_NEAR(part.tied, tied, 1e-12 * part.sum);
    }
    if (first != run.start) {
      double steps = 0.0;
      const std::int64_t found = zarvo::engine::first_at_or_below(
          model, run, run.start, anchor, threshold, &steps);
      EXPECT_EQ(found, first);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, RunSum, testing::ValuesIn(kShapes),
                         [](const auto& info) { return info.param.name; });

// The first split at or below thresholds ever further below a long run's
// start, by root finding on the log density, against a scan; down to
// thresholds beside which the splits just above it underflow.
TEST(TailStart, FirstAtOrBelowAnyThreshold) {
  const Shape shapes[] = {
      {"wide_peak", {7500, 22500}, {12500, 30000}, 20000},
      {"steep", {1.5e-27, 1.5e80}, {7.1e-33, 7.1e-33}, 30},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const SplitModel model(s.n, zarvo_test::group(s.a),
                           zarvo_test::group(s.b), 0);
    EngineRun runs[zarvo::engine::kMaxRuns];
    const int n_runs = zarvo::engine::monotone_runs(model, runs);
    const std::vector<double> l = zarvo_test::brute_log_probs(s, 0);
    for (int r = 0; r < n_runs; ++r) {
      const EngineRun& run = runs[r];
      const double start_log = model.log_prob(run.start);
      for (double drop : {0.5, 10.0, 300.0, 800.0, 2000.0}) {
        const double threshold = start_log - drop;
        if (!(l[run.end] <= threshold)) continue;
        std::int64_t first = run.start;
        while (l[first] > threshold) first += run.dir;
        // Without a width, with the peak's own (the search then starts at
        // the Gaussian crossing), and with widths far off either way: the
        // guess only starts the search.
        const double sigma = zarvo::engine::peak_width(model, run.start);
        for (double width : {0.0, sigma, 0.1 * sigma, 10.0 * sigma}) {
          double steps = 0.0;
          EXPECT_EQ(zarvo::engine::first_at_or_below(model, run, run.start,
                                                     start_log, threshold,
                                                     &steps, width),
                    first)
              << "run from " << run.start << ", drop " << drop
              << ", width " << width;
        }
      }
    }
  }
}

// On the observed split's own run the tail starts at the observed split,
// or before it where its neighbours toward the run's start tie with it.
TEST(TailStart, AtTheObservedSplitOrItsTies) {
  // Poisson(5) each, total 10: binomial(10, 1/2), whose run from split 6
  // upward holds split 7; P(6) / P(7) = 210 / 120 = 1.75.
  const Shape s{"symmetric", {5, 5}, {5, 5}, 10};
  const SplitModel model(s.n, zarvo_test::group(s.a), zarvo_test::group(s.b),
                         7);
  EngineRun runs[zarvo::engine::kMaxRuns];
  const int n_runs = zarvo::engine::monotone_runs(model, runs);
  ASSERT_EQ(n_runs, 2);
  const EngineRun& up = runs[0].dir > 0 ? runs[0] : runs[1];
  double log_start = 0.0, steps = 0.0;
  EXPECT_EQ(zarvo::engine::tail_start_at_observed(model, up, 7, 0.0,
                                                  std::log1p(1e-7),
                                                  &log_start, &steps),
            7);
  EXPECT_EQ(log_start, 0.0);
  // A threshold one step's ratio above the observed split takes in the
  // split before it: P(6) / P(7) = 7 / 4.
  EXPECT_EQ(zarvo::engine::tail_start_at_observed(model, up, 7, 0.0,
                                                  std::log(1.75) + 1e-9,
                                                  &log_start, &steps),
            6);
  EXPECT_NEAR(log_start, std::log(1.75), 1e-14);
}

}  // namespace
