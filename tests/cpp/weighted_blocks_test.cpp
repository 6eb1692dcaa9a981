// The weighted statistic of the blocked test: the weights on hand-worked
// cases, the lattice and the order of the blocks, and the test against an
// enumeration of every vector of block splits with the weighted sum formed
// split by split (no convolution, no lattice, no truncation).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <vector>

#include "brute_force.h"
#include "feature_pvalue.h"
#include "stratified_test.h"
#include "weighted_blocks.h"

namespace {

using zarvo::engine::BlockDesign;
using zarvo::engine::BlockScale;
using zarvo::engine::BlockStatistic;
using zarvo::engine::Region;
using zarvo::engine::Status;
using zarvo::engine::stratified_test;
using zarvo::engine::SumModel;
using zarvo::engine::TestOptions;
using zarvo::engine::TestResult;

std::vector<std::int64_t> weights_of(const std::vector<BlockScale>& blocks,
                                     double dispersion,
                                     BlockStatistic statistic) {
  std::vector<std::int64_t> w(blocks.size(), -1);
  zarvo::engine::block_weights(blocks.data(), blocks.size(), dispersion,
                               statistic, w.data());
  return w;
}

// One sample per group, size factors 1: the block's level is total / 2,
// each group's share of the score 1 / (1 + phi q) and its variance
// q + phi q^2.
BlockScale unit_block(double total) {
  return BlockScale{total, 1.0, 1.0, 1.0, 1.0};
}

struct WeightCase {
  const char* name;
  std::vector<BlockScale> blocks;
  double dispersion;
  std::vector<std::int64_t> weights;
};

TEST(BlockWeights, HandWorkedCases) {
  const std::vector<WeightCase> cases = {
      // phi = 1, levels 1 and 3: shares 1 and 1/2. At resolution 1 the
      // sum keeps (1 + 3)^2 / (7 * 2.5) = 91% of the efficiency; {2, 1}
      // is the score itself.
      {"ratio two", {unit_block(2), unit_block(6)}, 1.0, {2, 1}},
      // Levels 1 and 100: shares 1 and 2/101, a ratio past the largest
      // weight, which is then taken.
      {"ratio past the range", {unit_block(2), unit_block(200)}, 1.0, {8, 1}},
      // Levels 5 and 5.5 at phi = 0.1: nearly equal shares, the sum.
      {"nearly equal", {unit_block(10), unit_block(11)}, 0.1, {1, 1}},
      // Poisson: every share is 1.
      {"no dispersion", {unit_block(3), unit_block(300), unit_block(30)}, 0.0,
       {1, 1, 1}},
      // The heaviest block need not come first; ties keep the same weight.
      {"order", {unit_block(6), unit_block(2), unit_block(6)}, 1.0, {1, 2, 1}},
      {"one block", {unit_block(200)}, 1.0, {1}},
  };
  for (const WeightCase& c : cases) {
    EXPECT_EQ(weights_of(c.blocks, c.dispersion, BlockStatistic::weighted),
              c.weights)
        << c.name;
    EXPECT_EQ(weights_of(c.blocks, c.dispersion, BlockStatistic::sum),
              std::vector<std::int64_t>(c.blocks.size(), 1))
        << c.name;
  }
}

TEST(BlockWeights, SizeFactorsEnterThroughTheirSquares) {
  // Two samples of A with size factors 0.5 and 1.5 (S = 2, S2 = 2.5) beside
  // one of 2 (S2 / S = 2): the same total, but A's share differs.
  const BlockScale spread{8.0, 2.0, 2.0, 2.5, 4.0};
  const BlockScale even{8.0, 2.0, 2.0, 4.0, 4.0};
  const auto w = weights_of({spread, even, unit_block(400)}, 0.5,
                            BlockStatistic::weighted);
  EXPECT_GT(w[0], w[1]);
  EXPECT_GT(w[1], w[2]);
}

TEST(BlockWeights, LightestFirstAndTheLattice) {
  const std::int64_t w[] = {3, 1, 2, 1};
  std::size_t order[4];
  zarvo::engine::lightest_first(w, 4, order);
  EXPECT_EQ(std::vector<std::size_t>(order, order + 4),
            (std::vector<std::size_t>{1, 3, 2, 0}));

  const double log_p[] = {-1.0, -2.0, -3.0};
  std::vector<double> out(7, 0.0);
  zarvo::engine::spread_on_lattice(log_p, 3, 3, out.data());
  const double inf = INFINITY;
  EXPECT_EQ(out, (std::vector<double>{-1.0, -inf, -inf, -2.0, -inf, -inf,
                                      -3.0}));
  std::vector<double> same(3, 0.0);
  zarvo::engine::spread_on_lattice(log_p, 3, 1, same.data());
  EXPECT_EQ(same, (std::vector<double>{-1.0, -2.0, -3.0}));
}

// ---- The test against every vector of block splits -------------------------

struct Design {
  std::vector<int> group, block;
  std::vector<double> size_factor;
  int n_blocks;
  BlockDesign view() const {
    return BlockDesign{static_cast<int>(group.size()), group.data(),
                       block.data(), n_blocks, size_factor.data()};
  }
};

// One block's moments model as the engine forms it (the level pooled over
// the block's count / size factor) and the weight's inputs.
struct RefBlock {
  std::int64_t k_a = 0, total = 0;
  double mu_a, var_a, mu_b, var_b;
  BlockScale scale;
};

std::vector<RefBlock> reference_blocks(const Design& d,
                                       const std::vector<double>& x,
                                       double dispersion) {
  std::vector<RefBlock> out;
  for (int j = 0; j < d.n_blocks; ++j) {
    double scaled = 0.0, s[2] = {0, 0}, s2[2] = {0, 0};
    std::int64_t k[2] = {0, 0};
    int n = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (d.block[i] != j) continue;
      const int g = d.group[i];
      k[g] += static_cast<std::int64_t>(x[i]);
      scaled += x[i] / d.size_factor[i];
      s[g] += d.size_factor[i];
      s2[g] += d.size_factor[i] * d.size_factor[i];
      ++n;
    }
    if (k[0] + k[1] == 0) continue;
    const double q = scaled / n;
    RefBlock b;
    b.k_a = k[0];
    b.total = k[0] + k[1];
    b.mu_a = q * s[0];
    b.mu_b = q * s[1];
    b.var_a = b.mu_a + dispersion * q * q * s2[0];
    b.var_b = b.mu_b + dispersion * q * q * s2[1];
    b.scale = BlockScale{static_cast<double>(b.total), s[0], s[1], s2[0], s2[1]};
    out.push_back(b);
  }
  return out;
}

// log p by enumeration: each vector of splits adds its probability (in long
// double) to its weighted sum's value; p by the region's rule from those.
double enumerated_log_p(const std::vector<RefBlock>& blocks,
                        const std::vector<std::int64_t>& w, Region region,
                        bool mid_p) {
  std::vector<std::vector<long double>> split(blocks.size());
  std::int64_t support = 0, observed = 0;
  for (std::size_t j = 0; j < blocks.size(); ++j) {
    const RefBlock& b = blocks[j];
    long double total = 0.0L;
    for (std::int64_t k = 0; k <= b.total; ++k) {
      const long double p = std::exp(static_cast<long double>(
          zarvo_test::log_split_prob(k, b.total, b.mu_a, b.var_a, b.mu_b,
                                     b.var_b)));
      split[j].push_back(p);
      total += p;
    }
    for (long double& p : split[j]) p /= total;
    support += w[j] * b.total;
    observed += w[j] * b.k_a;
  }
  std::vector<long double> dist(static_cast<std::size_t>(support + 1), 0.0L);
  std::function<void(std::size_t, std::int64_t, long double)> visit =
      [&](std::size_t j, std::int64_t t, long double p) {
        if (j == blocks.size()) {
          dist[static_cast<std::size_t>(t)] += p;
          return;
        }
        for (std::size_t k = 0; k < split[j].size(); ++k) {
          visit(j + 1, t + w[j] * static_cast<std::int64_t>(k),
                p * split[j][k]);
        }
      };
  visit(0, 0, 1.0L);
  const long double p_obs = dist[static_cast<std::size_t>(observed)];
  const long double tie = 1e-7L;
  long double tail = 0.0L;
  if (region == Region::smallp) {
    for (long double v : dist) {
      if (v == 0.0L || v > p_obs * (1.0L + tie)) continue;
      tail += (mid_p && v >= p_obs / (1.0L + tie)) ? 0.5L * v : v;
    }
  } else {
    long double lower = 0.0L, upper = 0.0L;
    for (std::int64_t t = 0; t <= support; ++t) {
      if (t <= observed) lower += dist[static_cast<std::size_t>(t)];
      if (t >= observed) upper += dist[static_cast<std::size_t>(t)];
    }
    if (mid_p) {
      lower -= 0.5L * p_obs;
      upper -= 0.5L * p_obs;
    }
    tail = 2.0L * std::fmin(lower, upper);
  }
  return static_cast<double>(std::fmin(0.0L, std::log(tail)));
}

// Four patients, one A and one B sample each, depths spread 4x (as patient
// effects make them), and a fifth block of two A samples and one B.
Design patients() {
  Design d;
  d.n_blocks = 5;
  const double depth[] = {0.5, 0.8, 1.3, 2.0};
  for (int j = 0; j < 4; ++j) {
    for (int g = 0; g < 2; ++g) {
      d.group.push_back(g);
      d.block.push_back(j);
      d.size_factor.push_back(depth[j] * (g == 0 ? 1.0 : 1.2));
    }
  }
  const double s[] = {0.6, 1.4, 1.0};
  for (int i = 0; i < 3; ++i) {
    d.group.push_back(i < 2 ? 0 : 1);
    d.block.push_back(4);
    d.size_factor.push_back(s[i]);
  }
  return d;
}

TEST(WeightedBlocks, MatchesEveryVectorOfSplits) {
  const Design d = patients();
  // Counts per column: block totals from 2 to 61, one block empty in the
  // last row (left out, as its split is 0 of 0).
  const std::vector<std::vector<double>> rows = {
      {1, 2, 4, 3, 9, 14, 25, 36, 2, 1, 3},
      {0, 2, 7, 1, 3, 10, 30, 18, 0, 4, 1},
      {0, 0, 5, 6, 12, 4, 22, 31, 3, 3, 0},
  };
  for (double dispersion : {0.3, 1.5}) {
    for (const auto& x : rows) {
      const auto blocks = reference_blocks(d, x, dispersion);
      std::vector<BlockScale> scale;
      for (const RefBlock& b : blocks) scale.push_back(b.scale);
      const auto w = weights_of(scale, dispersion, BlockStatistic::weighted);
      // The case is one only where the weights differ.
      EXPECT_NE(*std::min_element(w.begin(), w.end()),
                *std::max_element(w.begin(), w.end()));
      for (Region region : {Region::smallp, Region::doubletail}) {
        for (bool mid_p : {false, true}) {
          TestOptions o;
          o.region = region;
          o.mid_p = mid_p;
          o.log_p = true;
          const TestResult got =
              stratified_test(x.data(), 1, d.view(), dispersion,
                              SumModel::moments, o, BlockStatistic::weighted);
          ASSERT_EQ(got.status, Status::ok);
          const double expected = enumerated_log_p(blocks, w, region, mid_p);
          EXPECT_NEAR(got.p, expected, 1e-10 * std::fmax(1.0, -expected))
              << "phi " << dispersion << " region "
              << static_cast<int>(region) << " mid " << mid_p;
          // And the sum is the enumeration with unit weights.
          const TestResult sum =
              stratified_test(x.data(), 1, d.view(), dispersion,
                              SumModel::moments, o, BlockStatistic::sum);
          const double expected_sum = enumerated_log_p(
              blocks, std::vector<std::int64_t>(blocks.size(), 1), region,
              mid_p);
          EXPECT_NEAR(sum.p, expected_sum,
                      1e-10 * std::fmax(1.0, -expected_sum));
        }
      }
    }
  }
}

TEST(WeightedBlocks, OneBlockIsTheSumBitForBit) {
  // A single block, or a single block with counts beside empty ones: every
  // statistic is the same test, for both models.
  Design d = patients();
  const std::vector<double> x = {0, 0, 0, 0, 0, 0, 0, 0, 7, 30, 12};
  Design one;
  one.n_blocks = 1;
  for (std::size_t i = 8; i < 11; ++i) {
    one.group.push_back(d.group[i]);
    one.block.push_back(0);
    one.size_factor.push_back(d.size_factor[i]);
  }
  for (SumModel model : {SumModel::moments, SumModel::samples}) {
    for (Region region : {Region::smallp, Region::doubletail}) {
      TestOptions o;
      o.region = region;
      const TestResult sum =
          stratified_test(x.data(), 1, d.view(), 0.4, model, o,
                          BlockStatistic::sum);
      const TestResult weighted =
          stratified_test(x.data(), 1, d.view(), 0.4, model, o,
                          BlockStatistic::weighted);
      const TestResult alone =
          stratified_test(x.data() + 8, 1, one.view(), 0.4, model, o,
                          BlockStatistic::weighted);
      EXPECT_EQ(sum.status, Status::ok);
      EXPECT_EQ(weighted.p, sum.p);
      EXPECT_EQ(alone.p, sum.p);
    }
  }
}

}  // namespace
