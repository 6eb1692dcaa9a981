// The .Call binding of the scan of a whole count table (count_table_scan.h)
// on threads, for the checks that precede a test. Rf_error jumps out of
// this function, so the scan's blocks live in a frame of their own that
// returns before any R call can jump.

#define R_NO_REMAP
#include <algorithm>
#include <cstddef>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "call_checks.h"
#include "count_scan_routines.h"
#include "count_table_scan.h"
#include "count_test_call.h"
#include "feature_threads.h"

namespace {

namespace engine = zarvo::engine;

struct ScanJob {
  const void* counts;
  bool integer;
  std::ptrdiff_t n;
  int columns;
  std::ptrdiff_t rows_per_block;
  engine::CountScan* blocks;
};

// Blocks [begin, end), each written to its own slot. Runs on the threads.
void scan_blocks(const void* source, std::ptrdiff_t begin, std::ptrdiff_t end) {
  const ScanJob& job = *static_cast<const ScanJob*>(source);
  for (std::ptrdiff_t b = begin; b < end; ++b) {
    const std::ptrdiff_t first = b * job.rows_per_block;
    const std::ptrdiff_t last = std::min(job.n, first + job.rows_per_block);
    if (job.integer) {
      engine::scan_rows(static_cast<const int*>(job.counts), job.n,
                        job.columns, first, last, &job.blocks[b]);
    } else {
      engine::scan_rows(static_cast<const double*>(job.counts), job.n,
                        job.columns, first, last, &job.blocks[b]);
    }
  }
}

// What the R result is made of, as plain values.
struct ScanFindings {
  engine::RunOutcome outcome;
  bool out_of_memory;
  bool all_valid;
  bool any_missing;
  std::ptrdiff_t first_large_row;
};

// The scan itself, its blocks freed before it returns; `column_totals` (one
// per column, or nullptr for a double table) gets each column's total, NA
// where it has a missing count, as colSums() gives them.
ScanFindings scan_table(const void* counts, bool integer, std::ptrdiff_t n,
                        int columns, int threads, double* column_totals,
                        double missing_total) noexcept {
  ScanFindings found{engine::RunOutcome::done, false, true, false, -1};
  try {
    // Four blocks a thread, so that a thread slowed by other work leaves
    // some of its share to the others.
    const std::ptrdiff_t wanted = std::max<std::ptrdiff_t>(1, 4 * threads);
    const std::ptrdiff_t rows_per_block =
        std::max<std::ptrdiff_t>(1, (n + wanted - 1) / wanted);
    const std::ptrdiff_t n_blocks =
        std::max<std::ptrdiff_t>(1, (n + rows_per_block - 1) / rows_per_block);
    std::vector<engine::CountScan> blocks(static_cast<std::size_t>(n_blocks));
    const ScanJob job{counts, integer, n, columns, rows_per_block,
                      blocks.data()};
    found.outcome = engine::run_row_ranges_on_threads(
        n_blocks, &scan_blocks, &job, threads,
        &zarvo::binding::engine_interrupt_pending, nullptr);
    if (found.outcome != engine::RunOutcome::done) return found;
    engine::merge_scans(blocks);
    const engine::CountScan& all = blocks.front();
    found.all_valid = all.all_valid;
    found.any_missing = all.any_missing;
    found.first_large_row = all.first_large_row;
    if (column_totals != nullptr) {
      for (int j = 0; j < columns; ++j) {
        column_totals[j] = all.column_missing[static_cast<std::size_t>(j)]
                               ? missing_total
                               : static_cast<double>(
                                     all.column_totals[static_cast<std::size_t>(j)]);
      }
    }
  } catch (...) {
    found.out_of_memory = true;
  }
  return found;
}

}  // namespace

// list(valid, missing, large_row, column_sums) of an integer or double
// matrix, on `threads` threads: valid, whether every count is R's NA or a
// whole number from 0; missing, whether any is NA (or NaN); large_row, the
// first row (from 1, 0 where none) whose counts other than NA sum past an
// R integer; column_sums, colSums() of an integer table (NULL for a double
// one).
extern "C" SEXP nbinom_scan_counts(SEXP counts, SEXP threads) {
  const SEXPTYPE type = TYPEOF(counts);
  if ((type != INTSXP && type != REALSXP) || !Rf_isMatrix(counts)) {
    Rf_error("`counts` must be an integer or double matrix");
  }
  const int thread_number = zarvo::binding::thread_count(threads);
  const bool integer = type == INTSXP;
  const std::ptrdiff_t n = Rf_nrows(counts);
  const int columns = Rf_ncols(counts);
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP names = Rf_allocVector(STRSXP, 4);
  Rf_setAttrib(result, R_NamesSymbol, names);
  const char* result_names[] = {"valid", "missing", "large_row",
                                "column_sums"};
  for (int i = 0; i < 4; ++i) SET_STRING_ELT(names, i, Rf_mkChar(result_names[i]));
  double* column_totals = nullptr;
  if (integer) {
    SEXP sums = Rf_allocVector(REALSXP, columns);
    SET_VECTOR_ELT(result, 3, sums);
    column_totals = REAL(sums);
  }
  const void* values = integer ? static_cast<const void*>(INTEGER(counts))
                               : static_cast<const void*>(REAL(counts));
  const ScanFindings found =
      scan_table(values, integer, n, columns, thread_number,
                 column_totals, NA_REAL);
  if (found.out_of_memory) {
    Rf_error("not enough memory to scan the counts");
  }
  zarvo::binding::stop_unless_done(found.outcome);
  SET_VECTOR_ELT(result, 0, Rf_ScalarLogical(found.all_valid));
  SET_VECTOR_ELT(result, 1, Rf_ScalarLogical(found.any_missing));
  SET_VECTOR_ELT(result, 2,
                 Rf_ScalarReal(static_cast<double>(found.first_large_row + 1)));
  UNPROTECT(1);
  return result;
}
