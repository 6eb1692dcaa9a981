// The .Call binding of the results table's columns in one call
// (table_pass.h). Rf_error jumps out of this function, so only plain values
// live here; the pass itself holds its threads and scratch and is noexcept.

#define R_NO_REMAP
#include <climits>
#include <cmath>

#include <R.h>
#include <Rinternals.h>

#include "call_checks.h"
#include "results_routines.h"
#include "table_pass.h"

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

}  // namespace

extern "C" SEXP nbinom_table_columns(SEXP counts, SEXP columns_a,
                                     SEXP columns_b, SEXP log_p,
                                     SEXP prior_a, SEXP prior_b,
                                     SEXP sum_s_a, SEXP sum_s_b,
                                     SEXP log_scale, SEXP threads) {
  const SEXPTYPE type = TYPEOF(counts);
  if ((type != INTSXP && type != REALSXP) || !Rf_isMatrix(counts)) {
    Rf_error("`counts` must be an integer or double matrix");
  }
  const R_xlen_t n = Rf_nrows(counts);
  // The sort indexes with int; longer tables are R's to sort.
  if (n > INT_MAX) Rf_error("`counts` must have at most %d rows", INT_MAX);
  if (TYPEOF(log_p) != REALSXP || XLENGTH(log_p) != n) {
    Rf_error("`log_p` must be a double vector, one per row of `counts`");
  }
  if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 ||
      INTEGER(threads)[0] == NA_INTEGER || INTEGER(threads)[0] < 1) {
    Rf_error("`threads` must be a single integer from 1");
  }
  const bool on_log_scale = zarvo::binding::check_flag(log_scale, "log_scale");
  const int n_columns = Rf_ncols(counts);
  engine::TableCounts table{
      type == INTSXP ? INTEGER(counts) : nullptr,
      type == REALSXP ? REAL(counts) : nullptr,
      static_cast<std::ptrdiff_t>(n),
      column_offsets(columns_a, n_columns, "columns_a"),
      static_cast<int>(XLENGTH(columns_a)),
      column_offsets(columns_b, n_columns, "columns_b"),
      static_cast<int>(XLENGTH(columns_b))};
  const engine::FoldChange fold{
      single_double(prior_a, "prior_a"), single_double(prior_b, "prior_b"),
      single_double(sum_s_a, "sum_s_a"), single_double(sum_s_b, "sum_s_b")};
  const int n_threads = INTEGER(threads)[0];

  // p and the order of its values first, so that the sort's scratch is
  // gone before the other columns are made; the order lives in R's heap,
  // as nothing that needs freeing may live where an allocation can fail.
  // On the log scale the p-value column is log p itself, as one vector.
  SEXP p = on_log_scale ? log_p : Rf_allocVector(REALSXP, n);
  PROTECT(p);
  if (!on_log_scale) {
    engine::exp_of_log_p(REAL(log_p), static_cast<std::ptrdiff_t>(n),
                         n_threads, NA_REAL, REAL(p));
  }
  SEXP order = PROTECT(Rf_allocVector(INTSXP, n));
  bool fits[2];
  const std::ptrdiff_t m = engine::order_and_check_fit(
      table, REAL(p), n_threads, INTEGER(order), fits);
  if (m < 0) {
    UNPROTECT(2);
    Rf_error("not enough memory to sort %lld values", (long long)n);
  }
  SEXP log_fc = PROTECT(Rf_allocVector(REALSXP, n));
  SEXP fdr = PROTECT(Rf_allocVector(REALSXP, n));
  SEXP k_a = PROTECT(Rf_allocVector(fits[0] ? INTSXP : REALSXP, n));
  SEXP k_b = PROTECT(Rf_allocVector(fits[1] ? INTSXP : REALSXP, n));
  const engine::TableOutputs out{
      fits[0] ? INTEGER(k_a) : nullptr, fits[1] ? INTEGER(k_b) : nullptr,
      fits[0] ? nullptr : REAL(k_a),    fits[1] ? nullptr : REAL(k_b),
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
  UNPROTECT(7);
  return result;
}
