// Times the exact engine on each feature alone: reads features, one a line
// (k_a k_b mu_a var_a mu_b var_b [mid_p]), from stdin and writes one line a
// feature (nanoseconds, terms, status, p with log.p) to stdout. A feature
// that takes under 0.1 ms is run three times, a longer one twice, and the
// fastest run kept, so that the clock's own cost and a stray interruption
// do not dominate a feature. Used by bench/depth_sweep.R and
// bench/slowest_feature.R; run it on one core (taskset) for stable figures.

#include <chrono>
#include <cstdio>

#include "feature_pvalue.h"

int main() {
  using Clock = std::chrono::steady_clock;
  double k_a, k_b, mu_a, var_a, mu_b, var_b;
  int mid = 0;
  char line[1024];
  bool first = true;
  while (std::fgets(line, sizeof line, stdin)) {
    mid = 0;
    const int got = std::sscanf(line, "%lf %lf %lf %lf %lf %lf %d", &k_a, &k_b,
                                &mu_a, &var_a, &mu_b, &var_b, &mid);
    if (got < 6) continue;
    zarvo::engine::TestOptions options;
    options.log_p = true;
    options.mid_p = mid != 0;
    double best = 0.0;
    zarvo::engine::TestResult result{};
    // The first call pays for the pages and caches of the code: not timed.
    if (first) {
      zarvo::engine::test_feature(k_a, k_b, mu_a, var_a, mu_b, var_b, options);
      first = false;
    }
    for (int run = 0; run < 3; ++run) {
      const auto start = Clock::now();
      result = zarvo::engine::test_feature(k_a, k_b, mu_a, var_a, mu_b, var_b,
                                           options);
      const double ns =
          std::chrono::duration<double, std::nano>(Clock::now() - start)
              .count();
      if (run == 0 || ns < best) best = ns;
      // A long feature is run twice, not three times: a single run would
      // keep whatever preempted it (16 ms for an 8 us feature once).
      if (run >= 1 && best > 1e5) break;
    }
    std::printf("%.0f %.17g %d %.17g\n", best, result.terms,
                static_cast<int>(result.status), result.p);
  }
  return 0;
}
