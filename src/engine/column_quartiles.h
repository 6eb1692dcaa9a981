// Each column's upper quartile and sum of square roots, the two numbers per
// sample that pick TMM's reference sample, free of R. The quartile is R's
// quantile(x, 0.75) (its default type 7: the order statistics either side
// of 1 + (n - 1) * 0.75, linearly interpolated, in the same arithmetic), and
// the sum adds in a long double as R's sum() does, so both are the doubles
// R gives; only one column's scratch copy is ever held.

#ifndef ZARVO_ENGINE_COLUMN_QUARTILES_H
#define ZARVO_ENGINE_COLUMN_QUARTILES_H

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace zarvo {
namespace engine {

struct ColumnSummary {
  double upper_quartile;
  double root_sum;
};

// `column` holds n >= 1 values as doubles; `scratch` has room for n.
inline ColumnSummary summarise_column(const double* column, std::ptrdiff_t n,
                                      double* scratch) {
  long double roots = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    scratch[i] = column[i];
    roots += std::sqrt(column[i]);
  }
  const double index = 1 + static_cast<double>(n - 1) * 0.75;
  const double lo = std::floor(index);
  const double hi = std::ceil(index);
  const std::ptrdiff_t lo_at = static_cast<std::ptrdiff_t>(lo) - 1;
  std::nth_element(scratch, scratch + lo_at, scratch + n);
  double q = scratch[lo_at];
  if (hi > lo) {
    // The next order statistic: the least of the values placed after it.
    const double next = *std::min_element(scratch + lo_at + 1, scratch + n);
    if (index > lo && next != q) {
      const double h = index - lo;
      q = (1 - h) * q + h * next;
    }
  }
  return ColumnSummary{q, static_cast<double>(roots)};
}

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_COLUMN_QUARTILES_H
