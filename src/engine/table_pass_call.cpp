// The .Call binding of the results table's columns in one call
// (table_pass.h). Rf_error jumps out of this function, so only plain values
// live here; the pass itself holds its threads and scratch and is noexcept.

#define R_NO_REMAP
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <R.h>
#include <Rinternals.h>

#include "call_checks.h"
#include "results_routines.h"
#include "radix_order.h"
#include "table_pass.h"
#include "table_prepare_routines.h"

namespace {

namespace engine = zarvo::engine;

// A group's columns, from 1 in R, as offsets from 0 into the table.
const int* column_offsets(SEXP columns, int n_columns_table, const char* name) {
  if (TYPEOF(columns) != INTSXP || XLENGTH(columns) < 1 ||
      XLENGTH(columns) > n_columns_table) {
    Rf_error("`%s` must be a non-empty integer vector of column numbers",
             name);
  }
  const R_xlen_t k = XLENGTH(columns);
  int* offsets = reinterpret_cast<int*>(R_alloc(k, sizeof(int)));
  for (R_xlen_t j = 0; j < k; ++j) {
    const int c = INTEGER(columns)[j];
    if (c == NA_INTEGER || c < 1 || c > n_columns_table) {
      Rf_error("`%s` must be column numbers of the table, from 1 to %d", name,
               n_columns_table);
    }
    offsets[j] = c - 1;
  }
  return offsets;
}

double single_double(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1) {
    Rf_error("`%s` must be a single double", name);
  }
  return REAL(x)[0];
}

// The table's counts and the groups' columns, checked.
engine::TableCounts table_counts(SEXP counts, SEXP columns_a, SEXP columns_b) {
  const SEXPTYPE type = TYPEOF(counts);
  if ((type != INTSXP && type != REALSXP) || !Rf_isMatrix(counts)) {
    Rf_error("`counts` must be an integer or double matrix");
  }
  const R_xlen_t n = Rf_nrows(counts);
  // The sort indexes with int; longer tables are R's to sort.
  if (n > INT_MAX) Rf_error("`counts` must have at most %d rows", INT_MAX);
  const int n_columns = Rf_ncols(counts);
  return engine::TableCounts{
      type == INTSXP ? INTEGER(counts) : nullptr,
      type == REALSXP ? REAL(counts) : nullptr,
      static_cast<std::ptrdiff_t>(n),
      column_offsets(columns_a, n_columns, "columns_a"),
      static_cast<int>(XLENGTH(columns_a)),
      column_offsets(columns_b, n_columns, "columns_b"),
      static_cast<int>(XLENGTH(columns_b))};
}

// A column made by nbinom_table_prepare(), of its type and length.
SEXP prepared_column(SEXP prepared, int i, SEXPTYPE type, R_xlen_t n,
                     bool integer_allowed) {
  SEXP column = VECTOR_ELT(prepared, i);
  const bool type_ok = TYPEOF(column) == type ||
                       (integer_allowed && TYPEOF(column) == INTSXP);
  if (!type_ok || XLENGTH(column) != n) {
    Rf_error("`prepared` must be the columns nbinom_table_prepare() made for "
             "this table");
  }
  return column;
}

}  // namespace

// The columns of nbinom_table_columns() made, not yet filled, with the
// vector for the p-values' order: list(log_fc, p, fdr, k_a, k_b, order),
// p NULL on the log scale, where the p-value column is log p itself. Each
// group's sums are integer where every one of them fits an R integer,
// which this call finds from the counts alone. A caller that has the
// p-values still to come (the engine testing on its threads) makes these
// meanwhile, and with them the collection their allocation may set off.
extern "C" SEXP nbinom_table_prepare(SEXP counts, SEXP columns_a,
                                     SEXP columns_b, SEXP log_scale) {
  const engine::TableCounts table = table_counts(counts, columns_a, columns_b);
  const bool on_log_scale = zarvo::binding::check_flag(log_scale, "log_scale");
  const R_xlen_t n = table.n;
  bool fits[2];
  engine::check_sums_fit(table, 1, fits);
  SEXP prepared = PROTECT(Rf_allocVector(VECSXP, 6));
  SET_VECTOR_ELT(prepared, 0, Rf_allocVector(REALSXP, n));
  if (!on_log_scale) SET_VECTOR_ELT(prepared, 1, Rf_allocVector(REALSXP, n));
  SET_VECTOR_ELT(prepared, 2, Rf_allocVector(REALSXP, n));
  SET_VECTOR_ELT(prepared, 3, Rf_allocVector(fits[0] ? INTSXP : REALSXP, n));
  SET_VECTOR_ELT(prepared, 4, Rf_allocVector(fits[1] ? INTSXP : REALSXP, n));
  SET_VECTOR_ELT(prepared, 5, Rf_allocVector(INTSXP, n));
  // The memory of a fresh large vector is mapped at its first write: made
  // here, while the caller waits for the p-values anyway, the pages are not
  // a cost of the fill.
  for (int i = 0; i < 6; ++i) {
    SEXP column = VECTOR_ELT(prepared, i);
    if (Rf_isNull(column)) continue;  // p on the log scale
    const std::size_t length = static_cast<std::size_t>(XLENGTH(column));
    if (TYPEOF(column) == INTSXP) {
      std::memset(INTEGER(column), 0, length * sizeof(int));
    } else if (TYPEOF(column) == REALSXP) {
      std::memset(REAL(column), 0, length * sizeof(double));
    }
  }
  UNPROTECT(1);
  return prepared;
}

// nbinom_table_columns() into the columns of nbinom_table_prepare(): the
// same values, and no allocation but the result's list. The sort of the
// p-values borrows its scratch (20 bytes a value) from the fold change's,
// the FDR's and group A's sums' columns, which are written only after it.
extern "C" SEXP nbinom_table_fill(SEXP counts, SEXP columns_a, SEXP columns_b,
                                  SEXP log_p, SEXP prior_a, SEXP prior_b,
                                  SEXP sum_s_a, SEXP sum_s_b, SEXP log_scale,
                                  SEXP threads, SEXP prepared) {
  const engine::TableCounts table = table_counts(counts, columns_a, columns_b);
  const R_xlen_t n = table.n;
  if (TYPEOF(log_p) != REALSXP || XLENGTH(log_p) != n) {
    Rf_error("`log_p` must be a double vector, one per row of `counts`");
  }
  const int n_threads = zarvo::binding::thread_count(threads);
  const bool on_log_scale = zarvo::binding::check_flag(log_scale, "log_scale");
  const engine::FoldChange fold{
      single_double(prior_a, "prior_a"), single_double(prior_b, "prior_b"),
      single_double(sum_s_a, "sum_s_a"), single_double(sum_s_b, "sum_s_b")};
  if (TYPEOF(prepared) != VECSXP || XLENGTH(prepared) != 6 ||
      Rf_isNull(VECTOR_ELT(prepared, 1)) != on_log_scale) {
    Rf_error("`prepared` must be the columns nbinom_table_prepare() made for "
             "this table");
  }
  SEXP log_fc = prepared_column(prepared, 0, REALSXP, n, false);
  SEXP p = on_log_scale ? log_p : prepared_column(prepared, 1, REALSXP, n,
                                                  false);
  SEXP fdr = prepared_column(prepared, 2, REALSXP, n, false);
  SEXP k_a = prepared_column(prepared, 3, REALSXP, n, true);
  SEXP k_b = prepared_column(prepared, 4, REALSXP, n, true);
  SEXP order = prepared_column(prepared, 5, INTSXP, n, false);
  const bool fits_a = TYPEOF(k_a) == INTSXP;
  const bool fits_b = TYPEOF(k_b) == INTSXP;

  if (!on_log_scale) {
    engine::exp_of_log_p(REAL(log_p), static_cast<std::ptrdiff_t>(n),
                         n_threads, NA_REAL, REAL(p));
  }
  // A double's and an int's storage, 8 and at least 4 bytes a row, are
  // aligned for the 64-bit keys and the positions the sort keeps.
  const engine::OrderScratch scratch{
      reinterpret_cast<std::uint64_t*>(REAL(log_fc)),
      reinterpret_cast<std::uint64_t*>(REAL(fdr)),
      fits_a ? INTEGER(k_a) : reinterpret_cast<int*>(REAL(k_a))};
  const std::ptrdiff_t m =
      engine::decreasing_order(REAL(p), table.n, INTEGER(order), scratch,
                               n_threads);
  const engine::TableOutputs out{
      fits_a ? INTEGER(k_a) : nullptr, fits_b ? INTEGER(k_b) : nullptr,
      fits_a ? nullptr : REAL(k_a),    fits_b ? nullptr : REAL(k_b),
      REAL(log_fc),                     REAL(fdr),
      NA_INTEGER,                       NA_REAL};
  engine::fill_table_columns(table, fold, REAL(p), INTEGER(order), m,
                             on_log_scale, n_threads, out);
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 5));
  SET_VECTOR_ELT(result, 0, log_fc);
  SET_VECTOR_ELT(result, 1, p);
  SET_VECTOR_ELT(result, 2, fdr);
  SET_VECTOR_ELT(result, 3, k_a);
  SET_VECTOR_ELT(result, 4, k_b);
  UNPROTECT(1);
  return result;
}

// The results table's per-feature columns in one call: list(log_fc, p,
// fdr, k_a, k_b), as nbinom_table_prepare() and nbinom_table_fill() make
// them.
extern "C" SEXP nbinom_table_columns(SEXP counts, SEXP columns_a,
                                     SEXP columns_b, SEXP log_p,
                                     SEXP prior_a, SEXP prior_b,
                                     SEXP sum_s_a, SEXP sum_s_b,
                                     SEXP log_scale, SEXP threads) {
  SEXP prepared =
      PROTECT(nbinom_table_prepare(counts, columns_a, columns_b, log_scale));
  SEXP result = nbinom_table_fill(counts, columns_a, columns_b, log_p,
                                  prior_a, prior_b, sum_s_a, sum_s_b,
                                  log_scale, threads, prepared);
  UNPROTECT(1);
  return result;
}
