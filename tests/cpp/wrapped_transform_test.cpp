// The transforms' convolution of many blocks, whose tilted sum's mass lies
// in a window far narrower than its support: the transform wraps the
// support around a smaller size and bounds the mass it folds over. Checked
// value by value against a long double direct convolution, and through the
// p-values against the direct sum's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "buffer.h"
#include "feature_pvalue.h"
#include "split_distribution.h"
#include "spectral_convolution.h"
#include "spectral_pvalue.h"
#include "window_fixtures.h"

namespace {

using zarvo::engine::Region;
using zarvo::engine::TestOptions;
using zarvo::engine::WindowSet;

// Split distributions of paired blocks, block j's total totals[j] and its
// A share of the mean raised by `shift`; on lattices `steps` where given.
WindowSet blocks(const std::vector<std::int64_t>& totals, double dispersion,
                 double shift, const std::vector<std::int64_t>& steps = {}) {
  return zarvo_test::on_lattices(
      zarvo_test::paired_windows(totals, dispersion, shift), steps);
}

// The direct sum of twelve blocks' windows, leaving out the values no
// double sum could see.
std::vector<long double> direct_sum(const WindowSet& set) {
  return zarvo_test::direct_sum(set, 1e-300L);
}

// Twelve blocks, as many patients: the sum's spread is some 3.5 times a
// block's, its support twelve times a block's window.
const std::vector<std::int64_t> kTotals = {150, 420, 260, 900, 330, 610,
                                           200, 750, 480, 300, 560, 380};
const std::vector<std::int64_t> kSteps = {1, 3, 2, 8, 4, 1, 5, 8, 2, 6, 7, 4};

}  // namespace

TEST(WrappedTransform, EveryValueWithinItsBound) {
  // Plain and on lattices (strided spectra from smaller transforms, odd
  // steps on the full size); untilted and tilted both ways, so that the
  // window sits in the middle and near either end of the support.
  const WindowSet sets[] = {blocks(kTotals, 0.05, 0.1),
                            blocks(kTotals, 0.05, 0.1, kSteps)};
  for (const WindowSet& set : sets) {
    const std::vector<long double> exact = direct_sum(set);
    const std::size_t n = zarvo::engine::transform_size_for(exact.size());
    for (double lambda : {0.0, -0.01, 0.008}) {
      zarvo::engine::TiltedSum t;
      double terms = 0.0;
      ASSERT_TRUE(zarvo::engine::tilted_convolution(set, lambda, n, &t,
                                                    nullptr, &terms));
      ASSERT_EQ(t.value.size(), exact.size());
      // It wrapped, and at most half the size the support needs.
      EXPECT_GT(t.wrap, 0u) << "lambda " << lambda;
      EXPECT_LE(2 * t.wrap, n) << "lambda " << lambda;
      EXPECT_LT(t.error, 1e-12);
      double worst = 0.0;
      long double inside = 0.0L;  // tilted mass where the window gave values
      for (std::size_t s = 0; s < exact.size(); ++s) {
        const long double tilted =
            exact[s] * std::exp(static_cast<long double>(
                           lambda * static_cast<double>(s) - t.log_scale));
        const double miss =
            static_cast<double>(std::fabs(t.value[s] - tilted)) / t.error;
        worst = std::fmax(worst, miss);
        if (t.value[s] != 0.0) inside += tilted;
      }
      EXPECT_LE(worst, 1.0) << "lambda " << lambda << " steps "
                            << set.step.size();
      // The window holds the mass: a misplaced one would miss it all.
      EXPECT_GT(static_cast<double>(inside), 1.0 - 1e-12);
    }
  }
}

TEST(WrappedTransform, PvaluesMatchTheDirectSum) {
  using zarvo::engine::SpectralOutcome;
  WindowSet plain = blocks(kTotals, 0.1, 0.0);
  WindowSet weighted = blocks(kTotals, 0.1, 0.0, kSteps);
  for (WindowSet* set : {&plain, &weighted}) {
    const std::vector<long double> exact = direct_sum(*set);
    long double total = 0.0L, mean = 0.0L, second = 0.0L;
    for (std::size_t s = 0; s < exact.size(); ++s) {
      total += exact[s];
      mean += exact[s] * static_cast<long double>(s);
      second += exact[s] * static_cast<long double>(s) * s;
    }
    mean /= total;
    const double sd = static_cast<double>(std::sqrt(second / total - mean * mean));
    const std::int64_t centre = static_cast<std::int64_t>(mean);
    // The body, and tails near 1e-3 and 1e-12 on either side.
    for (double z : {-0.7, 3.3, -7.0, 7.0}) {
      const std::int64_t observed =
          centre + static_cast<std::int64_t>(std::lround(z * sd));
      for (Region region : {Region::smallp, Region::doubletail}) {
        for (bool mid_p : {false, true}) {
          TestOptions o;
          o.region = region;
          o.mid_p = mid_p;
          o.log_p = true;
          double log_p = NAN;
          double terms = 0.0;
          const SpectralOutcome outcome = zarvo::engine::spectral_log_pvalue(
              set, 0, observed, -INFINITY, -46.0, o, &log_p, &terms);
          // Far in a tail the small-p region's other side may need more
          // tilts than are tried: the caller convolves directly then.
          if (region == Region::doubletail || std::fabs(z) < 5.0) {
            ASSERT_EQ(outcome, SpectralOutcome::decided)
                << "z " << z << " region " << static_cast<int>(region);
          }
          if (outcome != SpectralOutcome::decided) continue;
          // The direct sum's p by the region's rule.
          const long double p_obs = exact[static_cast<std::size_t>(observed)];
          long double tail = 0.0L;
          if (region == Region::smallp) {
            const long double tie = std::log1p(1e-7L);
            for (long double v : exact) {
              const long double l = std::log(v) - std::log(p_obs);
              if (!(l <= tie)) continue;
              tail += (mid_p && l >= -tie) ? 0.5L * v : v;
            }
          } else {
            long double lower = 0.0L, upper = 0.0L;
            for (std::size_t s = 0; s < exact.size(); ++s) {
              const std::int64_t v = static_cast<std::int64_t>(s);
              if (v <= observed) lower += exact[s];
              if (v >= observed) upper += exact[s];
            }
            if (mid_p) {
              lower -= 0.5L * p_obs;
              upper -= 0.5L * p_obs;
            }
            tail = 2.0L * std::min(lower, upper);
          }
          const double expected = static_cast<double>(
              std::min(0.0L, std::log(tail) - std::log(total)));
          EXPECT_NEAR(log_p, expected, 1e-10 * std::fmax(1.0, -expected))
              << "z " << z << " region " << static_cast<int>(region)
              << " mid_p " << mid_p << " steps " << set->step.size();
        }
      }
    }
  }
}

TEST(WrappedTransform, ThreeTimesAPowerOfTwoWithinItsBound) {
  // Sums whose windows need a little more than a power of two take a
  // transform of three times one (a radix-3 stage over radix-2 ones); on
  // lattices with steps divisible by 3 too, whose spectra are read at
  // strides sharing that factor with the size. With tables of their own
  // and with a call's shared ones.
  struct Case {
    std::vector<std::int64_t> totals;
    double dispersion;
    std::vector<std::int64_t> steps;
  };
  const Case cases[] = {
      {{500, 420, 380}, 1.0, {}},
      {{300, 260, 340, 280}, 0.05, {3, 1, 6, 2}},
      {{80, 100, 90}, 0.5, {9, 4, 3}},
  };
  const zarvo::engine::SharedTables shared(4096);
  for (const Case& c : cases) {
    const WindowSet set = blocks(c.totals, c.dispersion, 0.1, c.steps);
    const std::vector<long double> exact = zarvo_test::direct_sum(set);
    const std::size_t n =
        zarvo::engine::any_transform_size_for(exact.size());
    for (double lambda : {0.0, -0.004, 0.003}) {
      zarvo::engine::TiltedSum t;
      double terms = 0.0;
      ASSERT_TRUE(zarvo::engine::tilted_convolution(set, lambda, n, &t,
                                                    nullptr, &terms));
      ASSERT_EQ(t.value.size(), exact.size());
      EXPECT_EQ(t.size % 3, 0u) << "size " << t.size << " support " << n;
      EXPECT_LT(t.error, 1e-12);
      double worst = 0.0;
      long double inside = 0.0L;
      for (std::size_t s = 0; s < exact.size(); ++s) {
        const long double tilted =
            exact[s] * std::exp(static_cast<long double>(
                           lambda * static_cast<double>(s) - t.log_scale));
        worst = std::fmax(
            worst,
            static_cast<double>(std::fabs(t.value[s] - tilted)) / t.error);
        if (t.value[s] != 0.0) inside += tilted;
      }
      EXPECT_LE(worst, 1.0) << "lambda " << lambda << " size " << t.size;
      EXPECT_GT(static_cast<double>(inside), 1.0 - 1e-12);
      // Tables shared by a call's features give the same numbers as the
      // feature's own.
      zarvo::engine::TiltedSum from_shared;
      ASSERT_TRUE(zarvo::engine::tilted_convolution(
          set, lambda, n, &from_shared, nullptr, &terms, nullptr, &shared));
      EXPECT_EQ(from_shared.error, t.error);
      std::size_t differ = 0;
      for (std::size_t s = 0; s < exact.size(); ++s) {
        if (from_shared.value[s] != t.value[s]) ++differ;
      }
      EXPECT_EQ(differ, 0u) << "size " << t.size;
    }
  }
}
