// The tail formula against the brute force's tail sums of wide peaks, and
// its polygamma functions against R's.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <Rmath.h>

#include "engine_fixtures.h"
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

}  // namespace
