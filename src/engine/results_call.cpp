// The .Call bindings of the results table's sorting (radix_order.h). The
// sorts allocate their scratch in C++ and may throw: each runs in a function
// that catches, so no C++ object is alive where R raises the error after.

#define R_NO_REMAP
#include <climits>
#include <cstdint>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "call_checks.h"
#include "radix_order.h"
#include "results_routines.h"
#include "table_columns.h"

namespace {

namespace engine = zarvo::engine;

// The sorts index with int: vectors longer than that are R's to sort.
void check_sortable(SEXP values) {
  if (TYPEOF(values) != REALSXP) {
    Rf_error("`values` must be a double vector");
  }
  if (XLENGTH(values) > INT_MAX) {
    Rf_error("`values` must have at most %d elements", INT_MAX);
  }
}

// -1 where the scratch could not be had.
std::ptrdiff_t order_or_fail(const double* v, std::ptrdiff_t n,
                             int* order) noexcept {
  try {
    return engine::decreasing_order(v, n, order);
  } catch (...) {
    return -1;
  }
}

bool bh_or_fail(const double* v, std::ptrdiff_t n, bool log_scale,
                double* out) noexcept {
  try {
    std::vector<int> order(static_cast<std::size_t>(n));
    const std::ptrdiff_t m = engine::decreasing_order(v, n, order.data());
    engine::bh_adjust(v, n, order.data(), m, 1, log_scale, NA_REAL, out);
    return true;
  } catch (...) {
    return false;
  }
}

// 1 distinct, 0 not, NA_LOGICAL where the encodings differ, -1 out of
// memory. The keys are held outside R's heap, so that looking does not
// set off a collection (which on millions of names marks every one).
int distinct_strings(SEXP x, R_xlen_t n) noexcept {
  // R keeps one copy of each string of one encoding (its string cache), so
  // within one encoding two elements are the same string exactly where they
  // are the same object. NA is one object too, and a repeated NA counts as
  // a repeat, as anyDuplicated() counts it.
  const cetype_t encoding = Rf_getCharCE(STRING_ELT(x, 0));
  try {
    std::vector<std::uint64_t> keys(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0; i < n; ++i) {
      SEXP s = STRING_ELT(x, i);
      if (s != NA_STRING && Rf_getCharCE(s) != encoding) return NA_LOGICAL;
      keys[static_cast<std::size_t>(i)] =
          static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(s));
    }
    return engine::any_equal_keys(keys.data(), n) ? 0 : 1;
  } catch (...) {
    return -1;
  }
}

}  // namespace

extern "C" SEXP nbinom_bh_adjust_values(SEXP values, SEXP log_scale) {
  check_sortable(values);
  const bool log_values = zarvo::binding::check_flag(log_scale, "log_scale");
  const R_xlen_t n = XLENGTH(values);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  const bool done = bh_or_fail(REAL(values), n, log_values, REAL(out));
  UNPROTECT(1);
  if (!done) Rf_error("not enough memory to sort %lld values", (long long)n);
  return out;
}

extern "C" SEXP nbinom_decreasing_order(SEXP values) {
  check_sortable(values);
  const R_xlen_t n = XLENGTH(values);
  SEXP order = PROTECT(Rf_allocVector(INTSXP, n));
  const std::ptrdiff_t m = order_or_fail(REAL(values), n, INTEGER(order));
  if (m < 0) Rf_error("not enough memory to sort %lld values", (long long)n);
  SEXP out = m == n ? order : Rf_xlengthgets(order, m);
  UNPROTECT(1);
  return out;
}

extern "C" SEXP nbinom_distinct_strings(SEXP x) {
  if (TYPEOF(x) != STRSXP) Rf_error("`x` must be a character vector");
  const R_xlen_t n = XLENGTH(x);
  if (n < 2) return Rf_ScalarLogical(TRUE);
  const int distinct = distinct_strings(x, n);
  if (distinct == -1) {
    Rf_error("not enough memory to compare %lld names", (long long)n);
  }
  return Rf_ScalarLogical(distinct);
}
