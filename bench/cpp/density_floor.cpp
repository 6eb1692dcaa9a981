// The floor of the median feature's cost, in its parts: the time of one
// split's exact log probability (the two groups' log densities, the
// engine's anchor) and of one recurrence step, each the mean over a loop
// of varied arguments, the fastest of five such loops (as the feature
// timer keeps a feature's fastest run). The floor of a feature that sums T
// terms is then about 3 anchors + T steps.
//
//   density_floor      (prints ns per anchor and per step)

#include <chrono>
#include <cmath>
#include <cstdio>

#include "log_density.h"

int main() {
  using Clock = std::chrono::steady_clock;
  using zarvo::engine::GroupMoments;
  using zarvo::engine::log_density;
  constexpr int kCalls = 400000;
  constexpr int kRepeats = 5;
  // Moments of the depth sweep's median feature at x1: mu about 700 a
  // group, dispersion 0.02 + 1 / mean (theta about 4.7), totals near 1,400.
  const GroupMoments a{700.0, 4.7, 700.0 / 4.7};
  const GroupMoments b{700.0, 4.7, 700.0 / 4.7};
  double sink = 0.0;
  double sum = 0.0;
  double anchor_ns = INFINITY;
  double step_ns = INFINITY;
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      const double k = 600.0 + (i & 255);
      sink += log_density(a, k) + log_density(b, 1400.0 - k);
    }
    anchor_ns = std::fmin(
        anchor_ns,
        std::chrono::duration<double, std::nano>(Clock::now() - start)
                .count() /
            kCalls);
    // A recurrence step: one ratio of two products, a multiply and an add.
    start = Clock::now();
    double w = 1.0;
    for (int i = 0; i < kCalls; ++i) {
      const double k = 600.0 + (i & 255);
      w *= ((0.1 + k * 0.8) * (1400.0 - k)) /
           ((k + 1.0) * (0.1 + (1399.0 - k) * 0.8));
      sum += w;
      if (w > 1e100 || w < 1e-100) w = 1.0;
    }
    step_ns = std::fmin(
        step_ns,
        std::chrono::duration<double, std::nano>(Clock::now() - start)
                .count() /
            kCalls);
  }
  std::printf("anchor (two log densities) %.1f ns, recurrence step %.2f ns (%g %g)\n",
              anchor_ns, step_ns, sink > 0 ? 0.0 : 1.0, sum > 0 ? 0.0 : 1.0);
  return 0;
}
