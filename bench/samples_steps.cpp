// The samples model's cost a step of its recurrence, one feature at a time
// against features batched (samples_log_pvalues), from C++ alone: 4 v 4
// samples, size factors spread 10x, dispersion 0.2, counts drawn at each
// group's mean (the cost depends on the total, not on the split). Built
// against the engine's library from tests/cpp (see bench/samples_cost.md),
// from the repository root after tools/test-cpp.sh (or a build of
// build/cpp-plain), in one line:
//   g++ -O2 -std=c++17 -Isrc/engine bench/samples_steps.cpp
//     build/cpp-plain/libzarvo_engine.a build/cpp-plain/libzarvo_rmath.a
//     -lRmath -o build/samples_steps
//   taskset -c 3 build/samples_steps            (or: ... sixteen)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "buffer.h"
#include "samples_pvalue.h"

using namespace zarvo::engine;

int main(int argc, char** argv) {
  // With an argument, the batched calls only (for a profile of them), and
  // with "sixteen" in AVX2's registers only.
  const bool batched_only = argc > 1;
  const SampleSteps form = argc > 1 && std::string(argv[1]) == "sixteen"
                                ? SampleSteps::sixteen_registers
                                : SampleSteps::fastest;
  const double depths[] = {10, 100, 1000, 10000};
  const double s[4] = {std::sqrt(0.1), std::sqrt(0.1) * std::pow(10.0, 1.0 / 3),
                       std::sqrt(0.1) * std::pow(10.0, 2.0 / 3), std::sqrt(10.0)};
  for (double depth : depths) {
    const int n = static_cast<int>(std::min(2000.0, 4e6 / depth));
    std::unique_ptr<Buffer<double>[]> ma(new Buffer<double>[n]);
    std::unique_ptr<Buffer<double>[]> mb(new Buffer<double>[n]);
    std::unique_ptr<SamplesQuery[]> q(new SamplesQuery[n]);
    std::srand(7);
    double steps = 0;
    for (int i = 0; i < n; ++i) {
      double level = depth * (0.9 + 0.2 * std::rand() / RAND_MAX);
      double total_a = 0, total_b = 0;
      for (int j = 0; j < 4; ++j) {
        ma[i].push_back(level * s[j]);
        mb[i].push_back(level * s[j]);
        total_a += level * s[j];
        total_b += level * s[j];
      }
      const std::int64_t k_a = static_cast<std::int64_t>(total_a * (0.8 + 0.4 * std::rand() / RAND_MAX));
      const std::int64_t k_b = static_cast<std::int64_t>(total_b);
      q[i] = SamplesQuery{k_a, k_a + k_b, &ma[i], &mb[i], 0.2};
      steps += static_cast<double>(k_a + k_b);
    }
    std::unique_ptr<double[]> p1(new double[n]), p2(new double[n]);
    std::unique_ptr<bool[]> ok(new bool[n]);
    double best_alone = 1e300, best_batched = 1e300;
    for (int round = 0; round < 5; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < (batched_only ? 0 : n); ++i) {
        samples_log_pvalue(q[i].k_a, q[i].k_sum, ma[i], mb[i], 0.2,
                           Region::smallp, false, &p1[i]);
      }
      auto t1 = std::chrono::steady_clock::now();
      samples_log_pvalues(q.get(), n, Region::smallp, false, p2.get(), ok.get(),
                          form);
      auto t2 = std::chrono::steady_clock::now();
      best_alone = std::min(best_alone, std::chrono::duration<double>(t1 - t0).count());
      best_batched = std::min(best_batched, std::chrono::duration<double>(t2 - t1).count());
    }
    int same = 0;
    for (int i = 0; i < n && !batched_only; ++i) same += p1[i] == p2[i];
    std::printf("mean %6g: %5d features, %.0f counts each; ns a count: alone %.2f, batched %.2f; identical %d/%d\n",
                depth, n, steps / n, 1e9 * best_alone / steps, 1e9 * best_batched / steps, same, n);
  }
  return 0;
}
