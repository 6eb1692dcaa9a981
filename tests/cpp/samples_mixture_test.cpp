// The samples model's mixtures (samples_mixture.h) against the recurrence:
// a group's density against its samples' convolution, the batched densities
// against one at a time, and the p-value (samples_mixture_pvalue.h) against
// the recurrence's over depths, spreads, regions, mid-p and far tails; and
// that it declines where its bounds fail, leaving the recurrence's answer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "buffer.h"
#include "distribution_pvalue.h"
#include "feature_pvalue.h"
#include "group_moments.h"
#include "samples_mixture.h"
#include "samples_mixture_pvalue.h"
#include "samples_pvalue.h"
#include "split_deviance.h"
#include "split_distribution.h"

namespace {

using zarvo::engine::Buffer;
using zarvo::engine::GroupMixture;
using zarvo::engine::Region;
using zarvo::engine::SampleSteps;

Buffer<double> to_buffer(const std::vector<double>& v) {
  Buffer<double> b;
  for (double x : v) b.push_back(x);
  return b;
}

// n means spread `spread` times geometrically, from `low`.
std::vector<double> spread_means(int n, double low, double spread) {
  std::vector<double> m;
  for (int i = 0; i < n; ++i) {
    m.push_back(low * std::pow(spread, n == 1 ? 0.0 : i / (n - 1.0)));
  }
  return m;
}

// The density at every count against the convolution of the samples'
// densities (split_distribution.h's recurrence), over spreads (1x: a single
// negative binomial, no weights), group sizes and dispersions up to 1.
TEST(SamplesMixture, GroupDensityIsTheConvolution) {
  struct Case {
    int samples;
    double low, spread, dispersion;
  };
  const Case cases[] = {
      {4, 30.0, 10.0, 0.2}, {4, 30.0, 1.0, 0.2},   {1, 50.0, 1.0, 0.5},
      {2, 5.0, 100.0, 1.0}, {8, 20.0, 3.0, 0.02},  {3, 0.5, 10.0, 0.3},
      {6, 200.0, 10.0, 0.1},
  };
  for (const Case& c : cases) {
    const std::vector<double> means =
        spread_means(c.samples, c.low, c.spread);
    double mean = 0.0;
    for (double m : means) mean += m;
    const std::int64_t x_max = static_cast<std::int64_t>(4.0 * mean) + 20;
    std::vector<double> reference(static_cast<std::size_t>(x_max + 1));
    zarvo::engine::sample_sum_log_pmf(x_max, means.data(), c.samples,
                                      c.dispersion, reference.data());
    GroupMixture g;
    ASSERT_TRUE(g.build(to_buffer(means), c.dispersion,
                        static_cast<double>(x_max)));
    std::vector<double> xs;
    for (std::int64_t x = 0; x <= x_max; ++x) {
      double got = NAN;
      ASSERT_TRUE(g.log_density(static_cast<double>(x), &got)) << x;
      EXPECT_NEAR(got, reference[static_cast<std::size_t>(x)],
                  1e-12 * std::fmax(1.0, std::fabs(reference[x])))
          << "x " << x << " samples " << c.samples << " spread " << c.spread;
      xs.push_back(static_cast<double>(x));
    }
    // Batched, at the counts and between them: as one at a time.
    for (double& x : xs) x += 0.37;
    xs.back() = static_cast<double>(x_max);
    std::vector<double> batched(xs.size());
    ASSERT_TRUE(g.log_densities(xs.data(), static_cast<int>(xs.size()),
                                batched.data()));
    for (std::size_t i = 0; i < xs.size(); ++i) {
      double alone = NAN;
      ASSERT_TRUE(g.log_density(xs[i], &alone));
      EXPECT_NEAR(batched[i], alone, 1e-13 * std::fmax(1.0, std::fabs(alone)))
          << xs[i];
    }
  }
}

// Where the method does not apply it says so: a dispersion above 1 (the
// split is no longer log-concave), a mean of 0, and weights that would not
// fall off within the most the mixture keeps (means spread a million times
// at a large count).
TEST(SamplesMixture, DeclinesOutsideItsBounds) {
  GroupMixture g;
  EXPECT_FALSE(g.build(to_buffer({10.0, 100.0}), 1.5, 1000.0));
  EXPECT_FALSE(g.build(to_buffer({0.0, 100.0}), 0.2, 1000.0));
  EXPECT_FALSE(g.build(to_buffer({10.0, 100.0}), 0.0, 1000.0));
  EXPECT_FALSE(g.build(to_buffer({1.0, 1e6}), 0.5, 3e5));
}

// The recurrence's log p (mixtures off) and the mixtures' on the same
// query, within 1e-10 relative (of |log p| beyond 1).
struct Query {
  std::int64_t k_a, k_sum;
  std::vector<double> a, b;
  double dispersion;
};

// The deviance region's splits as the samples model takes them: each
// group's sum with its mean and variance.
zarvo::engine::DevianceRegion deviance_splits(const Query& q, bool mid_p) {
  zarvo::engine::GroupMoments g[2];
  const std::vector<double>* means[2] = {&q.a, &q.b};
  for (int i = 0; i < 2; ++i) {
    double mu = 0.0, square = 0.0;
    for (double m : *means[i]) {
      mu += m;
      square += m * m;
    }
    EXPECT_TRUE(zarvo::engine::group_from_moments(
        mu, mu + q.dispersion * square, &g[i]));
  }
  return zarvo::engine::deviance_region(q.k_a, q.k_sum, g[0], g[1], mid_p);
}

void expect_as_recurrence(const Query& q) {
  const Buffer<double> a = to_buffer(q.a);
  const Buffer<double> b = to_buffer(q.b);
  const zarvo::engine::SamplesQuery query{q.k_a, q.k_sum, &a, &b,
                                          q.dispersion};
  for (Region region :
       {Region::smallp, Region::doubletail, Region::deviance}) {
    for (bool mid_p : {false, true}) {
      // The scaled sums, or where they decline (an observed split below
      // their range) the log-space distribution, as the model takes them.
      double expected = NAN;
      if (!zarvo::engine::samples_log_pvalue(q.k_a, q.k_sum, a, b,
                                             q.dispersion, region, mid_p,
                                             &expected, SampleSteps::fastest,
                                             false)) {
        Buffer<double> log_split;
        ASSERT_TRUE(zarvo::engine::samples_split_log_distribution(
            q.k_sum, a, b, q.dispersion, &log_split));
        expected =
            region == Region::deviance
                ? zarvo::engine::log_pvalue_in_region(
                      log_split.data(), q.k_sum + 1, 0,
                      deviance_splits(q, mid_p), mid_p)
                : zarvo::engine::log_pvalue_of_distribution(
                      log_split.data(), q.k_sum + 1, q.k_a, region, mid_p);
      }
      double got = NAN;
      ASSERT_TRUE(zarvo::engine::mixture_log_pvalue(
          query, region, mid_p, deviance_splits(q, mid_p), &got))
          << "k_a " << q.k_a << " of " << q.k_sum << " region "
          << static_cast<int>(region) << " mid_p " << mid_p;
      EXPECT_NEAR(got, expected, 1e-10 * std::fmax(1.0, -expected))
          << "k_a " << q.k_a << " of " << q.k_sum << " region "
          << static_cast<int>(region) << " mid_p " << mid_p;
    }
  }
}

// Depths from a total of a few hundred (below where the samples model asks
// for the mixtures) to past 2^17 (the recurrence's double-double steps),
// spreads 1x (one negative binomial a group), 3x, 10x and 100x, observed
// splits at the mode, in the body, far out on either side and at the ends
// of the range (log p down to about -1200 at the low dispersion, where the
// tails are walked split by split, not integrated).
TEST(SamplesMixture, PvalueAsTheRecurrence) {
  std::vector<Query> queries;
  struct Design {
    double low, spread, dispersion;
  };
  const Design designs[] = {{300.0, 10.0, 0.2},  {3000.0, 10.0, 0.2},
                            {20000.0, 10.0, 0.2}, {3000.0, 1.0, 0.2},
                            {2000.0, 3.0, 0.5},   {500.0, 100.0, 0.1},
                            {5000.0, 10.0, 0.02}, {3000.0, 10.0, 1.0}};
  for (const Design& d : designs) {
    const std::vector<double> a = spread_means(4, d.low, d.spread);
    std::vector<double> b = spread_means(4, 1.3 * d.low, d.spread);
    std::swap(b[0], b[3]);
    double mean_a = 0.0, mean_b = 0.0;
    for (double m : a) mean_a += m;
    for (double m : b) mean_b += m;
    const std::int64_t n =
        static_cast<std::int64_t>(std::round(mean_a + mean_b));
    const double share = mean_a / (mean_a + mean_b);
    for (double where : {share, 0.8 * share, 1.3 * share, 0.05, 0.97}) {
      queries.push_back(Query{
          static_cast<std::int64_t>(where * static_cast<double>(n)), n, a, b,
          d.dispersion});
    }
    queries.push_back(Query{0, n, a, b, d.dispersion});
    queries.push_back(Query{n, n, a, b, d.dispersion});
  }
  for (const Query& q : queries) expect_as_recurrence(q);
}

// Through samples_log_pvalues, a batch of deep and shallow queries gives
// the recurrence's values with the mixtures on (the deep ones answered by
// them), and where the mixtures decline (means spread a million times, a
// dispersion above 1) the recurrence's own.
TEST(SamplesMixture, BatchFallsBackWhereItDeclines) {
  std::vector<Query> queries = {
      {60000, 140000, spread_means(4, 3000.0, 10.0),
       spread_means(4, 4000.0, 10.0), 0.2},
      {20, 300, spread_means(4, 10.0, 10.0), spread_means(4, 30.0, 10.0), 0.2},
      {90000, 300000, {1.0, 1e5}, {2e5, 1.0}, 0.5},
      {30000, 70000, spread_means(3, 5000.0, 10.0),
       spread_means(3, 6000.0, 10.0), 1.5},
  };
  std::vector<Buffer<double>> a, b;
  for (const Query& q : queries) {
    a.push_back(to_buffer(q.a));
    b.push_back(to_buffer(q.b));
  }
  std::vector<zarvo::engine::SamplesQuery> batch;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    batch.push_back(zarvo::engine::SamplesQuery{
        queries[i].k_a, queries[i].k_sum, &a[i], &b[i],
        queries[i].dispersion});
  }
  const std::size_t n = batch.size();
  std::vector<double> with(n), without(n);
  std::unique_ptr<bool[]> ok_with(new bool[n]), ok_without(new bool[n]);
  for (Region region : {Region::smallp, Region::doubletail}) {
    zarvo::engine::samples_log_pvalues(batch.data(), n, region, false,
                                       with.data(), ok_with.get());
    zarvo::engine::samples_log_pvalues(batch.data(), n, region, false,
                                       without.data(), ok_without.get(),
                                       SampleSteps::fastest, false);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(ok_with[i] && ok_without[i]) << i;
      EXPECT_NEAR(with[i], without[i],
                  1e-10 * std::fmax(1.0, -without[i]))
          << i << " region " << static_cast<int>(region);
    }
    // The declined ones are the recurrence's, bit for bit.
    EXPECT_EQ(with[2], without[2]);
    EXPECT_EQ(with[3], without[3]);
    double direct = NAN;
    EXPECT_FALSE(zarvo::engine::mixture_log_pvalue(
        batch[2], region, false, zarvo::engine::DevianceRegion(), &direct));
  }
}

}  // namespace
