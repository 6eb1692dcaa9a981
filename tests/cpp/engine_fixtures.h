// Shapes of the split distribution for the engine's method tests, and the
// brute force's log P over a range of splits, relative to one of them.

#ifndef ZARVO_TESTS_ENGINE_FIXTURES_H
#define ZARVO_TESTS_ENGINE_FIXTURES_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include "brute_force.h"
#include "group_moments.h"

namespace zarvo_test {

struct Moments {
  double mu, var;
};

// var = mu (1 + mu / size).
inline Moments nbinom_moments(double mu, double size) {
  return {mu, mu + mu * mu / size};
}

inline Moments poisson_moments(double mu) { return {mu, mu}; }

inline zarvo::engine::GroupMoments group(const Moments& m) {
  zarvo::engine::GroupMoments g{};
  const bool ok = zarvo::engine::group_from_moments(m.mu, m.var, &g);
  if (!ok) g.mu = std::numeric_limits<double>::quiet_NaN();
  return g;
}

struct Shape {
  const char* name;
  Moments a, b;
  std::int64_t n;
};

inline void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

// log P(k) - log P(reference) for k = 0 ... n, from the densities.
inline std::vector<double> brute_log_probs(const Shape& s,
                                           std::int64_t reference) {
  const double ref = log_split_prob(reference, s.n, s.a.mu, s.a.var, s.b.mu,
                                    s.b.var);
  std::vector<double> l(static_cast<std::size_t>(s.n + 1));
  for (std::int64_t k = 0; k <= s.n; ++k) {
    l[static_cast<std::size_t>(k)] =
        log_split_prob(k, s.n, s.a.mu, s.a.var, s.b.mu, s.b.var) - ref;
  }
  return l;
}

// log of the sum of exp(l[k]) over k = from, from + dir, ..., to.
inline double brute_log_sum(const std::vector<double>& l, std::int64_t from,
                            std::int64_t to) {
  const int dir = to >= from ? 1 : -1;
  double top = -INFINITY;
  for (std::int64_t k = from;; k += dir) {
    top = std::fmax(top, l[static_cast<std::size_t>(k)]);
    if (k == to) break;
  }
  long double sum = 0.0L;
  for (std::int64_t k = from;; k += dir) {
    sum += std::exp(static_cast<long double>(l[static_cast<std::size_t>(k)]) -
                    top);
    if (k == to) break;
  }
  return top + static_cast<double>(std::log(sum));
}

}  // namespace zarvo_test

#endif  // ZARVO_TESTS_ENGINE_FIXTURES_H
