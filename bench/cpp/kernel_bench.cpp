// Time and density evaluations of the exported kernel for a spread of totals.
//
// Each comparison is two kernel calls, on the splits below and above the split
// point, as the .Call routine makes them; the benchmark times each half on its
// own, with the moments of bench_cases.h.
//
//   kernel_bench [--eps=X] [Google Benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "bench_cases.h"
#include "nbinom_split.h"
#include "walk.h"
#include "zarvo.h"

namespace {

// The walk is deterministic, so one counted run gives the evaluations of
// every timed call.
double count_evaluations(const zarvo::bench::Case& c, double eps) {
  const zarvo::NbinomSplit split(c.k_sum, c.mu_a, c.var_a, c.mu_b, c.var_b);
  std::int64_t evaluations = 0;
  zarvo::walk_from_both_ends(c.k_lo, c.k_hi, c.p_obs, eps, [&](std::int64_t k) {
    ++evaluations;
    return split(k);
  });
  return static_cast<double>(evaluations);
}

void BM_AddFromBothSides(benchmark::State& state, double eps) {
  const zarvo::bench::Case c =
      zarvo::bench::make_case(state.range(0), static_cast<int>(state.range(1)));
  double total = 0, tail = 0;
  for (auto _ : state) {
    add_from_both_sides(c.k_lo, c.k_hi, c.k_sum, c.p_obs, c.mu_a, c.var_a,
                        c.mu_b, c.var_b, eps, &total, &tail);
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(tail);
  }
  state.counters["ns_per_call"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 1e-9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["evals_per_call"] = count_evaluations(c, eps);
  // In the label, since counters are printed to six digits only.
  const std::int64_t splits = static_cast<std::int64_t>(c.k_hi) - c.k_lo + 1;
  state.SetLabel("splits=" + std::to_string(splits) +
                 " eps=" + std::to_string(eps));
}

}  // namespace

int main(int argc, char** argv) {
  double eps = 1e-4;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "--eps=", 6) == 0) {
      eps = std::strtod(argv[i] + 6, nullptr);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
  benchmark::RegisterBenchmark("BM_AddFromBothSides", BM_AddFromBothSides, eps)
      ->ArgNames({"total", "half"})
      ->ArgsProduct(
          {{std::begin(zarvo::bench::kTotals), std::end(zarvo::bench::kTotals)},
           {0, 1}});
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
