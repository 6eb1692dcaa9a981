// The blocked test and the samples model against brute forces that share
// none of their code: every vector of block splits enumerated (or, for
// totals too large for that, an untruncated convolution in long double),
// and each group's sum convolved from its samples' own densities.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>
#include <chrono>
#include <thread>

#include "brute_force.h"
#include "buffer.h"
#include "count_moments.h"
#include "feature_pvalue.h"
#include "feature_threads.h"
#include "split_distribution.h"
#include "distribution_pvalue.h"
#include "samples_pvalue.h"
#include "spectral_convolution.h"
#include "spectral_pvalue.h"
#include "stratified_test.h"
#include "window_fixtures.h"

namespace {

using zarvo::engine::BlockDesign;
using zarvo::engine::Region;
using zarvo::engine::Status;
using zarvo::engine::stratified_test;
using zarvo::engine::SumModel;
using zarvo::engine::test_feature;
using zarvo::engine::TestOptions;
using zarvo::engine::TestResult;

constexpr double kTolerance = 1e-10;

zarvo::engine::Buffer<double> to_buffer(const std::vector<double>& v) {
  zarvo::engine::Buffer<double> b;
  for (double x : v) b.push_back(x);
  return b;
}
const long double kLogTie = std::log1p(1e-7L);

// A design and one feature's counts on it.
struct Design {
  std::vector<int> group, block;
  std::vector<double> size_factor;
  int n_blocks;
  BlockDesign view() const {
    return BlockDesign{static_cast<int>(group.size()), group.data(),
                       block.data(), n_blocks, size_factor.data()};
  }
};

// p by the region's rule from a whole distribution in long double (which
// reaches 1e-4900, far below any p of the cases here).
double brute_log_p(const std::vector<long double>& prob, std::int64_t obs,
                   Region region, bool mid_p) {
  long double total = 0.0L;
  for (long double v : prob) total += v;
  const long double p_obs = prob[obs];
  long double tail = 0.0L;
  if (region == Region::smallp) {
    const long double log_obs = std::log(p_obs);
    for (long double v : prob) {
      const long double l = std::log(v);
      if (!(l <= log_obs + kLogTie)) continue;
      tail += (mid_p && l >= log_obs - kLogTie) ? 0.5L * v : v;
    }
  } else {
    long double lower = 0.0L, upper = 0.0L;
    for (std::size_t i = 0; i < prob.size(); ++i) {
      if (static_cast<std::int64_t>(i) <= obs) lower += prob[i];
      if (static_cast<std::int64_t>(i) >= obs) upper += prob[i];
    }
    if (mid_p) {
      lower -= 0.5L * p_obs;
      upper -= 0.5L * p_obs;
    }
    tail = 2.0L * std::fmin(lower, upper);
  }
  return static_cast<double>(std::fmin(0.0L, std::log(tail) - std::log(total)));
}

// Per-sample means from the block's pooled mean of count / size factor.
std::vector<double> block_means(const Design& d, const std::vector<double>& x,
                                int block, int group) {
  double scaled = 0.0;
  int n = 0;
  for (std::size_t j = 0; j < x.size(); ++j) {
    if (d.block[j] != block) continue;
    scaled += x[j] / d.size_factor[j];
    ++n;
  }
  std::vector<double> means;
  for (std::size_t j = 0; j < x.size(); ++j) {
    if (d.block[j] == block && d.group[j] == group) {
      means.push_back(scaled / n * d.size_factor[j]);
    }
  }
  return means;
}

// One group's summed count, x = 0 ... n, from its samples' densities by
// direct convolution; under the moments model, one negative binomial with
// the sum's mean and variance.
std::vector<long double> group_pmf(const std::vector<double>& means,
                                   double dispersion, SumModel model,
                                   std::int64_t n) {
  std::vector<long double> pmf(static_cast<std::size_t>(n + 1), 0.0L);
  if (model == SumModel::moments) {
    double mu = 0.0, extra = 0.0;
    for (double m : means) {
      mu += m;
      extra += dispersion * m * m;
    }
    for (std::int64_t x = 0; x <= n; ++x) {
      pmf[x] = std::exp(static_cast<long double>(
          zarvo_test::log_group_density(static_cast<double>(x), mu, mu + extra)));
    }
    return pmf;
  }
  pmf[0] = 1.0L;
  for (double m : means) {
    std::vector<long double> one(pmf.size()), next(pmf.size(), 0.0L);
    for (std::int64_t x = 0; x <= n; ++x) {
      one[x] = std::exp(static_cast<long double>(zarvo_test::log_group_density(
          static_cast<double>(x), m, m + dispersion * m * m)));
    }
    for (std::int64_t s = 0; s <= n; ++s) {
      for (std::int64_t k = 0; k <= s; ++k) next[s] += pmf[s - k] * one[k];
    }
    pmf.swap(next);
  }
  return pmf;
}

// The block's split distribution, k = 0 ... n_j, normalised.
std::vector<long double> block_split(const Design& d,
                                     const std::vector<double>& x, int block,
                                     double dispersion, SumModel model,
                                     std::int64_t* k_a) {
  std::int64_t n = 0;
  *k_a = 0;
  for (std::size_t j = 0; j < x.size(); ++j) {
    if (d.block[j] != block) continue;
    n += static_cast<std::int64_t>(x[j]);
    if (d.group[j] == 0) *k_a += static_cast<std::int64_t>(x[j]);
  }
  const auto a = group_pmf(block_means(d, x, block, 0), dispersion, model, n);
  const auto b = group_pmf(block_means(d, x, block, 1), dispersion, model, n);
  std::vector<long double> split(static_cast<std::size_t>(n + 1));
  long double total = 0.0L;
  for (std::int64_t k = 0; k <= n; ++k) total += split[k] = a[k] * b[n - k];
  for (long double& v : split) v /= total;
  return split;
}

// The distribution of the summed statistic by enumerating every vector of
// block splits, or by an untruncated convolution (the same sum, grouped).
std::vector<long double> summed_distribution(
    const std::vector<std::vector<long double>>& blocks, bool enumerate) {
  std::size_t support = 1;
  for (const auto& b : blocks) support += b.size() - 1;
  std::vector<long double> out(support, 0.0L);
  if (enumerate) {
    std::vector<std::size_t> k(blocks.size(), 0);
    std::function<void(std::size_t, std::size_t, long double)> visit =
        [&](std::size_t j, std::size_t s, long double prob) {
          if (j == blocks.size()) {
            out[s] += prob;
            return;
          }
          for (std::size_t i = 0; i < blocks[j].size(); ++i) {
            visit(j + 1, s + i, prob * blocks[j][i]);
          }
        };
    visit(0, 0, 1.0L);
    return out;
  }
  std::vector<long double> running = blocks[0];
  for (std::size_t j = 1; j < blocks.size(); ++j) {
    std::vector<long double> next(running.size() + blocks[j].size() - 1, 0.0L);
    for (std::size_t a = 0; a < running.size(); ++a) {
      for (std::size_t b = 0; b < blocks[j].size(); ++b) {
        next[a + b] += running[a] * blocks[j][b];
      }
    }
    running.swap(next);
  }
  return running;
}

double reference_log_p(const Design& d, const std::vector<double>& x,
                       double dispersion, SumModel model, Region region,
                       bool mid_p, bool enumerate) {
  std::vector<std::vector<long double>> blocks;
  std::int64_t obs = 0;
  for (int j = 0; j < d.n_blocks; ++j) {
    std::int64_t k_a = 0;
    auto split = block_split(d, x, j, dispersion, model, &k_a);
    if (split.size() == 1) continue;  // a block with a total of 0
    obs += k_a;
    blocks.push_back(split);
  }
  return brute_log_p(summed_distribution(blocks, enumerate), obs, region,
                     mid_p);
}

TestOptions options_for(Region region, bool mid_p, bool log_p) {
  TestOptions o;
  o.region = region;
  o.mid_p = mid_p;
  o.log_p = log_p;
  return o;
}

// A paired design: n_blocks patients with one A and one B sample each,
// uneven size factors.
Design paired(int n_blocks) {
  Design d;
  d.n_blocks = n_blocks;
  for (int j = 0; j < n_blocks; ++j) {
    for (int g = 0; g < 2; ++g) {
      d.group.push_back(g);
      d.block.push_back(j);
      d.size_factor.push_back(0.6 + 0.3 * j + 0.5 * g);
    }
  }
  return d;
}

struct BlockCase {
  const char* name;
  Design design;
  std::vector<double> counts;  // one per column
  double dispersion;
  SumModel model;
  bool enumerate;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

Design two_by_three() {
  // Two blocks of 2 A and 3 B samples with size factors spread 8x.
  Design d;
  d.n_blocks = 2;
  const double s[] = {0.5, 4.0, 1.0, 2.0, 0.7};
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 5; ++i) {
      d.group.push_back(i < 2 ? 0 : 1);
      d.block.push_back(j);
      d.size_factor.push_back(s[i] * (j + 1));
    }
  }
  return d;
}

Design one_block(const std::vector<double>& s_a, const std::vector<double>& s_b) {
  Design d;
  d.n_blocks = 1;
  for (double s : s_a) {
    d.group.push_back(0);
    d.block.push_back(0);
    d.size_factor.push_back(s);
  }
  for (double s : s_b) {
    d.group.push_back(1);
    d.block.push_back(0);
    d.size_factor.push_back(s);
  }
  return d;
}

const BlockCase kBlockCases[] = {
    {"paired3_moderate", paired(3), {3, 7, 0, 5, 9, 2}, 0.1, SumModel::moments,
     true},
    {"paired3_all_to_a", paired(3), {12, 0, 9, 0, 15, 0}, 0.05,
     SumModel::moments, true},
    {"paired4_poisson", paired(4), {4, 1, 6, 2, 0, 3, 5, 5}, 0.0,
     SumModel::moments, true},
    // Sizes below 1: U-shaped block splits.
    {"paired3_u_shaped", paired(3), {6, 1, 0, 8, 4, 4}, 3.0,
     SumModel::moments, true},
    {"paired3_zero_block", paired(3), {5, 1, 0, 0, 7, 2}, 0.2,
     SumModel::moments, true},
    {"two_by_three_moments", two_by_three(), {3, 0, 1, 4, 2, 6, 2, 0, 1, 3},
     0.3, SumModel::moments, true},
    {"two_by_three_samples", two_by_three(), {3, 0, 1, 4, 2, 6, 2, 0, 1, 3},
     0.3, SumModel::samples, true},
    {"paired3_samples", paired(3), {3, 7, 0, 5, 9, 2}, 0.5, SumModel::samples,
     true},
    // Wide totals: the truncation and its passes, against an untruncated
    // convolution; the observed sum far in a tail.
    {"paired3_wide", paired(3), {400, 20, 350, 60, 500, 10}, 0.02,
     SumModel::moments, false},
    {"paired3_wide_dispersed", paired(3), {300, 200, 90, 250, 160, 140}, 0.8,
     SumModel::moments, false},
    {"two_by_three_wide_samples", two_by_three(),
     {30, 400, 15, 60, 20, 90, 500, 30, 50, 40}, 0.1, SumModel::samples,
     false},
    // Wide enough for the transforms: twelve blocks in the hundreds, one
    // feature near the null and one far in a tail; and U-shaped splits
    // (sizes below 1), which no shape argument covers, only the bounds.
    {"paired12_transforms", paired(12),
     {120, 150, 80, 95, 200, 240, 60, 52, 310, 330, 90, 120,
      150, 160, 40, 58, 220, 200, 75, 90, 180, 205, 130, 122},
     0.05, SumModel::moments, false},
    {"paired12_transforms_tail", paired(12),
     {180, 110, 120, 70, 290, 180, 95, 40, 420, 260, 140, 80,
      210, 120, 66, 40, 300, 170, 120, 60, 260, 150, 190, 100},
     0.05, SumModel::moments, false},
    {"paired6_transforms_u_shaped", paired(6),
     {300, 20, 150, 260, 80, 400, 500, 30, 10, 240, 350, 200},
     2.5, SumModel::moments, false},
    // One block, samples model: the group sums' convolutions alone.
    {"one_block_samples", one_block({0.3, 3.0}, {1.0, 1.0, 6.0}),
     {1, 25, 4, 9, 60}, 0.4, SumModel::samples, true},
    {"one_block_samples_far_tail", one_block({0.5, 5.0}, {1.0, 2.0}),
     {0, 0, 300, 700}, 0.01, SumModel::samples, false},
};

class BlocksAgainstBruteForce : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlocksAgainstBruteForce, EveryRegionWithAndWithoutMidP) {
  const BlockCase& c = GetParam();
  for (Region region : {Region::smallp, Region::doubletail}) {
    for (bool mid_p : {false, true}) {
      const double expected = reference_log_p(
          c.design, c.counts, c.dispersion, c.model, region, mid_p,
          c.enumerate);
      const TestResult got =
          stratified_test(c.counts.data(), 1, c.design.view(), c.dispersion,
                          c.model, options_for(region, mid_p, true));
      ASSERT_EQ(got.status, Status::ok);
      EXPECT_NEAR(got.p, expected, kTolerance * std::fmax(1.0, -expected))
          << "region " << static_cast<int>(region) << " mid_p " << mid_p;
      const TestResult plain =
          stratified_test(c.counts.data(), 1, c.design.view(), c.dispersion,
                          c.model, options_for(region, mid_p, false));
      EXPECT_NEAR(plain.p, std::exp(expected),
                  kTolerance * std::exp(expected) + 1e-300);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BlocksAgainstBruteForce,
                         ::testing::ValuesIn(kBlockCases),
                         [](const auto& info) { return info.param.name; });

// The two-group moments of count_moments.h, as the R layer forms them.
struct Moments {
  double k_a, k_b, mu_a, var_a, mu_b, var_b;
};

Moments two_group_moments(const std::vector<double>& a,
                          const std::vector<double>& s_a,
                          const std::vector<double>& b,
                          const std::vector<double>& s_b, double dispersion) {
  struct Plain {
    double operator()(double c) const { return c; }
  };
  const zarvo::engine::CountMoments<double, Plain> table(
      1, {a.data(), static_cast<int>(a.size()), s_a.data()},
      {b.data(), static_cast<int>(b.size()), s_b.data()}, &dispersion, true);
  zarvo::engine::FeatureInput f{NAN, NAN, NAN, NAN, NAN, NAN};
  EXPECT_TRUE(table.feature(0, &f));
  Moments m{f.k_a, f.k_b, f.mu_a, f.var_a, f.mu_b, f.var_b};
  return m;
}

void expect_identical(const TestResult& x, const TestResult& y) {
  EXPECT_EQ(x.status, y.status);
  if (std::isnan(x.p)) {
    EXPECT_TRUE(std::isnan(y.p));
  } else {
    EXPECT_EQ(x.p, y.p);  // bit for bit
  }
}

// With one block the blocked test is the two-group test itself, in every
// region and option; with equal size factors within each group the samples
// model is the moments model exactly.
TEST(StratifiedTest, OneBlockAndEqualSizesAreTheTwoGroupTest) {
  struct Case {
    std::vector<double> a, s_a, b, s_b;
    double dispersion;
    SumModel model;
  };
  const Case cases[] = {
      {{3, 10, 0}, {0.4, 2.5, 1.1}, {8, 1}, {1.0, 0.9}, 0.2, SumModel::moments},
      {{120, 95}, {1.0, 1.0}, {40, 61, 33}, {1.3, 1.3, 1.3}, 0.05,
       SumModel::samples},
      {{0, 0}, {0.7, 0.7}, {5000, 4100}, {2.0, 2.0}, 0.01, SumModel::samples},
      {{7}, {1.0}, {2}, {1.0}, 0.0, SumModel::samples},
  };
  for (const Case& c : cases) {
    const Design d = one_block(c.s_a, c.s_b);
    std::vector<double> counts = c.a;
    counts.insert(counts.end(), c.b.begin(), c.b.end());
    const Moments m = two_group_moments(c.a, c.s_a, c.b, c.s_b, c.dispersion);
    for (Region region :
         {Region::smallp, Region::doubletail, Region::deviance}) {
      for (bool mid_p : {false, true}) {
        for (bool log_p : {false, true}) {
          const TestOptions o = options_for(region, mid_p, log_p);
          expect_identical(
              stratified_test(counts.data(), 1, d.view(), c.dispersion,
                              c.model, o),
              test_feature(m.k_a, m.k_b, m.mu_a, m.var_a, m.mu_b, m.var_b, o));
        }
      }
    }
  }
  // A second block whose total is 0 leaves the first block's own test.
  Design d = paired(2);
  const std::vector<double> counts = {9, 2, 0, 0};
  const Moments m = two_group_moments({9}, {d.size_factor[0]}, {2},
                                      {d.size_factor[1]}, 0.1);
  expect_identical(stratified_test(counts.data(), 1, d.view(), 0.1,
                                   SumModel::moments, TestOptions{}),
                   test_feature(m.k_a, m.k_b, m.mu_a, m.var_a, m.mu_b,
                                m.var_b, TestOptions{}));
}

// log p far below the smallest double, where a blocked total is extreme:
// untruncated long double says log p is about -1900 here.
TEST(StratifiedTest, LogPFarBelowTheSmallestDouble) {
  const Design d = paired(3);
  const std::vector<double> counts = {900, 0, 1100, 0, 800, 0};
  const double expected =
      reference_log_p(d, counts, 0.001, SumModel::moments, Region::smallp,
                      false, false);
  ASSERT_LT(expected, -745.0);
  const TestResult got = stratified_test(counts.data(), 1, d.view(), 0.001,
                                         SumModel::moments,
                                         options_for(Region::smallp, false, true));
  ASSERT_EQ(got.status, Status::ok);
  EXPECT_NEAR(got.p, expected, kTolerance * -expected);
}

TEST(StratifiedTest, MissingZeroAndUndefinedCases) {
  const Design d = paired(2);
  const std::vector<double> with_na = {3, NAN, 1, 2};
  EXPECT_EQ(stratified_test(with_na.data(), 1, d.view(), 0.1,
                            SumModel::moments, TestOptions{}).status,
            Status::missing);
  const std::vector<double> counts = {3, 4, 1, 2};
  EXPECT_EQ(stratified_test(counts.data(), 1, d.view(), NAN,
                            SumModel::moments, TestOptions{}).status,
            Status::missing);
  const std::vector<double> zeros = {0, 0, 0, 0};
  const TestResult none = stratified_test(zeros.data(), 1, d.view(), 0.1,
                                          SumModel::samples, TestOptions{});
  EXPECT_EQ(none.status, Status::ok);
  EXPECT_EQ(none.p, 1.0);
  // The deviance region over blocks is the profile deviance's
  // (profile_deviance_test.cpp): a probability here.
  const TestResult by_deviance =
      stratified_test(counts.data(), 1, d.view(), 0.1, SumModel::moments,
                      options_for(Region::deviance, false, false));
  EXPECT_EQ(by_deviance.status, Status::ok);
  EXPECT_GT(by_deviance.p, 0.0);
  EXPECT_LE(by_deviance.p, 1.0);
  // Rows read with a stride, as from a column-major matrix.
  const std::vector<double> matrix = {3, 99, 4, 99, 1, 99, 2, 99};
  EXPECT_EQ(stratified_test(matrix.data(), 2, d.view(), 0.1,
                            SumModel::moments, TestOptions{}).p,
            stratified_test(counts.data(), 1, d.view(), 0.1,
                            SumModel::moments, TestOptions{}).p);
}

// The samples recurrence against the direct convolution of the densities,
// over a long run (x up to 3000) where its roundings would accumulate.
TEST(SampleSums, RecurrenceMatchesDirectConvolution) {
  const std::vector<double> means = {2.0, 40.0, 300.0};
  for (double dispersion : {0.0, 0.05, 1.5}) {
    const std::int64_t n = 3000;
    std::vector<double> log_pmf(n + 1);
    zarvo::engine::sample_sum_log_pmf(n, means.data(), 3, dispersion,
                                      log_pmf.data());
    const auto direct = group_pmf(means, dispersion, SumModel::samples, n);
    for (std::int64_t x = 0; x <= n; x += 37) {
      const double expected = static_cast<double>(std::log(direct[x]));
      EXPECT_NEAR(log_pmf[x], expected, 1e-11 * std::fmax(1.0, -expected))
          << "x " << x << " dispersion " << dispersion;
    }
  }
}

}  // namespace

namespace {

// The samples model's scaled-double path against its log-space one (which
// the brute forces above check), over a long run where a double state's
// roundings add up, in a far tail where it must hand over, and beyond the
// length where its state turns long double.
TEST(SamplesPvalue, ScaledSumsAgreeWithLogSpace) {
  struct Case {
    std::int64_t k_a, k_sum;
    std::vector<double> means_a, means_b;
    double dispersion;
    bool fast;  // the scaled path gives it
  };
  const Case cases[] = {
      {52000, 100000, {5000, 15000, 30000}, {6000, 40000}, 0.1, true},
      {1200, 3000, {50, 3000}, {400, 400, 1000}, 0.0, true},
      {180000, 300000, {1e4, 9e4, 2e4}, {3e4, 1.5e5}, 0.02, true},
      {3000, 3000, {0.5, 5.0}, {10.0, 20.0}, 0.01, false},  // log p ~ -1e4
  };
  for (const Case& c : cases) {
    const auto means_a = to_buffer(c.means_a);
    const auto means_b = to_buffer(c.means_b);
    zarvo::engine::Buffer<double> log_split;
    ASSERT_TRUE(zarvo::engine::samples_split_log_distribution(
        c.k_sum, means_a, means_b, c.dispersion, &log_split));
    for (Region region : {Region::smallp, Region::doubletail}) {
      for (bool mid_p : {false, true}) {
        const double expected = zarvo::engine::log_pvalue_of_distribution(
            log_split.data(), c.k_sum + 1, c.k_a, region, mid_p);
        double got = NAN;
        const bool fast = zarvo::engine::samples_log_pvalue(
            c.k_a, c.k_sum, means_a, means_b, c.dispersion, region, mid_p,
            &got);
        EXPECT_EQ(fast, c.fast) << c.k_sum;
        if (fast) {
          EXPECT_NEAR(got, expected, kTolerance * std::fmax(1.0, -expected))
              << c.k_sum << " region " << static_cast<int>(region);
        }
      }
    }
  }
}

}  // namespace

// The transforms' convolution and its error bound against a long double
// direct convolution, and the p-values decided from it against the brute
// force, where the observed sum sits in the body, in a tail that needs the
// tilts, and beyond what the bound can decide.
namespace {

using zarvo::engine::WindowSet;

using zarvo_test::direct_sum;
using zarvo_test::on_lattices;
using zarvo_test::paired_windows;

}  // namespace

TEST(SpectralConvolution, EveryValueWithinItsBound) {
  // Odd and even numbers of windows (one transform holds two), untilted
  // and tilted both ways; and weighted blocks' windows on lattices, whose
  // spectra are read at strides from smaller transforms: a pair sharing a
  // power of two (8 and 2, 4 and 4), a pair of which only one is even
  // (6 and 1), and an odd step left alone (3).
  const WindowSet sets[] = {
      paired_windows({300, 80, 1200}, 0.05, 0.1),
      paired_windows({50, 700, 400, 90}, 0.05, 0.1),
      on_lattices(paired_windows({300, 80, 1200}, 0.05, 0.1), {8, 3, 2}),
      on_lattices(paired_windows({50, 700, 400, 90}, 0.05, 0.1),
                  {4, 1, 6, 4})};
  for (const WindowSet& set : sets) {
    const std::vector<long double> exact = direct_sum(set);
    const std::size_t n = zarvo::engine::transform_size_for(exact.size());
    for (double lambda : {0.0, -0.03, 0.02}) {
      zarvo::engine::TiltedSum t;
      double terms = 0.0;
      ASSERT_TRUE(zarvo::engine::tilted_convolution(set, lambda, n, &t,
                                                    nullptr, &terms));
      ASSERT_EQ(t.value.size(), exact.size());
      // A bound that holds but says nothing would pass the next check: it
      // must also be near the transform's rounding.
      EXPECT_LT(t.error, 1e-12);
      double worst = 0.0;
      for (std::size_t s = 0; s < exact.size(); ++s) {
        const long double tilted =
            exact[s] * std::exp(static_cast<long double>(
                           lambda * static_cast<double>(s) - t.log_scale));
        const double miss =
            static_cast<double>(std::fabs(t.value[s] - tilted)) / t.error;
        worst = std::fmax(worst, miss);
      }
      EXPECT_LE(worst, 1.0) << "lambda " << lambda;
    }
  }
}

TEST(SpectralPvalue, DecidedValuesMatchTheBruteForce) {
  using zarvo::engine::SpectralOutcome;
  WindowSet plain = paired_windows({400, 900, 250, 1500, 600}, 0.1, 0.0);
  // And as weighted blocks, whose sum has a wider support and its own
  // shape (the tails' edges fall elsewhere).
  WindowSet weighted = on_lattices(plain, {1, 3, 2, 4, 4});
  for (WindowSet* set_in : {&plain, &weighted}) {
    WindowSet& set = *set_in;
    const std::vector<long double> exact = direct_sum(set);
    const std::int64_t mode =
        std::max_element(exact.begin(), exact.end()) - exact.begin();
    struct Where {
      std::int64_t observed;
      bool must_decide;
    };
    // The body, a tail at some 1e-12 that the plain bound cannot reach, and
    // the very edge of the support.
    const Where cases[] = {{mode - 150, true}, {mode + 1200, true}, {0, false}};
    for (const Where& w : cases) {
      for (Region region : {Region::smallp, Region::doubletail}) {
        for (bool mid_p : {false, true}) {
          const TestOptions o = options_for(region, mid_p, true);
          double log_p = NAN;
          double terms = 0.0;
          const SpectralOutcome outcome = zarvo::engine::spectral_log_pvalue(
              &set, 0, w.observed, -INFINITY, -46.0, o, &log_p, &terms);
          if (w.must_decide) {
            ASSERT_EQ(outcome, SpectralOutcome::decided)
                << w.observed << " region " << static_cast<int>(region);
          }
          if (outcome != SpectralOutcome::decided) continue;
          const double expected = brute_log_p(exact, w.observed, region, mid_p);
          EXPECT_NEAR(log_p, expected, 1e-10 * std::fmax(1.0, -expected))
              << w.observed << " region " << static_cast<int>(region)
              << " mid_p " << mid_p << " steps " << set.step.size();
        }
      }
    }
  }
}

TEST(SpectralPvalue, DevianceRegionSumsMatchTheDirectSum) {
  // The deviance region is given to the sums value by value: an injected
  // region (the observed value's side down to it, the other side from its
  // mirror about the mode, each end a tie) tests what the transforms sum,
  // wherever the region came from.
  using zarvo::engine::DevianceRegion;
  using zarvo::engine::SpectralOutcome;
  WindowSet plain = paired_windows({400, 900, 250, 1500, 600}, 0.1, 0.0);
  WindowSet weighted = on_lattices(plain, {1, 3, 2, 4, 4});
  for (WindowSet* set_in : {&plain, &weighted}) {
    WindowSet& set = *set_in;
    const std::vector<long double> exact = direct_sum(set);
    const std::int64_t top = static_cast<std::int64_t>(exact.size()) - 1;
    const std::int64_t mode =
        std::max_element(exact.begin(), exact.end()) - exact.begin();
    // The body, and a tail at some 1e-12 with its mirror in the other.
    for (std::int64_t observed : {mode - 150, mode + 1200}) {
      const std::int64_t mirror =
          std::min(std::max<std::int64_t>(2 * mode - observed, 0), top);
      DevianceRegion region;
      region.last_left = std::min(observed, mirror);
      region.first_right = std::max(observed, mirror);
      region.tie_left_from = region.last_left;
      region.tie_right_from = region.first_right;
      region.tie_right_to = region.first_right;
      for (bool mid_p : {false, true}) {
        long double tail = 0.0L;
        long double total = 0.0L;
        for (std::int64_t s = 0; s <= top; ++s) {
          const long double v = exact[static_cast<std::size_t>(s)];
          total += v;
          if (s > region.last_left && s < region.first_right) continue;
          const bool tie = s == region.last_left || s == region.first_right;
          tail += (mid_p && tie) ? 0.5L * v : v;
        }
        const double expected =
            static_cast<double>(std::log(tail) - std::log(total));
        const TestOptions o = options_for(Region::deviance, mid_p, true);
        double log_p = NAN;
        double terms = 0.0;
        const SpectralOutcome outcome = zarvo::engine::spectral_log_pvalue(
            &set, 0, observed, -INFINITY, -46.0, o, &log_p, &terms, &region);
        ASSERT_EQ(outcome, SpectralOutcome::decided) << observed;
        EXPECT_NEAR(log_p, expected, 1e-10 * std::fmax(1.0, -expected))
            << observed << " mid_p " << mid_p << " steps "
            << set.step.size();
      }
    }
  }
}

// Rows tested on the worker threads, as the blocked routine runs them: the
// same results as one by one, whatever the number of threads, and a stop
// request reaching a row that waits on the run's cancel flag.
namespace {

struct Rows {
  std::vector<double> counts;  // rows x columns, by column
  std::ptrdiff_t rows;
  Design design;
  double dispersion;
};

TestResult blocked_row(const void* source, std::ptrdiff_t i,
                       const TestOptions& options) {
  const Rows& r = *static_cast<const Rows*>(source);
  return stratified_test(r.counts.data() + i, r.rows, r.design.view(),
                         r.dispersion, SumModel::moments, options);
}

TestResult wait_for_cancel(const void*, std::ptrdiff_t,
                           const TestOptions& options) {
  for (int spin = 0; spin < 100000; ++spin) {
    if (options.cancel->load()) return TestResult{NAN, Status::interrupted, 0};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return TestResult{1.0, Status::ok, 0};
}

bool stop_at_once(void*) { return true; }
bool never_stop(void*) { return false; }

}  // namespace

TEST(BlockedRowsOnThreads, SerialResultsAndStops) {
  Rows r{{}, 40, paired(4), 0.1};
  // Narrow and wide rows (the direct convolution and the transforms).
  for (int j = 0; j < 8; ++j) {
    for (std::ptrdiff_t i = 0; i < r.rows; ++i) {
      r.counts.push_back(static_cast<double>((i * 37 + j * 11) % 23 +
                                             (i % 3 == 0 ? 400 * (j + 1) : 0)));
    }
  }
  std::vector<double> p(r.rows), terms(r.rows);
  std::vector<int> status(r.rows);
  const zarvo::engine::FeatureOutputs out{p.data(), status.data(),
                                          terms.data(), NAN};
  const TestOptions o = options_for(Region::smallp, false, true);
  for (int threads : {1, 3}) {
    ASSERT_EQ(zarvo::engine::test_rows_on_threads(r.rows, &blocked_row, &r,
                                                  out, o, threads,
                                                  &never_stop, nullptr),
              zarvo::engine::RunOutcome::done);
    for (std::ptrdiff_t i = 0; i < r.rows; ++i) {
      const TestResult one = blocked_row(&r, i, o);
      EXPECT_EQ(status[i], static_cast<int>(one.status));
      EXPECT_EQ(p[i], one.p) << "row " << i << ", " << threads << " threads";
    }
  }
  EXPECT_EQ(zarvo::engine::test_rows_on_threads(2, &wait_for_cancel, nullptr,
                                                out, o, 2, &stop_at_once,
                                                nullptr),
            zarvo::engine::RunOutcome::stopped);
}
