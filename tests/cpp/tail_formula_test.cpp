// The tail formula against the brute force's tail sums of wide peaks, and
// its polygamma functions against R's.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <Rmath.h>

#include "engine_fixtures.h"
#include "group_moments.h"
#include "grid_total.h"
#include "monotone_runs.h"
#include "split_model.h"
#include "tail_formula.h"

namespace {

using EngineRun = zarvo::engine::Run;  // gtest has a Run of its own
using zarvo::engine::SplitModel;
using zarvo_test::nbinom_moments;
using zarvo_test::Shape;

TEST(TailFormula, MatchesTheTailSums) {
  // sd about 7e3 and 2.6e3: tails of thousands of splits.
  const Shape shapes[] = {
      {"wide_shared_theta", nbinom_moments(4e4, 20), nbinom_moments(6e4, 30),
       100000},
      {"wide_unequal_theta", nbinom_moments(4e4, 200),
       nbinom_moments(6e4, 450), 100000},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const SplitModel model(s.n, zarvo_test::group(s.a), zarvo_test::group(s.b),
                           0);
    EngineRun runs[zarvo::engine::kMaxRuns];
    ASSERT_EQ(zarvo::engine::monotone_runs(model, runs), 2);
    const std::int64_t top = model.log_prob(runs[0].start) >=
                                     model.log_prob(runs[1].start)
                                 ? runs[0].start
                                 : runs[1].start;
    const double sigma = zarvo::engine::peak_width(model, top);
    ASSERT_GE(sigma, 300.0);
    const std::vector<double> l = zarvo_test::brute_log_probs(s, 0);
    for (const EngineRun& run : {runs[0], runs[1]}) {
      for (double sds : {3.0, 5.0, 8.0}) {
        const std::int64_t b =
            run.start + run.dir * static_cast<std::int64_t>(sds * sigma);
        if ((run.end - b) * run.dir <= 0) continue;  // past the range
        const EngineRun tail{b, run.end, run.dir};
        double log_sum = 0.0, steps = 0.0;
        ASSERT_TRUE(zarvo::engine::em_tail_log_sum(
            model, tail, b, model.log_prob(b), sigma, &log_sum, &steps))
            << "tail from " << b;
        EXPECT_NEAR(log_sum, zarvo_test::brute_log_sum(l, b, run.end), 1e-12)
            << "tail from " << b;
        EXPECT_LT(steps, 300.0);
      }
    }
  }
}

TEST(TailFormula, CentreMatchesTheCentreSums) {
  // Stretches around the mode of wide peaks, from short (a few grid
  // steps) to some five sd, lopsided too, against the brute force's sums.
  const Shape shapes[] = {
      {"wide_shared_theta", nbinom_moments(4e4, 20), nbinom_moments(6e4, 30),
       100000},
      {"wide_unequal_theta", nbinom_moments(4e4, 200),
       nbinom_moments(6e4, 450), 100000},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const SplitModel model(s.n, zarvo_test::group(s.a), zarvo_test::group(s.b),
                           0);
    EngineRun runs[zarvo::engine::kMaxRuns];
    ASSERT_EQ(zarvo::engine::monotone_runs(model, runs), 2);
    const std::int64_t mode = model.log_prob(runs[0].start) >=
                                      model.log_prob(runs[1].start)
                                  ? runs[0].start
                                  : runs[1].start;
    const double sigma = zarvo::engine::peak_width(model, mode);
    ASSERT_GE(sigma, 300.0);
    const std::vector<double> l = zarvo_test::brute_log_probs(s, 0);
    const double stretches[][2] = {{-0.3, 0.4}, {-1.0, 1.0}, {-2.6, 0.2},
                                   {-2.5, 2.5}, {0.5, 2.0}};
    for (const auto& st : stretches) {
      const auto lo = mode + static_cast<std::int64_t>(st[0] * sigma);
      const auto hi = mode + static_cast<std::int64_t>(st[1] * sigma);
      double log_sum = 0.0, steps = 0.0;
      ASSERT_TRUE(zarvo::engine::em_centre_log_sum(
          model, lo, hi, model.log_prob(lo), model.log_prob(hi), sigma,
          &log_sum, &steps))
          << lo << " ... " << hi;
      EXPECT_NEAR(log_sum, zarvo_test::brute_log_sum(l, lo, hi), 1e-13)
          << lo << " ... " << hi;
      // A few dozen nodes at most (the step is bounded by the slope at a
      // stretch's ends as well as by sigma).
      EXPECT_LT(steps, 80.0);
    }
  }
}

TEST(TailFormula, MirrorCentreFromOneSideMatchesTheSums) {
  // Equal groups, P(k) = P(n - k): a stretch centred on n / 2 takes one
  // end's derivatives and half the nodes, for the same sum as the brute
  // force's; the same peak with one mean a hair off takes every node.
  const Shape mirror{"mirror", nbinom_moments(5e4, 25), nbinom_moments(5e4, 25),
                     100000};
  const Shape hair_off{"hair_off", nbinom_moments(5e4, 25),
                       nbinom_moments(5e4 * (1 + 1e-12), 25), 100000};
  const SplitModel model(mirror.n, zarvo_test::group(mirror.a),
                         zarvo_test::group(mirror.b), 0);
  const SplitModel other(hair_off.n, zarvo_test::group(hair_off.a),
                         zarvo_test::group(hair_off.b), 0);
  const std::int64_t mode = mirror.n / 2;
  const double sigma = zarvo::engine::peak_width(model, mode);
  ASSERT_GE(sigma, 300.0);
  const std::vector<double> l = zarvo_test::brute_log_probs(mirror, 0);
  // Half-widths in sd, from a single interval (no interior node) to many.
  for (double half_width : {0.1, 0.3, 1.0, 2.5, 4.0}) {
    const auto offset = static_cast<std::int64_t>(half_width * sigma);
    const std::int64_t lo = mode - offset;
    const std::int64_t hi = mode + offset;
    SCOPED_TRACE(testing::Message() << lo << " ... " << hi);
    double log_sum = 0.0, steps = 0.0;
    ASSERT_TRUE(zarvo::engine::em_centre_log_sum(
        model, lo, hi, model.log_prob(lo), model.log_prob(hi), sigma,
        &log_sum, &steps));
    EXPECT_NEAR(log_sum, zarvo_test::brute_log_sum(l, lo, hi), 1e-13);
    double other_sum = 0.0, other_steps = 0.0;
    ASSERT_TRUE(zarvo::engine::em_centre_log_sum(
        other, lo, hi, other.log_prob(lo), other.log_prob(hi), sigma,
        &other_sum, &other_steps));
    // Each relative to its model's mode (the references differ by the
    // hair's shift of every log density).
    EXPECT_NEAR(log_sum - model.log_prob(mode),
                other_sum - other.log_prob(mode), 1e-12);
    EXPECT_LT(steps, other_steps);
  }
}

TEST(TailFormula, PolygammaMatchesR) {
  for (double z : {100.0, 350.5, 1e4, 3e6}) {
    // R's psi(z) - log(z) loses the digits of two numbers near log z.
    EXPECT_NEAR(zarvo::engine::digamma_minus_log(z),
                Rf_digamma(z) - std::log(z), 4e-16 * std::log(z));
    for (int m = 1; m <= 11; ++m) {
      const double want = Rf_psigamma(z, m);
      EXPECT_LE(std::fabs(zarvo::engine::polygamma(m, z) / want - 1.0), 1e-13)
          << "m " << m << ", z " << z;
    }
  }
}

TEST(TailFormula, PolygammasMatchROrderByOrder) {
  // Every order the formula takes, on both sides of the asymptotic series'
  // threshold (z = 100), where R's own is used below.
  constexpr int orders = 2 * zarvo::engine::kEmTerms - 2;
  for (double z : {7.5, 99.5, 100.0, 2e3, 6e6}) {
    double got[zarvo::engine::kMaxPolygammaOrder];
    zarvo::engine::polygammas(z, orders, got);
    for (int m = 1; m <= orders; ++m) {
      const double want = Rf_psigamma(z, m);
      EXPECT_LE(std::fabs(got[m - 1] / want - 1.0), 1e-13)
          << "m " << m << ", z " << z;
    }
  }
}

// d log P / dx from the digamma functions in long double: psi(c + s) -
// psi(c + 1) by its asymptotic series about large c, plus log(q_a / q_b).
long double reference_slope(const zarvo::engine::GroupMoments& a,
                            const zarvo::engine::GroupMoments& b, double x,
                            double n) {
  auto psi_difference = [](long double c, long double s) {
    const long double u = c + s;
    const long double v = c + 1.0L;
    return std::log1p((s - 1.0L) / v) - 0.5L * (1.0L / u - 1.0L / v) -
           (1.0L / (u * u) - 1.0L / (v * v)) / 12.0L +
           (1.0L / (u * u * u * u) - 1.0L / (v * v * v * v)) / 120.0L;
  };
  const long double log_q_ratio =
      std::log1p(static_cast<long double>(a.theta - b.theta) /
                 (static_cast<long double>(b.theta) * (1.0L + a.theta)));
  return log_q_ratio + psi_difference(x, a.size) -
         psi_difference(n - x, b.size);
}

TEST(TailFormula, SlopeKeepsItsDigitsNearAWideMode) {
  // Near the mode of a wide peak the groups' slopes (some 1e-6) nearly
  // cancel: their plain difference kept some 1e-9 of the slope at totals
  // near 1e8, which the formula's first correction turned into 1e-11 of p.
  struct Case {
    const char* name;
    double mu_a, var_a, mu_b, var_b, n;
  };
  const Case cases[] = {
      {"shared_theta", 6.35e7, 2.69e13, 6.35e7, 2.69e13, 1.27e8},
      {"unequal_theta", 1.15e7, 9.11e11, 2.56e7, 2.65e12, 3.7e7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarvo::engine::GroupMoments a, b;
    ASSERT_TRUE(zarvo::engine::group_from_moments(c.mu_a, c.var_a, &a));
    ASSERT_TRUE(zarvo::engine::group_from_moments(c.mu_b, c.var_b, &b));
    const auto n = static_cast<std::int64_t>(c.n);
    const SplitModel model(n, a, b, n / 2);
    EngineRun runs[zarvo::engine::kMaxRuns];
    ASSERT_EQ(zarvo::engine::monotone_runs(model, runs), 2);
    const std::int64_t mode = runs[0].start;
    const double sigma = zarvo::engine::peak_width(model, mode);
    for (double sds : {-2.0, -0.5, 0.5, 1.0, 3.0}) {
      const double x = std::round(mode + sds * sigma);
      const long double want = reference_slope(a, b, x, c.n);
      const double got = zarvo::engine::split_log_slope(model, x);
      EXPECT_LE(std::fabs(got / static_cast<double>(want) - 1.0), 1e-12)
          << "at " << sds << " sd: " << got << " against "
          << static_cast<double>(want);
    }
  }
}

}  // namespace
