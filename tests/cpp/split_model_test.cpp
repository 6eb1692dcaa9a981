// The split model against the brute force: its log values relative to the
// observed split and its step ratio, at every split of small totals; and
// far out, its log values against long-double sums of the log step ratios,
// which no large log density enters.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>

#include "engine_fixtures.h"
#include "far_log_ratio.h"
#include "split_model.h"

namespace {

using zarvo::engine::SplitModel;
using zarvo_test::nbinom_moments;
using zarvo_test::Shape;

const Shape kShapes[] = {
    {"single_peak", {10, 30}, {20, 80}, 40},
    {"sizes_below_one", nbinom_moments(2, 0.3), nbinom_moments(3, 0.5), 60},
    {"poisson_beside_nbinom", {4, 4}, {6, 20}, 30},
    {"both_poisson", {4, 4}, {6, 6}, 30},
    {"huge_size", {5, 5 * (1 + 1e-12)}, {7, 14}, 25},
};

class Model : public testing::TestWithParam<Shape> {};

TEST_P(Model, LogValuesAndStepRatiosMatchTheDensities) {
  const Shape& s = GetParam();
  for (std::int64_t reference : {std::int64_t{0}, s.n / 3, s.n}) {
    SplitModel model(s.n, zarvo_test::group(s.a), zarvo_test::group(s.b),
                     reference);
    const std::vector<double> want = zarvo_test::brute_log_probs(s, reference);
    for (std::int64_t k = 0; k <= s.n; ++k) {
      SCOPED_TRACE(testing::Message() << "reference " << reference << ", k "
                                      << k);
      EXPECT_NEAR(model.log_prob(k), want[k], 1e-12 * (1 + std::fabs(want[k])));
      if (k < s.n) {
        const double kd = static_cast<double>(k);
        EXPECT_NEAR(std::log(model.step_ratio(kd, 1)), want[k + 1] - want[k],
                    1e-12);
        EXPECT_NEAR(std::log(model.step_ratio(kd + 1, -1)),
                    want[k] - want[k + 1], 1e-12);
        EXPECT_EQ(model.rises(k), want[k + 1] > want[k]);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, Model, testing::ValuesIn(kShapes),
                         [](const auto& info) { return info.param.name; });

// log P(to) - log P(from) by the recurrence in long double, each step's
// ratio from the moments: the reference for the far forms.
long double stepped_reference(const zarvo::engine::GroupMoments& a,
                              const zarvo::engine::GroupMoments& b,
                              std::int64_t n, std::int64_t from,
                              std::int64_t to) {
  using L = long double;
  auto log_up = [&](std::int64_t k) {  // log P(k + 1) / P(k)
    const L kd = k, nd = n;
    return std::log((a.mu + kd * static_cast<L>(a.theta)) /
                    ((1 + static_cast<L>(a.theta)) * (kd + 1))) +
           std::log((1 + static_cast<L>(b.theta)) * (nd - kd) /
                    (b.mu + (nd - kd - 1) * static_cast<L>(b.theta)));
  };
  L sum = 0;
  if (to > from) {
    for (std::int64_t k = from; k < to; ++k) sum += log_up(k);
  } else {
    for (std::int64_t k = to; k < from; ++k) sum -= log_up(k);
  }
  return sum;
}

// Far out (every log density -1e5 and beyond): the model's log values are
// stepped near the reference or come from the far forms; either way they
// match the long-double recurrence, up to 1.1e7 splits away, where a
// difference of two log densities (some -3e6 here) is good to 1e-9 at best.
TEST(Model, FarOutLogValuesMatchTheRecurrence) {
  const Shape shapes[] = {
      // Small sizes: the gamma form everywhere.
      {"tiny_means_small_sizes", {3e-4, 3e-4 * (1 + 1e-4)},
       {1.3e-4, 1.3e-4 * (1 + 1e-4)}, 12000000},
      // A huge size beside a Poisson group: stepped near the reference,
      // the shifted form beyond 1e7 splits from it.
      {"tiny_means_near_poisson", {3e-4, 3e-4 * (1 + 1e-9)}, {1.3e-4, 1.3e-4},
       12000000},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const zarvo::engine::GroupMoments a = zarvo_test::group(s.a);
    const zarvo::engine::GroupMoments b = zarvo_test::group(s.b);
    const std::int64_t reference = 1000000;
    SplitModel model(s.n, a, b, reference);
    model.judge_far_out(model.absolute_log_prob(reference));
    ASSERT_TRUE(model.far_out());
    for (std::int64_t k : {std::int64_t{0}, std::int64_t{999000}, s.n}) {
      const double want =
          static_cast<double>(stepped_reference(a, b, s.n, reference, k));
      EXPECT_NEAR(model.log_prob(k), want, 1e-12 * (1 + std::fabs(want)))
          << "k " << k;
    }
  }
}

// Far out with sizes beyond the gamma form and a wide peak (sizes of 1e4 to
// 1e6 beside means near 1: the peak's width is some 1e5 splits and more at
// a total of 2e8), log values millions of splits from the reference against
// the long-double recurrence, to 1e-10 absolute: log P differs by some 100
// near the peak, so p's accuracy rests on that, while the far forms' terms
// (1e9) cancel to it and left 1e-8 of their rounding, and an integral of a
// slope formed from the recurrence's own doubles drifted by up to 2e-16 a
// split.
TEST(Model, FarOutLogValuesNearAWidePeakKeepTheirDigits) {
  struct Case {
    zarvo_test::Moments a, b;
    std::int64_t peak;  // a split near the peak
  };
  const std::int64_t n = 200000000;
  const Case cases[] = {
      {nbinom_moments(0.5, 1e4), nbinom_moments(1.0, 2e4), n / 3},
      {{1.1814255472699828, 1.181427098565984},
       {1.7268130007384619, 1.7268152681670856}, 81000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mu_a " << c.a.mu);
    const std::int64_t reference = c.peak + 11000000;
    const zarvo::engine::GroupMoments ga = zarvo_test::group(c.a);
    const zarvo::engine::GroupMoments gb = zarvo_test::group(c.b);
    SplitModel model(n, ga, gb, reference);
    model.judge_far_out(model.absolute_log_prob(c.peak));
    ASSERT_TRUE(model.far_out());
    // The recurrence in long double from the reference down, its running
    // product folded into a log now and then: a few ns a split.
    using L = long double;
    const L ma = ga.mu / (1 + static_cast<L>(ga.theta));
    const L qa = ga.theta / (1 + static_cast<L>(ga.theta));
    const L mb = gb.mu / (1 + static_cast<L>(gb.theta));
    const L qb = gb.theta / (1 + static_cast<L>(gb.theta));
    const L nd = static_cast<L>(n);
    L log_sum = 0, product = 1;
    std::int64_t k = reference;
    for (std::int64_t to : {reference - 2000000, c.peak}) {
      for (; k > to; --k) {
        const L kd = static_cast<L>(k - 1);  // P(k - 1) / P(k)
        product *= ((kd + 1) * (mb + (nd - kd - 1) * qb)) /
                   ((ma + kd * qa) * (nd - kd));
        if (product > 1e100L || product < 1e-100L) {
          log_sum += std::log(product);
          product = 1;
        }
      }
      const double want = static_cast<double>(log_sum + std::log(product));
      EXPECT_NEAR(model.log_prob(to), want, 1e-10) << "k " << to;
    }
  }
}

// The far forms' log-gamma differences against long-double sums of the
// logs of their factors: Gamma(x + s) / Gamma(y + s) is the product of
// (j + s) over j = y ... x - 1.
TEST(FarLogRatio, LogGammaDifferencesMatchTheirProducts) {
  struct Case {
    double x, y, s;
  };
  const Case cases[] = {
      {1e9 + 5e5, 1e9, 3.01},   {2e9, 2e9 - 7e5, 1.17}, {40, 5, 0.3},
      {1e6, 1, 1.5e-134},       {3e8, 3e8 + 9e5, 9000}, {1e5, 2e5, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << ", y " << c.y << ", s "
                                    << c.s);
    using L = long double;
    const double lo = std::fmin(c.x, c.y), hi = std::fmax(c.x, c.y);
    const L sign = c.x >= c.y ? 1 : -1;
    // Compensated sums: a million terms would otherwise round off 1e-9.
    struct Kahan {
      L sum = 0, carry = 0;
      void add(L x) {
        const L y = x - carry;
        const L t = sum + y;
        carry = (t - sum) - y;
        sum = t;
      }
    };
    Kahan gamma_sum, factorial_sum, shifted_sum;
    for (double j = lo; j < hi; ++j) {
      gamma_sum.add(std::log((j + static_cast<L>(c.s)) / (j + 1)));
      factorial_sum.add(std::log(static_cast<L>(j) + 1));
      shifted_sum.add(std::log((j + static_cast<L>(c.s)) / static_cast<L>(c.s)));
    }
    const L gamma_ratio = gamma_sum.sum, factorial = factorial_sum.sum,
            shifted = shifted_sum.sum;
    EXPECT_NEAR(zarvo::engine::log_gamma_ratio_difference(c.x, c.y, c.s),
                static_cast<double>(sign * gamma_ratio),
                1e-13 * (1 + std::fabs(static_cast<double>(gamma_ratio))));
    EXPECT_NEAR(zarvo::engine::log_factorial_difference(c.x, c.y),
                static_cast<double>(sign * factorial),
                2e-16 * std::fabs(static_cast<double>(factorial)) + 1e-12);
    if (c.s > 1.0) {
      EXPECT_NEAR(zarvo::engine::shifted_gamma_difference(c.x, c.y, c.s),
                  static_cast<double>(sign * shifted),
                  2e-16 * std::fabs(static_cast<double>(shifted)) + 1e-12);
    }
  }
}

}  // namespace
