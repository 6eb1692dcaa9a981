// The kernel keeps all of its state on the stack, so concurrent calls on
// different inputs must give exactly what the same calls give one at a time.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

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

TEST(Reentrancy, EightThreadsAtOnceMatchSequentialBitForBit) {
  const std::vector<Input> inputs = make_inputs();
  std::vector<Output> expected;
  for (const Input& in : inputs) expected.push_back(run(in));

  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  const std::size_t n = inputs.size();
  // results[t][r * n + i]: thread t, round r, input i.
  std::vector<std::vector<Output>> results(kThreads,
                                           std::vector<Output>(kRounds * n));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Start together, so the calls really overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        // Each thread starts at a different input, so at any moment the
        // threads are mostly walking different ranges.
        for (std::size_t j = 0; j < n; ++j) {
          const std::size_t i = (j + static_cast<std::size_t>(t) * 3) % n;
          results[t][r * n + i] = run(inputs[i]);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();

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

}  // namespace
