// A fixed workload for instruction counting: the benchmark cases (every total,
// or only `total`), both halves, `repeat` times (default 3), at the given eps
// (default 1e-4).
//
//   callgrind_driver [repeat] [eps] [total]

#include <cstdio>
#include <cstdlib>

#include "bench_cases.h"
#include "zarvo.h"

int main(int argc, char** argv) {
  const int repeat = argc > 1 ? std::atoi(argv[1]) : 3;
  const double eps = argc > 2 ? std::strtod(argv[2], nullptr) : 1e-4;
  const long long only = argc > 3 ? std::atoll(argv[3]) : -1;
  double checksum = 0;
  for (int r = 0; r < repeat; ++r) {
    for (const auto k_sum : zarvo::bench::kTotals) {
      if (only >= 0 && k_sum != only) continue;
      for (int half = 0; half < 2; ++half) {
        const zarvo::bench::Case c = zarvo::bench::make_case(k_sum, half);
        double total = 0, tail = 0;
        add_from_both_sides(c.k_lo, c.k_hi, c.k_sum, c.p_obs, c.mu_a, c.var_a,
                            c.mu_b, c.var_b, eps, &total, &tail);
        checksum += total + tail;
      }
    }
  }
  // Printed so the calls cannot be optimised away.
  std::printf("checksum %.17g\n", checksum);
  return 0;
}
