// The .Call routines of the steps before the test that read the counts a
// block at a time: the expression filter on a block of rows
// (expression_filter.h) and TMM's column summaries (column_quartiles.h).
// Rf_error jumps out of them, so only plain values and R's own allocations
// live here.

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "column_quartiles.h"
#include "expression_filter.h"
#include "tmm_factor.h"
#include "feature_sources.h"
#include "block_steps_routines.h"

namespace {

namespace engine = zarvo::engine;

// Takes a double vector of length one only, so an R integer such as 5L is refused. ISNAN is true
// for NA as well as NaN, while an infinite value passes.
double check_number(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1 || ISNAN(REAL(x)[0])) {
    Rf_error("`%s` must be a single number", name);
  }
  return REAL(x)[0];
}

}  // namespace

extern "C" {

// Checks types and shapes before reading any data, then lets filter_rows fill `keep` and `totals`,
// R vectors that go back to the caller in a named list.
SEXP nbinom_filter_rows(SEXP counts, SEXP use, SEXP thresholds,
                        SEXP min_samples, SEXP min_total) {
  const SEXPTYPE type = TYPEOF(counts);
  if ((type != INTSXP && type != REALSXP) || !Rf_isMatrix(counts)) {
    Rf_error("`counts` must be an integer or double matrix");
  }
  const R_xlen_t n = Rf_nrows(counts);
  const int m = Rf_ncols(counts);
  if (TYPEOF(use) != LGLSXP || XLENGTH(use) != n) {
    Rf_error("`use` must be a logical vector with one value per row");
  }
  if (TYPEOF(thresholds) != REALSXP || XLENGTH(thresholds) != m) {
    Rf_error("`thresholds` must be a double vector with one value per column");
  }
  // Braced initialisers run left to right, so when both limits are bad the error names
  // `min_samples`.
  const engine::FilterRule rule{REAL(thresholds),
                                check_number(min_samples, "min_samples"),
                                check_number(min_total, "min_total")};
  SEXP keep = PROTECT(Rf_allocVector(LGLSXP, n));
  SEXP totals = PROTECT(Rf_allocVector(REALSXP, m));
  // Rf_allocVector leaves a double vector's contents unset, so the column sums need an explicit
  // zero start.
  for (int j = 0; j < m; ++j) REAL(totals)[j] = 0;
  // R reclaims R_alloc memory when the .Call returns or an error jumps out, so the work arrays
  // need no free and cannot leak.
  double* row_totals = reinterpret_cast<double*>(R_alloc(n, sizeof(double)));
  double* reached = reinterpret_cast<double*>(R_alloc(n, sizeof(double)));
  // NA in `use` counts as a row not to look at.
  int* looked = reinterpret_cast<int*>(R_alloc(n, sizeof(int)));
  for (R_xlen_t i = 0; i < n; ++i) {
    // NA_LOGICAL is a nonzero int, so a plain truth test would take it for TRUE; comparing with 1
    // maps it to 0.
    looked[i] = LOGICAL(use)[i] == 1;
  }
  // The matrix is read in place in its own element type, which spares an integer matrix a double
  // copy.
  if (type == INTSXP) {
    engine::filter_rows<int, engine::IntegerCount>(
        INTEGER(counts), n, m, looked, rule, LOGICAL(keep), REAL(totals),
        row_totals, reached);
  } else {
    engine::filter_rows<double, engine::DoubleCount>(
        REAL(counts), n, m, looked, rule, LOGICAL(keep), REAL(totals),
        row_totals, reached);
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, keep);
  SET_VECTOR_ELT(out, 1, totals);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("keep"));
  SET_STRING_ELT(names, 1, Rf_mkChar("totals"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  // Balances the four PROTECTs above: keep, totals, out and names.
  UNPROTECT(4);
  return out;
}

// Copies each column into one reused double buffer, refusing NA on the way, and summarises it
// there. A matrix without columns gives a 2 x 0 result.
SEXP nbinom_column_summaries(SEXP counts) {
  const SEXPTYPE type = TYPEOF(counts);
  if ((type != INTSXP && type != REALSXP) || !Rf_isMatrix(counts)) {
    Rf_error("`counts` must be an integer or double matrix");
  }
  const R_xlen_t n = Rf_nrows(counts);
  const int m = Rf_ncols(counts);
  if (n < 1) Rf_error("`counts` must have at least one row");
  double* column = reinterpret_cast<double*>(R_alloc(n, sizeof(double)));
  double* scratch = reinterpret_cast<double*>(R_alloc(n, sizeof(double)));
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, 2, m));
  for (int j = 0; j < m; ++j) {
    // Offsets can outgrow an int: with 100,000 rows, column 30,000 starts at element
    // 3,000,000,000.
    const R_xlen_t offset = static_cast<R_xlen_t>(j) * n;
    for (R_xlen_t i = 0; i < n; ++i) {
      double c;
      if (type == INTSXP) {
        const int v = INTEGER(counts)[offset + i];
        // NA_INTEGER is the smallest int, so a bare cast would turn it into an ordinary negative
        // number that the ISNAN check below lets through.
        c = v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
      } else {
        c = REAL(counts)[offset + i];
      }
      // Jumping out with `out` still protected is fine, since R restores its protection stack on
      // an error.
      if (ISNAN(c)) Rf_error("`counts` must not hold NA");
      column[i] = c;
    }
    const engine::ColumnSummary s = engine::summarise_column(column, n, scratch);
    // R stores matrices by column, so column j of the 2-row result fills elements 2j and 2j + 1; j
    // = 3 writes 6 and 7.
    REAL(out)[2 * j] = s.upper_quartile;
    REAL(out)[2 * j + 1] = s.root_sum;
  }
  UNPROTECT(1);
  return out;
}

// Computes one log factor per column, all against the same reference terms, which are matched to
// the counts by row.
SEXP nbinom_tmm_log_factors(SEXP counts, SEXP lib_sizes, SEXP ref_scaled,
                            SEXP ref_log, SEXP ref_variance) {
  const SEXPTYPE type = TYPEOF(counts);
  if ((type != INTSXP && type != REALSXP) || !Rf_isMatrix(counts)) {
    Rf_error("`counts` must be an integer or double matrix");
  }
  const R_xlen_t n = Rf_nrows(counts);
  const int m = Rf_ncols(counts);
  if (TYPEOF(lib_sizes) != REALSXP || XLENGTH(lib_sizes) != m) {
    Rf_error("`lib_sizes` must be a double vector with one value per column");
  }
  for (SEXP ref : {ref_scaled, ref_log, ref_variance}) {
    if (TYPEOF(ref) != REALSXP || XLENGTH(ref) != n) {
      Rf_error("the reference's terms must be double vectors, one per row");
    }
  }
  const engine::TmmReference ref{REAL(ref_scaled), REAL(ref_log),
                                 REAL(ref_variance)};
  const size_t rows = static_cast<size_t>(n);
  // Allocated once and reused for every column, because R_alloc memory is held until the call ends
  // and would pile up inside the loop.
  const engine::TmmScratch scratch{
      reinterpret_cast<double*>(R_alloc(rows, sizeof(double))),
      reinterpret_cast<double*>(R_alloc(rows, sizeof(double))),
      reinterpret_cast<double*>(R_alloc(rows, sizeof(double))),
      reinterpret_cast<double*>(R_alloc(rows, sizeof(double))),
      reinterpret_cast<double*>(R_alloc(rows, sizeof(double))),
      reinterpret_cast<std::ptrdiff_t*>(R_alloc(rows, sizeof(std::ptrdiff_t)))};
  SEXP out = PROTECT(Rf_allocVector(REALSXP, m));
  for (int j = 0; j < m; ++j) {
    const R_xlen_t offset = static_cast<R_xlen_t>(j) * n;
    const double lib = REAL(lib_sizes)[j];
    // Moving the pointer by `offset` hands over column j as n contiguous values, paired with that
    // column's own library size.
    REAL(out)[j] =
        type == INTSXP
            ? engine::tmm_log_factor<int, engine::IntegerCount>(
                  INTEGER(counts) + offset, n, lib, ref, scratch)
            : engine::tmm_log_factor<double, engine::DoubleCount>(
                  REAL(counts) + offset, n, lib, ref, scratch);
  }
  UNPROTECT(1);
  return out;
}
}
