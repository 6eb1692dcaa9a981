// Sums kept as logs: the engine's p-values are ratios of sums far below the
// smallest double.

#ifndef ZARVO_ENGINE_LOG_ADD_H
#define ZARVO_ENGINE_LOG_ADD_H

#include <algorithm>
#include <cmath>

namespace zarvo {
namespace engine {

// log(exp(x) + exp(y)) without overflow; -Inf is the empty sum.
inline double log_add(double x, double y) {
  if (x == -INFINITY) return y;
  if (y == -INFINITY) return x;
  const double hi = std::max(x, y);
  return hi + std::log1p(std::exp(-std::fabs(x - y)));
}

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_LOG_ADD_H
