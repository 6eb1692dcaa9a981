// The results table's columns that are worked out per feature from the
// test's output: each group's summed counts, the fold change, the p-value
// and the Benjamini-Hochberg adjusted one. Free of R, so the .Call binding
// only hands over pointers; each column is written straight into its
// vector, since on millions of features R's vector arithmetic would hold a
// temporary vector per operation, more memory than the table's own columns.
//
// The arithmetic is R's own, operation for operation (the same divisions,
// products and running minimum as p.adjust's "BH" and the R formula of the
// fold change), so the columns are those the R expressions give.

#ifndef ZARVO_ENGINE_TABLE_COLUMNS_H
#define ZARVO_ENGINE_TABLE_COLUMNS_H

#include <cmath>
#include <cstddef>

namespace zarvo {
namespace engine {

// Row i's sum over `columns` (from 0) of a table stored by column with n
// rows, NaN where a count is missing (`AsDouble` maps a missing count to
// NaN). Whole counts sum exactly in double in any order.
template <class Count, class AsDouble>
double row_group_sum(const Count* counts, std::ptrdiff_t n, std::ptrdiff_t i,
                     const int* columns, int n_columns) {
  double total = 0.0;
  for (int j = 0; j < n_columns; ++j) {
    total += AsDouble()(counts[i + static_cast<std::ptrdiff_t>(columns[j]) * n]);
  }
  return total;
}

// log2 of group B's over group A's mean count per unit of size factor, each
// group's counts raised by its prior count: as the R expression
// log2((k_b + prior_b) / sum_s_b) - log2((k_a + prior_a) / sum_s_a).
struct FoldChange {
  double prior_a, prior_b, sum_s_a, sum_s_b;

  double operator()(double k_a, double k_b) const {
    return std::log2((k_b + prior_b) / sum_s_b) -
           std::log2((k_a + prior_a) / sum_s_a);
  }
};

// Benjamini-Hochberg adjusted values of the n values `v` (p-values, or their
// natural logs where `log_scale`) into `out`. `order` holds the positions
// (counted from `base`: 1 for R's) of the m values that are not NaN, from
// the largest value down;
// the other n - m values are left out of the count of tests and given
// `missing`. The i-th value from the bottom of m is multiplied by m / i (or
// m / i's log added), under a running minimum and capped at 1 (at 0 for
// logs), as p.adjust does. Values that tie get one adjusted value whichever
// of them comes first, so any order of the ties will do.
template <class Index>
void bh_adjust(const double* v, std::ptrdiff_t n, const Index* order,
               std::ptrdiff_t m, std::ptrdiff_t base, bool log_scale,
               double missing, double* out) {
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (std::isnan(v[i])) out[i] = missing;
  }
  const double tests = static_cast<double>(m);
  const double cap = log_scale ? 0.0 : 1.0;
  double running = INFINITY;
  for (std::ptrdiff_t k = 0; k < m; ++k) {
    const double rank = static_cast<double>(m - k);
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(order[k]) - base;
    const double x = log_scale ? std::log(tests / rank) + v[at]
                               : tests / rank * v[at];
    if (x < running) running = x;
    out[at] = running < cap ? running : cap;
  }
}

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_TABLE_COLUMNS_H
