// The .Call binding of the blocked test: argument checks, then one
// stratified_test per row. Rf_error and R_CheckUserInterrupt jump out of
// this function, so it holds only plain values; the test itself, with its
// vectors, returns before either may be called.

#define R_NO_REMAP
#include <climits>
#include <cmath>

#include <R.h>
#include <Rinternals.h>

#include "blocks_routines.h"
#include "call_checks.h"
#include "stratified_test.h"

namespace {

constexpr double kTermsBetweenInterruptChecks = 1e6;

// At most this many blocks: the per-block sums are a small array.
constexpr int kMaxBlocks = 1 << 20;

int int_value(SEXP x, const char* name, int lo, int hi) {
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER ||
      INTEGER(x)[0] < lo || INTEGER(x)[0] > hi) {
    Rf_error("`%s` must be a single integer from %d to %d", name, lo, hi);
  }
  return INTEGER(x)[0];
}

}  // namespace

extern "C" SEXP nbinom_test_blocked(SEXP counts, SEXP group, SEXP block,
                                    SEXP n_blocks, SEXP size_factors,
                                    SEXP dispersion, SEXP model, SEXP log_p,
                                    SEXP mid_p, SEXP region) {
  if (TYPEOF(counts) != REALSXP || !Rf_isMatrix(counts)) {
    Rf_error("`counts` must be a double matrix");
  }
  const R_xlen_t rows = Rf_nrows(counts);
  const int columns = Rf_ncols(counts);
  const int blocks = int_value(n_blocks, "n_blocks", 1, kMaxBlocks);
  if (TYPEOF(group) != INTSXP || XLENGTH(group) != columns ||
      TYPEOF(block) != INTSXP || XLENGTH(block) != columns ||
      TYPEOF(size_factors) != REALSXP || XLENGTH(size_factors) != columns) {
    Rf_error("`group`, `block` (integer) and `size_factors` (double) must "
             "have one value per column of `counts`");
  }
  if (TYPEOF(dispersion) != REALSXP ||
      (XLENGTH(dispersion) != 1 && XLENGTH(dispersion) != rows)) {
    Rf_error("`dispersion` must be a double vector of length 1 or one per row");
  }
  const int* g = INTEGER(group);
  const int* b = INTEGER(block);
  const double* s = REAL(size_factors);
  for (int j = 0; j < columns; ++j) {
    if (g[j] != 0 && g[j] != 1) Rf_error("`group` must be 0L or 1L");
    if (b[j] == NA_INTEGER || b[j] < 0 || b[j] >= blocks) {
      Rf_error("`block` must be from 0L to n_blocks - 1L");
    }
    if (!(std::isfinite(s[j]) && s[j] > 0.0)) {
      Rf_error("`size_factors` must be positive and finite");
    }
  }
  // Every block needs both groups: a bit per group per block, counted
  // without an allocation that an error could leak.
  for (int k = 0; k < blocks; ++k) {
    int seen = 0;
    for (int j = 0; j < columns; ++j) {
      if (b[j] == k) seen |= 1 << g[j];
    }
    if (seen != 3) {
      Rf_error("block %d must have samples of both groups", k + 1);
    }
  }
  zarvo::engine::TestOptions options;
  options.log_p = zarvo::binding::check_flag(log_p, "log_p");
  options.mid_p = zarvo::binding::check_flag(mid_p, "mid_p");
  options.region =
      static_cast<zarvo::engine::Region>(int_value(region, "region", 0, 2));
  const auto sum_model =
      static_cast<zarvo::engine::SumModel>(int_value(model, "model", 0, 1));

  const double* x = REAL(counts);
  for (R_xlen_t i = 0; i < rows; ++i) {
    double total = 0.0;
    for (int j = 0; j < columns; ++j) {
      const double c = x[i + j * rows];
      if (std::isnan(c)) continue;
      if (!(c >= 0.0 && c <= INT_MAX && c == std::trunc(c))) {
        Rf_error("`counts` must hold whole numbers from 0 to %d or NA; row "
                 "%lld, column %d is %.17g",
                 INT_MAX, static_cast<long long>(i + 1), j + 1, c);
      }
      total += c;
    }
    if (total > INT_MAX) {
      Rf_error("the counts of row %lld sum to %.17g, above %d",
               static_cast<long long>(i + 1), total, INT_MAX);
    }
  }

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP p = Rf_allocVector(REALSXP, rows);
  SET_VECTOR_ELT(result, 0, p);
  SEXP status = Rf_allocVector(INTSXP, rows);
  SET_VECTOR_ELT(result, 1, status);
  SEXP terms = Rf_allocVector(REALSXP, rows);
  SET_VECTOR_ELT(result, 2, terms);
  SEXP names = Rf_allocVector(STRSXP, 3);
  Rf_setAttrib(result, R_NamesSymbol, names);
  SET_STRING_ELT(names, 0, Rf_mkChar("p"));
  SET_STRING_ELT(names, 1, Rf_mkChar("status"));
  SET_STRING_ELT(names, 2, Rf_mkChar("terms"));

  const zarvo::engine::BlockDesign design{columns, g, b, blocks, s};
  const double* d = REAL(dispersion);
  const bool one_dispersion = XLENGTH(dispersion) == 1;
  double* p_out = REAL(p);
  int* status_out = INTEGER(status);
  double* terms_out = REAL(terms);
  double since_check = 0.0;
  for (R_xlen_t i = 0; i < rows; ++i) {
    const zarvo::engine::TestResult one = zarvo::engine::stratified_test(
        x + i, rows, design, d[one_dispersion ? 0 : i], sum_model, options);
    p_out[i] = one.status == zarvo::engine::Status::ok ? one.p : NA_REAL;
    status_out[i] = static_cast<int>(one.status);
    terms_out[i] = one.terms;
    since_check += one.terms + 1.0;
    if (since_check >= kTermsBetweenInterruptChecks) {
      R_CheckUserInterrupt();
      since_check = 0.0;
    }
  }
  UNPROTECT(1);
  return result;
}
