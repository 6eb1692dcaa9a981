// A test started on its threads and finished later gives the one-call run's
// results; abandoned, it stops and joins its threads before returning. And
// the threaded sort of the results table gives the one-thread sort's order.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "feature_pvalue.h"
#include "feature_sources.h"
#include "feature_threads.h"
#include "radix_order.h"

namespace {

namespace engine = zarvo::engine;

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Features of many depths, a missing one every 50.
struct Batch {
  std::vector<double> k_a, k_b, mu_a, var_a, mu_b, var_b, p;
  std::vector<int> status;
  std::vector<char> missing;

  Batch(std::size_t n, double depth) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double mu = depth * std::exp(8.0 * u(rng));
      k_a.push_back(std::floor(mu * (0.5 + u(rng))));
      k_b.push_back(std::floor(mu * (0.5 + u(rng))));
      mu_a.push_back(mu);
      var_a.push_back(mu + 0.2 * mu * mu);
      mu_b.push_back(mu);
      var_b.push_back(mu + 0.2 * mu * mu);
      missing.push_back(i % 50 == 7);
    }
    p.assign(n, -1.0);
    status.assign(n, -1);
  }
  engine::MomentVectors inputs() const {
    return {k_a.data(),  k_b.data(),  mu_a.data(),   var_a.data(),
            mu_b.data(), var_b.data(), missing.data()};
  }
  engine::FeatureOutputs outputs() {
    return {p.data(), status.data(), nullptr, -7.0};
  }
};

bool never_stop(void*) { return false; }

TEST(StartedRun, FinishedLaterGivesTheOneCallResultsBitForBit) {
  engine::TestOptions options;
  options.log_p = true;
  Batch once(5000, 1.0);
  const engine::MomentVectors once_source = once.inputs();
  ASSERT_EQ(engine::test_features_on_threads(
                5000, &engine::load_from_vectors, &once_source,
                once.outputs(), options, 3, &never_stop, nullptr),
            engine::RunOutcome::done);
  for (int threads : {1, 4, 9}) {
    Batch later(5000, 1.0);
    const engine::MomentVectors source = later.inputs();
    engine::StartedRun* run = engine::start_features_on_threads(
        5000, &engine::load_from_vectors, &source, later.outputs(), options,
        threads);
    ASSERT_NE(run, nullptr);
    // The calling thread is free meanwhile.
    double busy = 0.0;
    for (int i = 1; i < 100000; ++i) busy += 1.0 / i;
    EXPECT_GT(busy, 1.0);
    ASSERT_EQ(engine::finish_started_run(run, &never_stop, nullptr),
              engine::RunOutcome::done);
    for (std::size_t i = 0; i < later.p.size(); ++i) {
      ASSERT_EQ(later.status[i], once.status[i]) << "feature " << i;
      ASSERT_EQ(bits(later.p[i]), bits(once.p[i])) << "feature " << i;
    }
  }
}

TEST(StartedRun, RunsDrawingFromOneDealerShareTheFeaturesOut) {
  // Two runs on one counter, as forked workers draw from the one in the
  // memory they share: each feature is tested by one of them, into the
  // same outputs, with the one-call results; a run started once the
  // counter is spent tests nothing.
  engine::TestOptions options;
  options.log_p = true;
  const std::size_t n = 6000;
  Batch once(n, 3.0);
  const engine::MomentVectors once_source = once.inputs();
  ASSERT_EQ(engine::test_features_on_threads(
                n, &engine::load_from_vectors, &once_source, once.outputs(),
                options, 2, &never_stop, nullptr),
            engine::RunOutcome::done);
  Batch dealt(n, 3.0);
  const engine::MomentVectors source = dealt.inputs();
  std::atomic<std::ptrdiff_t> dealer{0};
  engine::StartedRun* first = engine::start_features_on_threads(
      n, &engine::load_from_vectors, &source, dealt.outputs(), options, 3,
      &dealer);
  engine::StartedRun* second = engine::start_features_on_threads(
      n, &engine::load_from_vectors, &source, dealt.outputs(), options, 2,
      &dealer);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(engine::finish_started_run(first, &never_stop, nullptr),
            engine::RunOutcome::done);
  ASSERT_EQ(engine::finish_started_run(second, &never_stop, nullptr),
            engine::RunOutcome::done);
  EXPECT_GE(dealer.load(), static_cast<std::ptrdiff_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(dealt.status[i], once.status[i]) << "feature " << i;
    ASSERT_EQ(bits(dealt.p[i]), bits(once.p[i])) << "feature " << i;
  }
  Batch late(n, 3.0);
  engine::StartedRun* spent = engine::start_features_on_threads(
      n, &engine::load_from_vectors, &source, late.outputs(), options, 2,
      &dealer);
  ASSERT_NE(spent, nullptr);
  ASSERT_EQ(engine::finish_started_run(spent, &never_stop, nullptr),
            engine::RunOutcome::done);
  EXPECT_EQ(late.status, std::vector<int>(n, -1));
}

TEST(StartedRun, AbandonedItStopsItsFeaturesAndJoinsItsThreads) {
  // Walks over a million splits each, seconds of work on 4 threads if let
  // run: abandoned at once, the features in progress stop at their next
  // poll and the rest are never started.
  engine::TestOptions options;
  options.method = engine::Method::walk;
  Batch batch(2000, 1.0);
  for (std::size_t i = 0; i < batch.k_a.size(); ++i) {
    batch.k_a[i] = batch.k_b[i] = batch.mu_a[i] = batch.mu_b[i] = 5e5;
    batch.var_a[i] = batch.var_b[i] = 6e5;
  }
  const engine::MomentVectors source = batch.inputs();
  engine::StartedRun* run = engine::start_features_on_threads(
      2000, &engine::load_from_vectors, &source, batch.outputs(), options, 4);
  ASSERT_NE(run, nullptr);
  engine::abandon_started_run(run);
  // The threads are joined: nothing writes into the outputs any more.
  const std::vector<double> after = batch.p;
  std::size_t untouched = 0;
  for (double p : after) untouched += p == -1.0;
  EXPECT_GT(untouched, after.size() / 2);
  EXPECT_EQ(batch.p, after);
}

TEST(ThreadedOrder, GivesTheOneThreadOrderWithTiesNaNAndSignedZeros) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Rounded values (many ties, a few large buckets), values spread over
  // hundreds of binades, and a size below which one thread sorts alone.
  for (int variant = 0; variant < 3; ++variant) {
    const std::ptrdiff_t n = variant == 2 ? 1000 : 350000 + 77777 * variant;
    std::vector<double> values(static_cast<std::size_t>(n));
    for (double& x : values) {
      const double r = u(rng);
      x = variant == 1 ? std::exp(-800.0 * r * r * r)
                       : std::round(r * 1000.0) / 1000.0;
      if (r < 0.01) {
        x = NAN;
      } else if (r < 0.02) {
        x = 1.0;
      } else if (r < 0.03) {
        x = r < 0.025 ? -0.0 : 0.0;
      }
    }
    std::vector<int> expected(values.size());
    const std::ptrdiff_t m =
        engine::decreasing_order(values.data(), n, expected.data());
    for (int threads : {1, 2, 7, 16}) {
      std::vector<int> order(values.size(), 0);
      std::vector<std::uint64_t> keys(values.size()), copies(values.size());
      std::vector<int> positions(values.size());
      const std::ptrdiff_t got = engine::decreasing_order(
          values.data(), n, order.data(),
          engine::OrderScratch{keys.data(), copies.data(), positions.data()},
          threads);
      ASSERT_EQ(got, m);
      for (std::ptrdiff_t i = 0; i < m; ++i) {
        ASSERT_EQ(order[i], expected[i])
            << "variant " << variant << " threads " << threads << " at " << i;
      }
    }
  }
}

}  // namespace
