// The monotone runs against the brute force: they cover every split once,
// and P falls along each from its start.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "engine_fixtures.h"
#include "monotone_runs.h"
#include "split_model.h"

namespace {

using EngineRun = zarvo::engine::Run;  // gtest has a Run of its own
using zarvo_test::nbinom_moments;
using zarvo_test::Shape;

struct RunsCase {
  Shape shape;
  int n_runs;  // how many the shape has
};

void PrintTo(const RunsCase& c, std::ostream* os) { *os << c.shape.name; }

const RunsCase kCases[] = {
    // Log-concave: one peak inside, two runs from it.
    {{"single_peak", {10, 30}, {20, 80}, 40}, 2},
    // Sizes below 1: U-shaped, the largest splits at both ends.
    {{"u_shape", nbinom_moments(2, 0.3), nbinom_moments(3, 0.5), 60}, 2},
    // A size below 1 beside a narrow group: P falls from 0 to 1, rises to
    // a peak inside and falls again.
    {{"falls_rises_falls", nbinom_moments(30, 0.5), nbinom_moments(20, 50),
      60}, 3},
    // P falls over the whole range.
    {{"monotone", {0.01, 0.01}, {50, 60}, 20}, 1},
    {{"total_one", {2, 5}, {3, 4}, 1}, 1},
    {{"wide_u_shape", nbinom_moments(5e4, 0.8), nbinom_moments(1.5e5, 0.6),
      20000}, 2},
};

class Runs : public testing::TestWithParam<RunsCase> {};

TEST_P(Runs, CoverEverySplitOnceAndFallFromTheirStarts) {
  const Shape& s = GetParam().shape;
  const zarvo::engine::SplitModel model(s.n, zarvo_test::group(s.a),
                                        zarvo_test::group(s.b), 0);
  EngineRun runs[zarvo::engine::kMaxRuns];
  const int n_runs = zarvo::engine::monotone_runs(model, runs);
  EXPECT_EQ(n_runs, GetParam().n_runs);
  const std::vector<double> l = zarvo_test::brute_log_probs(s, 0);
  std::vector<int> covered(static_cast<std::size_t>(s.n + 1), 0);
  for (int r = 0; r < n_runs; ++r) {
    const EngineRun& run = runs[r];
    SCOPED_TRACE(testing::Message() << "run " << run.start << " -> "
                                    << run.end);
    ASSERT_TRUE(run.dir == 1 || run.dir == -1);
    ASSERT_GE((run.end - run.start) * run.dir, 0);
    for (std::int64_t k = run.start;; k += run.dir) {
      ++covered[static_cast<std::size_t>(k)];
      if (k == run.end) break;
      // Falls (or stays, to rounding) along the run.
      EXPECT_LE(l[k + run.dir], l[k] + 1e-12) << "k " << k;
    }
  }
  for (std::int64_t k = 0; k <= s.n; ++k) {
    EXPECT_EQ(covered[static_cast<std::size_t>(k)], 1) << "split " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, Runs, testing::ValuesIn(kCases),
                         [](const auto& info) {
                           return info.param.shape.name;
                         });

}  // namespace
