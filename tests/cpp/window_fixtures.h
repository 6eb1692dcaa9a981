// Blocks' split distributions as the transforms take them, and the long
// double direct convolution the transforms' tests hold them to.

#ifndef ZARVO_TESTS_WINDOW_FIXTURES_H
#define ZARVO_TESTS_WINDOW_FIXTURES_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "buffer.h"
#include "group_moments.h"
#include "spectral_convolution.h"
#include "split_distribution.h"

namespace zarvo_test {

// Split distributions of paired blocks with totals `totals`, block j's A
// share of the mean shifted by `shift`, each normalised, one after another.
inline zarvo::engine::WindowSet paired_windows(
    const std::vector<std::int64_t>& totals, double dispersion,
    double shift) {
  zarvo::engine::WindowSet set;
  set.offset.push_back(0);
  for (std::int64_t total : totals) {
    const double mu = 0.5 * static_cast<double>(total);
    zarvo::engine::GroupMoments a, b;
    EXPECT_TRUE(zarvo::engine::group_from_moments(
        mu * (1.0 + shift), mu * (1.0 + shift) * (1.0 + dispersion * mu), &a));
    EXPECT_TRUE(zarvo::engine::group_from_moments(
        mu, mu * (1.0 + dispersion * mu), &b));
    zarvo::engine::Buffer<double> one;
    EXPECT_TRUE(
        zarvo::engine::moments_split_log_distribution(total, a, b, &one));
    for (double v : one) set.log_p.push_back(v);
    set.offset.push_back(set.log_p.size());
  }
  return set;
}

// The same windows as weighted blocks: window i on the lattice steps[i].
inline zarvo::engine::WindowSet on_lattices(
    zarvo::engine::WindowSet set, const std::vector<std::int64_t>& steps) {
  for (std::int64_t step : steps) set.step.push_back(step);
  return set;
}

// The windows' convolution, value by value, in long double. Values below
// `floor` are left out: with many blocks, those no double sum could see
// would only lengthen the reference's run.
inline std::vector<long double> direct_sum(const zarvo::engine::WindowSet& set,
                                           long double floor = 0.0L) {
  std::vector<long double> running{1.0L};
  for (std::size_t i = 0; i < set.count(); ++i) {
    const std::size_t step = set.lattice(i);
    std::vector<long double> next(running.size() + set.span(i) - 1, 0.0L);
    for (std::size_t k = 0; k < set.size(i); ++k) {
      const long double p =
          std::exp(static_cast<long double>(set.window(i)[k]));
      if (p < floor) continue;
      for (std::size_t a = 0; a < running.size(); ++a) {
        next[a + k * step] += running[a] * p;
      }
    }
    running.swap(next);
  }
  return running;
}

}  // namespace zarvo_test

#endif  // ZARVO_TESTS_WINDOW_FIXTURES_H
