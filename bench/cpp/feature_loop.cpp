// A fixed workload for a profiler (perf record / stat): reads features, one
// a line (k_a k_b mu_a var_a mu_b var_b), from stdin, and tests all of them
// through the exact engine, round after round, with log p. Prints the mean
// nanoseconds a feature over the rounds and a checksum of the p-values, so
// that nothing is optimised away.
//
//   feature_loop [rounds] < features.txt

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "feature_pvalue.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  struct Feature {
    double k_a, k_b, mu_a, var_a, mu_b, var_b;
  };
  std::vector<Feature> features;
  char line[1024];
  while (std::fgets(line, sizeof line, stdin)) {
    Feature f;
    if (std::sscanf(line, "%lf %lf %lf %lf %lf %lf", &f.k_a, &f.k_b, &f.mu_a,
                    &f.var_a, &f.mu_b, &f.var_b) == 6) {
      features.push_back(f);
    }
  }
  if (features.empty() || rounds < 1) return 1;
  zarvo::engine::TestOptions options;
  options.log_p = true;
  double checksum = 0.0;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const Feature& f : features) {
      checksum += zarvo::engine::test_feature(f.k_a, f.k_b, f.mu_a, f.var_a,
                                              f.mu_b, f.var_b, options)
                      .p;
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  std::printf("%.1f ns a feature over %zu features x %d rounds (checksum %.17g)\n",
              ns / (static_cast<double>(features.size()) * rounds),
              features.size(), rounds, checksum / rounds);
  return 0;
}
