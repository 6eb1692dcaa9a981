// The results table's per-feature columns from one table of both groups,
// free of R: each group's summed counts, the fold change, the p-value from
// its log and the Benjamini-Hochberg adjusted p-value. The rows are split
// among worker threads; the BH pass, which cannot be split by rows, runs on
// the calling thread beside theirs, after the sort of the p-values
// (radix_order.h), which borrows its scratch from columns not yet filled.
//
// Every value is the one the one-column routines of table_columns.h give
// (the same sums, the same fold change, the same BH arithmetic): the
// threads only decide which rows a thread writes, never what a row holds.

#ifndef ZARVO_ENGINE_TABLE_PASS_H
#define ZARVO_ENGINE_TABLE_PASS_H

#include <cstddef>

#include "table_columns.h"

namespace zarvo {
namespace engine {

// The table, stored by column with n rows: exactly one of `integer_counts`
// (R's missing integer being INT_MIN) and `double_counts` is set.
struct TableCounts {
  const int* integer_counts;
  const double* double_counts;
  std::ptrdiff_t n;
  const int* columns_a;  // from 0
  int n_columns_a;
  const int* columns_b;
  int n_columns_b;
};

// p = exp(log_p) (`missing` where log p is NaN) for n values, on the threads.
void exp_of_log_p(const double* log_p, std::ptrdiff_t n, int threads,
                  double missing, double* p) noexcept;

// Whether every summed count of group A (fits[0]) and of group B (fits[1])
// fits an R integer, missing sums aside, on `threads` threads (1: this one).
void check_sums_fit(const TableCounts& table, int threads,
                    bool* fits) noexcept;

// Where the last pass writes: the summed counts either as ints (missing_int
// where a count is missing) or as doubles (missing_double), one of each
// pair set; the fold change; and the BH adjustment of p (on the log scale
// where `log_scale`). The missing value of the doubles is R's NA, which
// only the caller can make.
struct TableOutputs {
  int* k_a_int;
  int* k_b_int;
  double* k_a_double;
  double* k_b_double;
  double* log_fc;
  double* fdr;
  int missing_int;
  double missing_double;
};

// The sums and fold change on the threads, then the BH pass over p in
// `order` (m values, from decreasing_order()), its running minimum taken in
// parts on the threads too.
void fill_table_columns(const TableCounts& table, const FoldChange& fold,
                        const double* p, const int* order, std::ptrdiff_t m,
                        bool log_scale, int threads,
                        const TableOutputs& out) noexcept;

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_TABLE_PASS_H
