// The results table's per-feature columns from one table of both groups in
// two passes over its rows, free of R: each group's summed counts, the fold
// change, the p-value from its log and the Benjamini-Hochberg adjusted
// p-value. The rows are split among worker threads; while they sum and
// divide, the calling thread sorts the p-values and makes the BH pass, so
// the sort, the one step that cannot be split by rows, costs no more than
// the rest of the table's work beside it.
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

// Whether every summed count of group A (fits[0]) and of group B (fits[1])
// fits an R integer, missing sums aside, so the caller knows which type of
// vector to give the pass for each group's column.
void group_sums_fit_integer(const TableCounts& table, int threads,
                            bool* fits) noexcept;

// Where the pass writes: the summed counts either as ints (missing_int
// where a count is missing) or as doubles (missing_double), one pair set;
// the fold change; p (where `p_from_log`, exp() of log_p, else untouched:
// the caller gives log_p itself as p) and its BH adjustment of p (on the log
// scale where `log_scale`). The missing value of the doubles is R's NA,
// which only the caller can make.
struct TableOutputs {
  int* k_a_int;
  int* k_b_int;
  double* k_a_double;
  double* k_b_double;
  double* log_fc;
  double* p;
  double* fdr;
  int missing_int;
  double missing_double;
};

enum class TablePassOutcome { done, out_of_memory };

// The pass. `p` must be set where !p_from_log, `log_p` always. It computes
// p first (on the threads), then the sums and fold change on the threads
// while this thread sorts. out_of_memory where the sort's scratch could not
// be had; the outputs are then incomplete.
TablePassOutcome fill_table_columns(const TableCounts& table,
                                    const double* log_p,
                                    const FoldChange& fold, bool p_from_log,
                                    bool log_scale, int threads,
                                    const TableOutputs& out) noexcept;

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_TABLE_PASS_H
