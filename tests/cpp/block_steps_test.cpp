// The block steps' kernels on tables small enough to work out by hand: the
// expression filter's rule at its thresholds, a column's upper quartile
// (R's default quantile, ties and one value included) and TMM's factor,
// which must be 0 for a sample against itself and odd under swapping the
// sample and the reference.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "column_quartiles.h"
#include "expression_filter.h"
#include "tmm_factor.h"

namespace {

using zarvo::engine::ColumnSummary;
using zarvo::engine::FilterRule;
using zarvo::engine::TmmReference;
using zarvo::engine::TmmScratch;

struct Plain {
  double operator()(double x) const { return x; }
};

TEST(ExpressionFilter, KeepsRowsReachingTheirColumnsThresholds) {
  // Three rows x three columns, column-major. Column thresholds 2, 3, 4.
  // Row 0: 2 3 0 -> two columns reached, total 5.
  // Row 1: 1 2 3 -> none reached, total 6.
  // Row 2: 9 9 9 -> three reached, but not looked at (use = 0).
  const std::vector<double> counts = {2, 1, 9, 3, 2, 9, 0, 3, 9};
  const std::vector<double> thresholds = {2, 3, 4};
  const std::vector<int> use = {1, 1, 0};
  struct Case {
    double min_samples, min_total;
    std::vector<int> keep;
  };
  const Case cases[] = {
      {2, 5, {1, 0, 0}},  // row 0 exactly at both bars
      {2, 6, {0, 0, 0}},  // row 0's total one short
      {3, 0, {0, 0, 0}},  // row 0 one sample short
      {0, 6, {0, 1, 0}},  // the total alone: row 1 at it, row 0 below
  };
  for (const Case& c : cases) {
    std::vector<int> keep(3, -1);
    std::vector<double> kept_totals = {10, 20, 30};  // added to, not set
    std::vector<double> row_totals(3), reached(3);
    const FilterRule rule{thresholds.data(), c.min_samples, c.min_total};
    zarvo::engine::filter_rows<double, Plain>(
        counts.data(), 3, 3, use.data(), rule, keep.data(),
        kept_totals.data(), row_totals.data(), reached.data());
    EXPECT_EQ(keep, c.keep) << c.min_samples << " " << c.min_total;
    for (int j = 0; j < 3; ++j) {
      double expected = 10.0 * (j + 1);
      for (int i = 0; i < 3; ++i) {
        if (c.keep[i]) expected += counts[j * 3 + i];
      }
      EXPECT_EQ(kept_totals[j], expected);
    }
  }
}

TEST(ColumnQuartiles, MatchRsDefaultQuantile) {
  // quantile(x, 0.75) in R, type 7, and sum(sqrt(x)).
  struct Case {
    std::vector<double> x;
    double quartile;
  };
  const Case cases[] = {
      {{5}, 5},                         // one value
      {{1, 2, 3, 4}, 3.25},             // between the 3rd and 4th
      {{4, 1, 3, 2, 0}, 3},             // on an order statistic
      {{7, 7, 7, 1, 7, 0}, 7},          // ties either side
      {{0, 0, 0, 0, 0, 0, 0, 100}, 0},  // mostly zeros
      {{10, 0, 0, 20, 0, 30}, 17.5},
  };
  for (const Case& c : cases) {
    std::vector<double> scratch(c.x.size());
    const ColumnSummary s = zarvo::engine::summarise_column(
        c.x.data(), static_cast<std::ptrdiff_t>(c.x.size()), scratch.data());
    EXPECT_DOUBLE_EQ(s.upper_quartile, c.quartile);
    double roots = 0;
    for (double v : c.x) roots += std::sqrt(v);
    EXPECT_NEAR(s.root_sum, roots, 1e-12 * roots);
  }
}

// TMM's log2 factor of `sample` against `reference`, both with their own
// library sizes, through the reference's terms as the caller forms them.
double tmm(const std::vector<double>& sample, double lib_sample,
           const std::vector<double>& reference, double lib_reference) {
  const std::size_t n = sample.size();
  std::vector<double> scaled(n), log_scaled(n), variance(n);
  for (std::size_t i = 0; i < n; ++i) {
    scaled[i] = reference[i] / lib_reference;
    log_scaled[i] = std::log2(scaled[i]);
    variance[i] = (lib_reference - reference[i]) / lib_reference / reference[i];
  }
  std::vector<double> a(n), b(n), c(n), d(n), e(n);
  std::vector<std::ptrdiff_t> order(n);
  const TmmReference ref{scaled.data(), log_scaled.data(), variance.data()};
  const TmmScratch scratch{a.data(), b.data(), c.data(),
                           d.data(), e.data(), order.data()};
  return zarvo::engine::tmm_log_factor<double, Plain>(
      sample.data(), static_cast<std::ptrdiff_t>(n), lib_sample, ref, scratch);
}

TEST(TmmFactor, IsZeroAgainstItselfAndOddUnderSwap) {
  std::vector<double> x, y;
  for (int i = 1; i <= 40; ++i) {
    x.push_back(10.0 * i + (i % 7));
    // A share of the rows up twofold in y, the rest as in x.
    y.push_back(i % 5 == 0 ? 2.0 * x.back() : x.back() + (i % 3));
  }
  x.push_back(0);  // a zero in one sample only: an infinite ratio, left out
  y.push_back(12);
  double lib_x = 0, lib_y = 0;
  for (double v : x) lib_x += v;
  for (double v : y) lib_y += v;
  EXPECT_EQ(tmm(x, lib_x, x, lib_x), 0.0);
  const double forward = tmm(y, lib_y, x, lib_x);
  const double back = tmm(x, lib_x, y, lib_y);
  EXPECT_GT(std::fabs(forward), 1e-3);
  EXPECT_NEAR(forward, -back, 1e-12);
}

TEST(TmmFactor, NoUsableRatioGivesAFactorOfOne) {
  const std::vector<double> zeros = {0, 0, 0};
  const std::vector<double> reference = {5, 6, 7};
  EXPECT_EQ(tmm(zeros, 1.0, reference, 18.0), 0.0);
}

}  // namespace
