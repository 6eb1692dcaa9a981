// The expression filter's rule on one block of rows, free of R: a row is
// kept where at least `min_samples` of its counts reach their column's
// threshold count and its total reaches `min_total`; the column totals of
// the kept rows are added up on the way. The caller turns the rule's
// counts-per-million cutoff into a whole-count threshold per column, so no
// matrix of counts per million (or of comparisons) is ever made for it.

#ifndef ZARVO_ENGINE_EXPRESSION_FILTER_H
#define ZARVO_ENGINE_EXPRESSION_FILTER_H

#include <cstddef>

namespace zarvo {
namespace engine {

struct FilterRule {
  const double* thresholds;  // per column
  double min_samples;
  double min_total;
};

// `counts` is column-major, n_rows x n_columns, of whole counts read as
// doubles by `as_double`; `use[i]` says whether row i is looked at (rows
// with a missing count are not). `keep[i]` gets the verdict (false where
// not looked at) and `kept_totals[j]` grows by column j's kept counts.
// Sums of whole numbers are exact in doubles, so the totals do not depend
// on the order they are added in.
template <class Count, class AsDouble>
void filter_rows(const Count* counts, std::ptrdiff_t n_rows, int n_columns,
                 const int* use, const FilterRule& rule, int* keep,
                 double* kept_totals, double* row_totals, double* reached) {
  const AsDouble as_double;
  for (std::ptrdiff_t i = 0; i < n_rows; ++i) {
    row_totals[i] = 0;
    reached[i] = 0;
  }
  // Column by column, the order the table is stored in.
  for (int j = 0; j < n_columns; ++j) {
    const Count* column = counts + static_cast<std::ptrdiff_t>(j) * n_rows;
    const double threshold = rule.thresholds[j];
    for (std::ptrdiff_t i = 0; i < n_rows; ++i) {
      if (!use[i]) continue;
      const double c = as_double(column[i]);
      row_totals[i] += c;
      if (c >= threshold) reached[i] += 1;
    }
  }
  for (std::ptrdiff_t i = 0; i < n_rows; ++i) {
    keep[i] = use[i] && reached[i] >= rule.min_samples &&
              row_totals[i] >= rule.min_total;
  }
  for (int j = 0; j < n_columns; ++j) {
    const Count* column = counts + static_cast<std::ptrdiff_t>(j) * n_rows;
    double total = 0;
    for (std::ptrdiff_t i = 0; i < n_rows; ++i) {
      if (keep[i]) total += as_double(column[i]);
    }
    kept_totals[j] += total;
  }
}

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_EXPRESSION_FILTER_H
