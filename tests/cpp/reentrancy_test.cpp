// The kernel and the engine keep all of their state on the stack, so
// concurrent calls on different inputs must give exactly what the same calls
// give one at a time; the engine's own thread pool gives a serial run's
// results and stops when asked.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "feature_pvalue.h"
#include "feature_sources.h"
#include "feature_threads.h"
#include "zarvo.h"

namespace {

struct Input {
  int k_lo, k_hi, k_sum;
  double p_obs, mu_a, var_a, mu_b, var_b, eps;
};

struct Output {
  double total, tail;
};

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

Output run(const Input& in) {
  Output out{0.0, 0.0};
  add_from_both_sides(in.k_lo, in.k_hi, in.k_sum, in.p_obs, in.mu_a, in.var_a,
                      in.mu_b, in.var_b, in.eps, &out.total, &out.tail);
  return out;
}

// A spread of totals, moments and eps, each call a different walk: both
// halves of a comparison, exact (eps 0) and strided walks, a large total, and
// invalid moments whose NaN must come out the same in every thread.
std::vector<Input> make_inputs() {
  std::vector<Input> inputs;
  const int totals[] = {0, 7, 150, 4000, 90000, 2147483647};
  const double eps_values[] = {0.0, 1e-4, 1e-2};
  for (int t = 0; t < 6; ++t) {
    const int k_sum = totals[t];
    for (int e = 0; e < 3; ++e) {
      const double eps = eps_values[e];
      if (eps == 0.0 && k_sum > 100000) continue;  // exact walk: too long
      const double q = 1.0 + k_sum / (6.0 + t);    // per-sample mean
      const double mu_a = 3.0 * q, mu_b = (3.0 + t) * q;
      const double disp = 0.02 + 1.0 / q;
      const double var_a = mu_a + disp * 3.0 * q * q;
      const double var_b = mu_b + disp * (3.0 + t) * q * q;
      const int k_mid =
          static_cast<int>((static_cast<double>(k_sum) * mu_a) / (mu_b + mu_a));
      const double p_obs = 1e-3 / (1.0 + t);
      inputs.push_back({0, k_mid, k_sum, p_obs, mu_a, var_a, mu_b, var_b, eps});
      if (k_mid < k_sum) {
        inputs.push_back(
            {k_mid + 1, k_sum, k_sum, p_obs, mu_a, var_a, mu_b, var_b, eps});
      }
    }
  }
  inputs.push_back({0, 50, 50, 0.5, 10.0, 5.0, 10.0, 30.0, 1e-4});  // var < mu
  inputs.push_back({0, 50, 50, NAN, 10.0, 30.0, 10.0, 30.0, 1e-4});
  return inputs;
}

constexpr int kThreads = 8;

// Runs f(t, r) for every thread t and round r, the threads started together
// so that their calls really overlap.
template <class F>
void in_threads(int rounds, F f) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int r = 0; r < rounds; ++r) f(t, r);
    });
  }
  for (std::thread& th : threads) th.join();
}

TEST(Reentrancy, EightThreadsAtOnceMatchSequentialBitForBit) {
  const std::vector<Input> inputs = make_inputs();
  std::vector<Output> expected;
  for (const Input& in : inputs) expected.push_back(run(in));

  constexpr int kRounds = 20;
  const std::size_t n = inputs.size();
  // results[t][r * n + i]: thread t, round r, input i.
  std::vector<std::vector<Output>> results(kThreads,
                                           std::vector<Output>(kRounds * n));
  in_threads(kRounds, [&](int t, int r) {
    // Each thread starts at a different input, so at any moment the
    // threads are mostly walking different ranges.
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t i = (j + static_cast<std::size_t>(t) * 3) % n;
      results[t][r * n + i] = run(inputs[i]);
    }
  });

  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      for (std::size_t i = 0; i < n; ++i) {
        const Output& got = results[t][r * n + i];
        ASSERT_EQ(bits(got.total), bits(expected[i].total))
            << "thread " << t << " round " << r << " input " << i;
        ASSERT_EQ(bits(got.tail), bits(expected[i].tail))
            << "thread " << t << " round " << r << " input " << i;
      }
    }
  }
  // The comparison above would be weak if the inputs gave alike results.
  EXPECT_TRUE(std::isnan(expected[n - 2].total));
  std::set<std::uint64_t> distinct;
  for (const Output& out : expected) distinct.insert(bits(out.total));
  EXPECT_GT(distinct.size(), n / 2);
}

// The engine: both methods, mid-p and log p, totals up to 2^31 - 1, moments
// outside the model and missing values.
struct Feature {
  double k_a, k_b, mu_a, var_a, mu_b, var_b;
  zarvo::engine::TestOptions options;
};

std::vector<Feature> make_features() {
  using zarvo::engine::Method;
  std::vector<Feature> features;
  const double totals[] = {0, 1, 12, 150, 4000, 90000, 2147483647};
  for (int t = 0; t < 7; ++t) {
    const double k_sum = totals[t];
    const bool largest = t == 6;
    const double q = 1.0 + k_sum / (6.0 + t);
    const double mu_a = 3.0 * q, mu_b = (3.0 + t) * q;
    // Sizes below 1 at odd t; at the largest total a narrow split (a wide
    // one there takes the exact method seconds).
    const double disp = t % 2 == 0 ? 0.02 + 1.0 / q : 2.0;
    const double var_a = largest ? mu_a * 1.001 : mu_a + disp * 3.0 * q * q;
    const double var_b =
        largest ? mu_b * 1.5 : mu_b + disp * (3.0 + t) * q * q;
    const double mode = std::floor(k_sum * mu_a / (mu_a + mu_b));
    for (double k_a : {0.0, std::floor(k_sum * 0.2), mode + 1.0,
                       std::floor(k_sum * 0.9)}) {
      if (k_a > k_sum) continue;
      for (int variant = 0; variant < 4; ++variant) {
        zarvo::engine::TestOptions options;
        options.method = variant == 3 ? Method::walk : Method::exact;
        // The walk over a narrow split of 2^31 - 1 takes seconds.
        if (largest && options.method == Method::walk) continue;
        options.eps = 1e-4;
        options.mid_p = variant == 1;
        options.log_p = variant == 2;
        features.push_back({k_a, k_sum - k_a, mu_a, var_a, mu_b, var_b,
                            options});
      }
      // The Poisson limit, exact only.
      features.push_back({k_a, k_sum - k_a, mu_a, mu_a, mu_b, mu_b, {}});
    }
  }
  features.push_back({3, 4, 5, 4, 5, 9, {}});     // var below mu
  features.push_back({NAN, 4, 5, 9, 5, 9, {}});   // a missing count
  return features;
}

std::uint64_t result_bits(const zarvo::engine::TestResult& r) {
  // p, status and terms folded into one value that changes with any bit.
  return bits(r.p) ^ (bits(r.terms) * 31) ^
         (static_cast<std::uint64_t>(r.status) << 60);
}

TEST(Reentrancy, EngineFromEightThreadsMatchesSequentialBitForBit) {
  const std::vector<Feature> features = make_features();
  auto run_feature = [](const Feature& f) {
    return zarvo::engine::test_feature(f.k_a, f.k_b, f.mu_a, f.var_a, f.mu_b,
                                       f.var_b, f.options);
  };
  std::vector<zarvo::engine::TestResult> expected;
  for (const Feature& f : features) expected.push_back(run_feature(f));

  constexpr int kRounds = 5;
  const std::size_t n = features.size();
  std::vector<std::vector<zarvo::engine::TestResult>> results(
      kThreads, std::vector<zarvo::engine::TestResult>(kRounds * n));
  in_threads(kRounds, [&](int t, int r) {
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t i = (j + static_cast<std::size_t>(t) * 5) % n;
      results[t][r * n + i] = run_feature(features[i]);
    }
  });

  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      for (std::size_t i = 0; i < n; ++i) {
        const zarvo::engine::TestResult& got = results[t][r * n + i];
        ASSERT_EQ(bits(got.p), bits(expected[i].p))
            << "thread " << t << " round " << r << " feature " << i;
        ASSERT_EQ(got.status, expected[i].status);
        ASSERT_EQ(bits(got.terms), bits(expected[i].terms));
      }
    }
  }
  // The features give results that differ from one another, with a p-value,
  // a missing input and moments outside the model among them.
  std::set<std::uint64_t> distinct;
  std::set<int> statuses;
  for (const zarvo::engine::TestResult& out : expected) {
    distinct.insert(result_bits(out));
    statuses.insert(static_cast<int>(out.status));
  }
  EXPECT_GT(distinct.size(), n / 2);
  for (int status : {0, 1, 2}) EXPECT_EQ(statuses.count(status), 1u);
}

// The pool over a batch of features: every feature of make_features() with
// the same options, repeated so that the chunks are many and uneven, with
// features the caller marked missing beforehand.
struct Batch {
  std::vector<double> k_a, k_b, mu_a, var_a, mu_b, var_b;
  std::vector<double> p, terms;
  std::vector<int> status;
  std::vector<char> missing;

  Batch(const std::vector<Feature>& features, int copies) {
    for (int c = 0; c < copies; ++c) {
      for (const Feature& f : features) {
        k_a.push_back(f.k_a);
        k_b.push_back(f.k_b);
        mu_a.push_back(f.mu_a);
        var_a.push_back(f.var_a);
        mu_b.push_back(f.mu_b);
        var_b.push_back(f.var_b);
      }
    }
    reset();
  }
  void reset() {
    p.assign(k_a.size(), -1.0);
    terms.assign(k_a.size(), -1.0);
    status.assign(k_a.size(), -1);
    // Marked missing by the caller: p is the missing value.
    missing.assign(k_a.size(), 0);
    for (std::size_t i = 3; i < missing.size(); i += 97) missing[i] = 1;
  }
  zarvo::engine::MomentVectors inputs() const {
    return {k_a.data(),   k_b.data(),  mu_a.data(),   var_a.data(),
            mu_b.data(),  var_b.data(), missing.data()};
  }
  zarvo::engine::FeatureOutputs outputs(double missing_p) {
    return {p.data(), status.data(), terms.data(), missing_p};
  }
};

bool never_stop(void*) { return false; }

TEST(FeatureThreads, AnyNumberOfThreadsGivesTheSerialResultsBitForBit) {
  using zarvo::engine::Method;
  // The longest features (the largest total) are left out: the batch repeats
  // the rest many times.
  std::vector<Feature> features;
  for (const Feature& f : make_features()) {
    if (f.k_a + f.k_b < 1e6) features.push_back(f);
  }
  const double missing_p = -7.0;  // stands for R's NA
  for (int variant = 0; variant < 3; ++variant) {
    zarvo::engine::TestOptions options;
    options.method = variant == 2 ? Method::walk : Method::exact;
    options.eps = 1e-4;
    options.mid_p = variant == 1;
    Batch batch(features, 12);
    const std::size_t n = batch.k_a.size();
    std::vector<zarvo::engine::TestResult> expected(n);
    for (std::size_t i = 0; i < n; ++i) {
      expected[i] = zarvo::engine::test_feature(
          batch.k_a[i], batch.k_b[i], batch.mu_a[i], batch.var_a[i],
          batch.mu_b[i], batch.var_b[i], options);
    }
    // More threads than features start one per feature.
    for (int threads : {1, 2, 8, static_cast<int>(n) + 5}) {
      batch.reset();
      const zarvo::engine::MomentVectors source = batch.inputs();
      const zarvo::engine::RunOutcome outcome =
          zarvo::engine::test_features_on_threads(
              static_cast<std::ptrdiff_t>(n), &zarvo::engine::load_from_vectors,
              &source, batch.outputs(missing_p), options, threads,
              &never_stop, nullptr);
      ASSERT_EQ(outcome, zarvo::engine::RunOutcome::done);
      for (std::size_t i = 0; i < n; ++i) {
        const bool marked = i >= 3 && (i - 3) % 97 == 0;
        if (marked) {
          ASSERT_EQ(batch.status[i],
                    static_cast<int>(zarvo::engine::Status::missing));
          ASSERT_EQ(batch.p[i], missing_p);
          ASSERT_EQ(batch.terms[i], 0.0);
          continue;
        }
        ASSERT_EQ(batch.status[i], static_cast<int>(expected[i].status))
            << "threads " << threads << " feature " << i;
        const double want = expected[i].status == zarvo::engine::Status::ok
                                ? expected[i].p
                                : missing_p;
        ASSERT_EQ(bits(batch.p[i]), bits(want))
            << "threads " << threads << " feature " << i;
        ASSERT_EQ(bits(batch.terms[i]), bits(expected[i].terms));
      }
    }
  }
}

// A caller that asks to stop at its first poll, and counts its polls.
struct StopAtOnce {
  std::atomic<int> polls{0};
  std::thread::id caller;
  bool polled_elsewhere = false;
};

bool stop_at_once(void* context) {
  auto* stop = static_cast<StopAtOnce*>(context);
  if (std::this_thread::get_id() != stop->caller) stop->polled_elsewhere = true;
  stop->polls.fetch_add(1);
  return true;
}

TEST(FeatureThreads, AStopRequestEndsTheRunEarlyOnTheCallingThread) {
  // Walks over a million splits each, seconds of work on 4 threads: the
  // first poll (after 100 ms) stops the run, which then returns once the
  // features in progress end, leaving most features untested.
  zarvo::engine::TestOptions options;
  options.method = zarvo::engine::Method::walk;
  Feature wide{5e5, 5e5, 5e5, 6e5, 5e5, 6e5, options};
  Batch batch(std::vector<Feature>(1, wide), 2000);
  StopAtOnce stop;
  stop.caller = std::this_thread::get_id();
  const zarvo::engine::MomentVectors source = batch.inputs();
  const zarvo::engine::RunOutcome outcome =
      zarvo::engine::test_features_on_threads(
          static_cast<std::ptrdiff_t>(batch.k_a.size()),
          &zarvo::engine::load_from_vectors, &source, batch.outputs(NAN),
          options, 4, &stop_at_once, &stop);
  EXPECT_EQ(outcome, zarvo::engine::RunOutcome::stopped);
  EXPECT_EQ(stop.polls.load(), 1);
  EXPECT_FALSE(stop.polled_elsewhere);
  // Most features were never started (their p keeps the reset's -1).
  std::size_t untouched = 0;
  for (double p : batch.p) untouched += p == -1.0;
  EXPECT_GT(untouched, batch.p.size() / 2);
}

}  // namespace
