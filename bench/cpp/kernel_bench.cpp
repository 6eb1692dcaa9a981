// Time and density evaluations of the exported kernel for a spread of totals.
//
// Each comparison is two kernel calls, on the splits below and above the split
// point, as the .Call routine makes them; the benchmark times each half on its
// own, with the moments of bench_cases.h.
//
//   kernel_bench [--eps=X[,Y...]] [Google Benchmark flags]   (default 0,1e-4)

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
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
  const double evaluations = count_evaluations(c, eps);
  state.counters["evals_per_call"] = evaluations;
  // Exact counts in the label too: counters are printed to six digits.
  const std::int64_t splits = static_cast<std::int64_t>(c.k_hi) - c.k_lo + 1;
  char eps_text[32];
  std::snprintf(eps_text, sizeof eps_text, "%g", eps);
  state.SetLabel("splits=" + std::to_string(splits) + " evaluations=" +
                 std::to_string(static_cast<std::int64_t>(evaluations)) +
                 " eps=" + eps_text);
}

}  // namespace

int main(int argc, char** argv) {
  // --eps=X[,Y...]: one set of benchmarks per eps.
  std::vector<double> eps_values = {0.0, 1e-4};
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "--eps=", 6) == 0) {
      eps_values.clear();
      std::stringstream list(argv[i] + 6);
      for (std::string item; std::getline(list, item, ',');) {
        eps_values.push_back(std::strtod(item.c_str(), nullptr));
      }
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
  for (const double eps : eps_values) {
    // With a stride that never grows, a call evaluates every split of its
    // range: about 0.4 microseconds each, some 7 minutes per half at the
    // largest total, so exact walks stop at 1e7.
    const bool exact = !(eps > 0);
    std::vector<std::int64_t> totals;
    for (const std::int64_t t : zarvo::bench::kTotals) {
      if (!exact || t <= 10000000) totals.push_back(t);
    }
    char name[64];
    std::snprintf(name, sizeof name, "BM_AddFromBothSides/eps:%g", eps);
    benchmark::RegisterBenchmark(name, BM_AddFromBothSides, eps)
        ->ArgNames({"total", "half"})
        ->ArgsProduct({totals, {0, 1}});
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
