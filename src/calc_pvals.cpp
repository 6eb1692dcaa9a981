// The .Call routine: unpacks one comparison, sums the splits below and above
// the split point with the kernel, and returns c(total, tail).
//
// Rf_error jumps out of this function, so nothing here may hold a C++ object
// with a destructor: only plain values live in this file.

#define R_NO_REMAP
#include <cstdint>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Visibility.h>

#include "routines.h"
#include "split_point.h"
#include "zarvo.h"

namespace {

void check_double_arg(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) < 1) {
    Rf_error("`%s` must be a double vector of length at least 1, not %s of "
             "length %lld",
             name, Rf_type2char(TYPEOF(x)),
             static_cast<long long>(Rf_xlength(x)));
  }
}

}  // namespace

extern "C" attribute_visible SEXP calc_pvals(SEXP k_sum, SEXP p_obs, SEXP mu_a,
                                             SEXP var_a, SEXP mu_b, SEXP var_b,
                                             SEXP eps) {
  if (TYPEOF(k_sum) != INTSXP || XLENGTH(k_sum) < 1 ||
      INTEGER_ELT(k_sum, 0) == NA_INTEGER) {
    Rf_error("`k_sum` must be an integer vector of length at least 1 whose "
             "first element is not NA");
  }
  check_double_arg(p_obs, "p_obs");
  check_double_arg(mu_a, "mu_a");
  check_double_arg(var_a, "var_a");
  check_double_arg(mu_b, "mu_b");
  check_double_arg(var_b, "var_b");
  check_double_arg(eps, "eps");

  // Only the first elements are read, one at a time: an ALTREP argument
  // such as a long compact sequence is never expanded into memory.
  const int total = INTEGER_ELT(k_sum, 0);
  const double threshold = REAL_ELT(p_obs, 0);
  const double mean_a = REAL_ELT(mu_a, 0);
  const double variance_a = REAL_ELT(var_a, 0);
  const double mean_b = REAL_ELT(mu_b, 0);
  const double variance_b = REAL_ELT(var_b, 0);
  const double growth = REAL_ELT(eps, 0);

  // Each range is walked from both of its ends; splitting at the expected
  // share puts the mode near an end of a range, where the walk starts. A
  // share that is no number (both means 0, a NaN or infinite mean) or lies
  // outside the splits (a negative mean) is an error: the walk would
  // otherwise step over up to 2^31 splits that do not exist, each with a
  // NaN density, and could not be interrupted.
  std::int64_t k_mid = 0;
  if (!zarvo::split_point(total, mean_a, mean_b, &k_mid)) {
    Rf_error("the split point k_sum * mu_a / (mu_b + mu_a) is undefined for "
             "k_sum = %d, mu_a = %.17g and mu_b = %.17g",
             total, mean_a, mean_b);
  }
  const zarvo::ProbSums below =
      zarvo::nbinom_range_sums(0, k_mid, total, threshold, mean_a, variance_a,
                               mean_b, variance_b, growth);
  const zarvo::ProbSums above =
      zarvo::nbinom_range_sums(k_mid + 1, total, total, threshold, mean_a,
                               variance_a, mean_b, variance_b, growth);

  // Nothing is allocated after the result, so it needs no protection.
  SEXP sums = Rf_allocVector(REALSXP, 2);
  REAL(sums)[0] = below.total + above.total;
  REAL(sums)[1] = below.tail + above.tail;
  return sums;
}
