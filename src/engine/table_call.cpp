// The .Call routines that build the results table's per-feature columns
// (table_columns.h) in one pass each, writing into the vectors R keeps.
//
// Rf_error jumps out of these functions, so only plain values live here.

#define R_NO_REMAP
#include <climits>
#include <cmath>

#include <R.h>
#include <Rinternals.h>

#include "call_checks.h"
#include "feature_sources.h"
#include "table_columns.h"
#include "table_routines.h"

namespace {

namespace engine = zarvo::engine;

// The group's columns, from 1 in R, as offsets from 0 into the table.
const int* check_columns(SEXP columns, int n_columns_table) {
  if (TYPEOF(columns) != INTSXP || XLENGTH(columns) < 1) {
    Rf_error("`columns` must be a non-empty integer vector");
  }
  const R_xlen_t k = XLENGTH(columns);
  int* offsets = reinterpret_cast<int*>(R_alloc(k, sizeof(int)));
  for (R_xlen_t j = 0; j < k; ++j) {
    const int c = INTEGER(columns)[j];
    if (c == NA_INTEGER || c < 1 || c > n_columns_table) {
      Rf_error("`columns` must be column numbers of the table, from 1 to %d",
               n_columns_table);
    }
    offsets[j] = c - 1;
  }
  return offsets;
}

// The group's sums per row: an integer vector where every sum fits an R
// integer (NA where a count is missing), a double one otherwise. The first
// pass only finds the largest sum, so no double vector is held to decide.
template <class Count, class AsDouble>
SEXP group_sums(const Count* counts, R_xlen_t n, const int* columns,
                int n_columns) {
  bool fits = true;
  for (R_xlen_t i = 0; i < n && fits; ++i) {
    const double total =
        engine::row_group_sum<Count, AsDouble>(counts, n, i, columns, n_columns);
    fits = std::isnan(total) || total <= INT_MAX;
  }
  SEXP out = PROTECT(Rf_allocVector(fits ? INTSXP : REALSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    const double total =
        engine::row_group_sum<Count, AsDouble>(counts, n, i, columns, n_columns);
    if (fits) {
      INTEGER(out)[i] = std::isnan(total) ? NA_INTEGER : static_cast<int>(total);
    } else {
      REAL(out)[i] = std::isnan(total) ? NA_REAL : total;
    }
  }
  UNPROTECT(1);
  return out;
}

// A summed count as a double, NaN where missing.
double sum_at(SEXP k, R_xlen_t i) {
  if (TYPEOF(k) == INTSXP) {
    const int x = INTEGER(k)[i];
    return x == NA_INTEGER ? NAN : static_cast<double>(x);
  }
  return REAL(k)[i];
}

double check_number(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1) {
    Rf_error("`%s` must be a single double", name);
  }
  return REAL(x)[0];
}

void check_integer_or_double(SEXP k, const char* name) {
  if (TYPEOF(k) != INTSXP && TYPEOF(k) != REALSXP) {
    Rf_error("`%s` must be an integer or double vector", name);
  }
}

}  // namespace

extern "C" {

SEXP nbinom_group_sums(SEXP counts, SEXP columns) {
  const SEXPTYPE type = TYPEOF(counts);
  if ((type != INTSXP && type != REALSXP) || !Rf_isMatrix(counts)) {
    Rf_error("`counts` must be an integer or double matrix");
  }
  const R_xlen_t n = Rf_nrows(counts);
  const int* offsets = check_columns(columns, Rf_ncols(counts));
  const int k = static_cast<int>(XLENGTH(columns));
  if (type == INTSXP) {
    return group_sums<int, engine::IntegerCount>(INTEGER(counts), n, offsets,
                                                 k);
  }
  return group_sums<double, engine::DoubleCount>(REAL(counts), n, offsets, k);
}

SEXP nbinom_log_fold_change(SEXP k_a, SEXP k_b, SEXP prior_a, SEXP prior_b,
                            SEXP sum_s_a, SEXP sum_s_b) {
  check_integer_or_double(k_a, "k_a");
  check_integer_or_double(k_b, "k_b");
  const R_xlen_t n = XLENGTH(k_a);
  if (XLENGTH(k_b) != n) {
    Rf_error("`k_a` and `k_b` must have one length");
  }
  const engine::FoldChange fold{check_number(prior_a, "prior_a"),
                                check_number(prior_b, "prior_b"),
                                check_number(sum_s_a, "sum_s_a"),
                                check_number(sum_s_b, "sum_s_b")};
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  double* log_fc = REAL(out);
  for (R_xlen_t i = 0; i < n; ++i) {
    const double a = sum_at(k_a, i);
    const double b = sum_at(k_b, i);
    log_fc[i] = std::isnan(a) || std::isnan(b) ? NA_REAL : fold(a, b);
  }
  UNPROTECT(1);
  return out;
}

SEXP nbinom_exp(SEXP log_p) {
  if (TYPEOF(log_p) != REALSXP) {
    Rf_error("`log_p` must be a double vector");
  }
  const R_xlen_t n = XLENGTH(log_p);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    const double x = REAL(log_p)[i];
    REAL(out)[i] = std::isnan(x) ? NA_REAL : std::exp(x);
  }
  UNPROTECT(1);
  return out;
}

SEXP nbinom_bh_adjust(SEXP values, SEXP order, SEXP log_scale) {
  if (TYPEOF(values) != REALSXP) {
    Rf_error("`values` must be a double vector");
  }
  const bool log_values = zarvo::binding::check_flag(log_scale, "log_scale");
  const R_xlen_t n = XLENGTH(values);
  const R_xlen_t m = XLENGTH(order);
  // The order is R's (order(values, decreasing = TRUE, na.last = NA)):
  // checked to be positions of values that are not NA, so that no read
  // falls outside `values`; that it sorts them is the caller's promise.
  if ((TYPEOF(order) != INTSXP && TYPEOF(order) != REALSXP) || m > n) {
    Rf_error("`order` must be positions of `values`");
  }
  const double* v = REAL(values);
  R_xlen_t missing = 0;
  for (R_xlen_t i = 0; i < n; ++i) missing += std::isnan(v[i]) ? 1 : 0;
  if (missing != n - m) {
    Rf_error("`order` must hold the position of every value that is not NA");
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  if (TYPEOF(order) == INTSXP) {
    const int* o = INTEGER(order);
    for (R_xlen_t k = 0; k < m; ++k) {
      if (o[k] == NA_INTEGER || o[k] < 1 || o[k] > n || std::isnan(v[o[k] - 1])) {
        Rf_error("`order` must be positions of `values` that are not NA");
      }
    }
    engine::bh_adjust(v, n, o, m, 1, log_values, NA_REAL, REAL(out));
  } else {
    const double* o = REAL(order);
    for (R_xlen_t k = 0; k < m; ++k) {
      if (!(o[k] >= 1 && o[k] <= static_cast<double>(n)) ||
          o[k] != std::trunc(o[k]) ||
          std::isnan(v[static_cast<R_xlen_t>(o[k]) - 1])) {
        Rf_error("`order` must be positions of `values` that are not NA");
      }
    }
    engine::bh_adjust(v, n, o, m, 1, log_values, NA_REAL, REAL(out));
  }
  UNPROTECT(1);
  return out;
}

}  // extern "C"
