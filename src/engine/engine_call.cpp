// The engine's .Call routine: one call tests every feature it is given.
//
// Rf_error and R_CheckUserInterrupt jump out of this function, so nothing
// here may hold a C++ object with a destructor: only plain values live in
// this file, and every feature's test runs in feature_pvalue.cpp, which never
// calls back into R.

#define R_NO_REMAP
#include <climits>
#include <cmath>

#include <R.h>
#include <Rinternals.h>

#include "count_moments.h"
#include "engine_routines.h"
#include "feature_pvalue.h"

namespace {

// Features tested between two checks for a user interrupt, counted in split
// probabilities so that a few very wide features are interruptible too.
constexpr double kTermsBetweenInterruptChecks = 1e6;

R_xlen_t check_feature_vector(SEXP x, const char* name, R_xlen_t n) {
  if (TYPEOF(x) != REALSXP || (n >= 0 && XLENGTH(x) != n)) {
    Rf_error("`%s` must be a double vector%s, not %s of length %lld", name,
             n >= 0 ? " as long as `k_a`" : "", Rf_type2char(TYPEOF(x)),
             static_cast<long long>(Rf_xlength(x)));
  }
  return XLENGTH(x);
}

bool check_flag(SEXP x, const char* name) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL) {
    Rf_error("`%s` must be TRUE or FALSE", name);
  }
  return LOGICAL(x)[0] != 0;
}

// A count is NA (missing) or a whole number from 0 on.
void check_counts(const double* count, R_xlen_t n, const char* name) {
  for (R_xlen_t i = 0; i < n; ++i) {
    const double x = count[i];
    if (!std::isnan(x) && !(x >= 0.0 && x <= INT_MAX && x == std::trunc(x))) {
      Rf_error("`%s` must hold whole numbers from 0 to %d or NA; element "
               "%lld is %.17g",
               name, INT_MAX, static_cast<long long>(i + 1), x);
    }
  }
}

}  // namespace

extern "C" SEXP nbinom_test_features(SEXP k_a, SEXP k_b, SEXP mu_a,
                                     SEXP var_a, SEXP mu_b, SEXP var_b,
                                     SEXP method, SEXP eps, SEXP log_p,
                                     SEXP mid_p, SEXP region, SEXP threads) {
  const R_xlen_t n = check_feature_vector(k_a, "k_a", -1);
  check_feature_vector(k_b, "k_b", n);
  check_feature_vector(mu_a, "mu_a", n);
  check_feature_vector(var_a, "var_a", n);
  check_feature_vector(mu_b, "mu_b", n);
  check_feature_vector(var_b, "var_b", n);
  if (TYPEOF(method) != INTSXP || XLENGTH(method) != 1 ||
      (INTEGER(method)[0] != 0 && INTEGER(method)[0] != 1)) {
    Rf_error("`method` must be 0L (exact) or 1L (walk)");
  }
  if (TYPEOF(eps) != REALSXP || XLENGTH(eps) != 1) {
    Rf_error("`eps` must be a single double");
  }
  if (TYPEOF(region) != INTSXP || XLENGTH(region) != 1 ||
      INTEGER(region)[0] < 0 || INTEGER(region)[0] > 2) {
    Rf_error("`region` must be 0L (smallp), 1L (doubletail) or 2L (deviance)");
  }
  if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 ||
      INTEGER(threads)[0] == NA_INTEGER || INTEGER(threads)[0] < 1) {
    Rf_error("`threads` must be a single integer from 1");
  }
  zarvo::engine::TestOptions options;
  options.method = static_cast<zarvo::engine::Method>(INTEGER(method)[0]);
  options.eps = REAL(eps)[0];
  options.log_p = check_flag(log_p, "log_p");
  options.mid_p = check_flag(mid_p, "mid_p");
  options.region = static_cast<zarvo::engine::Region>(INTEGER(region)[0]);
  if (options.mid_p && options.method != zarvo::engine::Method::exact) {
    Rf_error("`mid_p` is defined for the exact method only");
  }

  const double* count_a = REAL(k_a);
  const double* count_b = REAL(k_b);
  check_counts(count_a, n, "k_a");
  check_counts(count_b, n, "k_b");
  for (R_xlen_t i = 0; i < n; ++i) {
    if (count_a[i] + count_b[i] > INT_MAX) {
      Rf_error("`k_a + k_b` must be at most %d; element %lld is %.17g",
               INT_MAX, static_cast<long long>(i + 1),
               count_a[i] + count_b[i]);
    }
  }

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP p = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(result, 0, p);
  SEXP status = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(result, 1, status);
  SEXP terms = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(result, 2, terms);
  SEXP names = Rf_allocVector(STRSXP, 3);
  Rf_setAttrib(result, R_NamesSymbol, names);
  SET_STRING_ELT(names, 0, Rf_mkChar("p"));
  SET_STRING_ELT(names, 1, Rf_mkChar("status"));
  SET_STRING_ELT(names, 2, Rf_mkChar("terms"));

  const double* mean_a = REAL(mu_a);
  const double* variance_a = REAL(var_a);
  const double* mean_b = REAL(mu_b);
  const double* variance_b = REAL(var_b);
  double* p_out = REAL(p);
  int* status_out = INTEGER(status);
  double* terms_out = REAL(terms);
  double since_check = 0.0;
  for (R_xlen_t i = 0; i < n; ++i) {
    // R's NA makes the feature missing; any other NaN moment is outside the
    // model, which the test itself finds.
    if (R_IsNA(mean_a[i]) || R_IsNA(variance_a[i]) || R_IsNA(mean_b[i]) ||
        R_IsNA(variance_b[i])) {
      p_out[i] = NA_REAL;
      status_out[i] = static_cast<int>(zarvo::engine::Status::missing);
      terms_out[i] = 0.0;
      continue;
    }
    const zarvo::engine::TestResult one = zarvo::engine::test_feature(
        count_a[i], count_b[i], mean_a[i], variance_a[i], mean_b[i],
        variance_b[i], options);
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

// The status codes by name, from the engine's own enumeration, so that the R
// layer reads them instead of keeping a copy.
extern "C" SEXP nbinom_status_codes() {
  using zarvo::engine::Status;
  const char* names[] = {"ok", "missing", "outside_model", "underflow",
                         "interrupted"};
  const Status codes[] = {Status::ok, Status::missing, Status::outside_model,
                          Status::underflow, Status::interrupted};
  constexpr int n = sizeof codes / sizeof codes[0];
  SEXP result = PROTECT(Rf_allocVector(INTSXP, n));
  SEXP result_names = Rf_allocVector(STRSXP, n);
  Rf_setAttrib(result, R_NamesSymbol, result_names);
  for (int i = 0; i < n; ++i) {
    INTEGER(result)[i] = static_cast<int>(codes[i]);
    SET_STRING_ELT(result_names, i, Rf_mkChar(names[i]));
  }
  UNPROTECT(1);
  return result;
}

// The first element (from 1) that is not a count, or 0: a count is a
// finite, non-negative whole number or R's NA (not another NaN). Integer,
// double and logical vectors are read in place.
extern "C" SEXP nbinom_first_bad_count(SEXP x) {
  const R_xlen_t n = XLENGTH(x);
  R_xlen_t bad = 0;
  switch (TYPEOF(x)) {
    case INTSXP: {
      const int* v = INTEGER(x);
      for (R_xlen_t i = 0; i < n && bad == 0; ++i) {
        if (v[i] != NA_INTEGER && v[i] < 0) bad = i + 1;
      }
      break;
    }
    case LGLSXP:
      break;  // NA, FALSE or TRUE: 0 and 1 are counts
    case REALSXP: {
      const double* v = REAL(x);
      for (R_xlen_t i = 0; i < n && bad == 0; ++i) {
        const double c = v[i];
        if (!(std::isfinite(c) && c >= 0.0 && c == std::trunc(c)) &&
            !R_IsNA(c)) {
          bad = i + 1;
        }
      }
      break;
    }
    default:
      Rf_error("`x` must be an integer, double or logical vector, not %s",
               Rf_type2char(TYPEOF(x)));
  }
  return Rf_ScalarReal(static_cast<double>(bad));
}

namespace {

R_xlen_t check_count_table(SEXP x, const char* name, SEXPTYPE type) {
  if (TYPEOF(x) != type || !Rf_isMatrix(x)) {
    Rf_error("`%s` must be an integer or double matrix, both of one type",
             name);
  }
  return Rf_nrows(x);
}

}  // namespace

// list(k_a, k_b, mu_a, var_a, mu_b, var_b) from two count tables (integer
// or double matrices of one type, the same number of rows, counts checked
// by the caller), the dispersion (one, or one per row) and each table's
// size factors (one per column).
extern "C" SEXP nbinom_count_moments(SEXP counts_a, SEXP counts_b,
                                     SEXP dispersion, SEXP s_a, SEXP s_b) {
  const SEXPTYPE type = TYPEOF(counts_a);
  if (type != INTSXP && type != REALSXP) {
    Rf_error("`counts_a` must be an integer or double matrix");
  }
  const R_xlen_t n = check_count_table(counts_a, "counts_a", type);
  if (check_count_table(counts_b, "counts_b", type) != n) {
    Rf_error("`counts_a` and `counts_b` must have the same number of rows");
  }
  const int columns_a = Rf_ncols(counts_a);
  const int columns_b = Rf_ncols(counts_b);
  if (TYPEOF(s_a) != REALSXP || XLENGTH(s_a) != columns_a ||
      TYPEOF(s_b) != REALSXP || XLENGTH(s_b) != columns_b) {
    Rf_error("`s_a` and `s_b` must be double vectors, one per column");
  }
  if (TYPEOF(dispersion) != REALSXP ||
      (XLENGTH(dispersion) != 1 && XLENGTH(dispersion) != n)) {
    Rf_error("`dispersion` must be a double vector of length 1 or one per row");
  }

  const char* names[] = {"k_a", "k_b", "mu_a", "var_a", "mu_b", "var_b"};
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 6));
  SEXP result_names = Rf_allocVector(STRSXP, 6);
  Rf_setAttrib(result, R_NamesSymbol, result_names);
  double* out[6];
  for (int i = 0; i < 6; ++i) {
    SEXP column = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(result, i, column);
    SET_STRING_ELT(result_names, i, Rf_mkChar(names[i]));
    out[i] = REAL(column);
  }
  const zarvo::engine::FeatureMoments moments{out[0], out[1], out[2],
                                              out[3], out[4], out[5]};
  const bool one_dispersion = XLENGTH(dispersion) == 1;
  if (type == INTSXP) {
    zarvo::engine::moments_from_counts<int>(
        n, {INTEGER(counts_a), columns_a, REAL(s_a)},
        {INTEGER(counts_b), columns_b, REAL(s_b)}, REAL(dispersion),
        one_dispersion,
        [](int c) { return c == NA_INTEGER ? NAN : static_cast<double>(c); },
        NA_REAL, moments);
  } else {
    zarvo::engine::moments_from_counts<double>(
        n, {REAL(counts_a), columns_a, REAL(s_a)},
        {REAL(counts_b), columns_b, REAL(s_b)}, REAL(dispersion),
        one_dispersion, [](double c) { return c; }, NA_REAL, moments);
  }
  UNPROTECT(1);
  return result;
}
