// The grid total against the brute force's total, for wide single peaks of
// unequal theta (no closed form), and its refusal for narrow peaks and peaks
// against an end of the range.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine_fixtures.h"
#include "grid_total.h"
#include "monotone_runs.h"
#include "split_model.h"

namespace {

using EngineRun = zarvo::engine::Run;  // gtest has a Run of its own
using zarvo::engine::SplitModel;
using zarvo_test::nbinom_moments;
using zarvo_test::Shape;

struct Peak {
  std::int64_t k;
  double log_p;
  double sigma;
};

Peak peak_of(const SplitModel& model) {
  EngineRun runs[zarvo::engine::kMaxRuns];
  const int n_runs = zarvo::engine::monotone_runs(model, runs);
  std::int64_t top = runs[0].start;
  for (int r = 1; r < n_runs; ++r) {
    if (model.log_prob(runs[r].start) > model.log_prob(top)) top = runs[r].start;
  }
  return {top, model.log_prob(top), zarvo::engine::peak_width(model, top)};
}

TEST(GridTotal, MatchesTheSumOverEverySplit) {
  const Shape shapes[] = {
      {"wide_unequal_theta", {4e4, 4e4 + 4e4 * 4e4 / 20},
       {6e4, 6e4 + 6e4 * 6e4 / 45}, 100000},
      {"wide_off_centre", nbinom_moments(3e4, 30), nbinom_moments(7e4, 80),
       100000},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const SplitModel model(s.n, zarvo_test::group(s.a), zarvo_test::group(s.b),
                           0);
    const Peak peak = peak_of(model);
    ASSERT_GE(peak.sigma, 150.0);
    double log_total = 0.0, steps = 0.0;
    ASSERT_TRUE(zarvo::engine::grid_log_total(model, peak.k, peak.log_p,
                                              peak.sigma, &log_total, &steps));
    const std::vector<double> l = zarvo_test::brute_log_probs(s, 0);
    EXPECT_NEAR(log_total, zarvo_test::brute_log_sum(l, 0, s.n), 1e-12);
    // The grid's point: far fewer densities than splits.
    EXPECT_LT(steps, 200.0);
  }
}

TEST(GridTotal, RefusesNarrowPeaksAndPeaksAtAnEnd) {
  const Shape narrow{"narrow", {10, 30}, {20, 80}, 40};
  const Shape at_end{"at_end", nbinom_moments(300, 2), nbinom_moments(1e6, 40),
                     200000};
  for (const Shape& s : {narrow, at_end}) {
    SCOPED_TRACE(s.name);
    const SplitModel model(s.n, zarvo_test::group(s.a), zarvo_test::group(s.b),
                           0);
    const Peak peak = peak_of(model);
    double log_total = 0.0, steps = 0.0;
    EXPECT_FALSE(zarvo::engine::grid_log_total(
        model, peak.k, peak.log_p, std::fmax(peak.sigma, 150.0), &log_total,
        &steps));
  }
}

}  // namespace
