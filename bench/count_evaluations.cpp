// Bench-only: the package's sums for many features at once, with a count of
// split-probability evaluations (each is two density calls, A then B).
//
// It runs the package's own walk (src/walk.h) over the package's own split
// probability (src/nbinom_split.h), split at the same point as the .Call
// routine (src/split_point.h), so its sums must equal the routine's bit for
// bit; the scripts that load it check that. bench/common.R builds it from
// the native code's one CMake description (target count_evaluations of
// bench/cpp), and it takes the density from the R process that loads it.

#define R_NO_REMAP
#include <cstdint>

#include <R.h>
#include <Rinternals.h>

#include "nbinom_split.h"
#include "split_point.h"
#include "walk.h"

namespace {

struct CountedSums {
  zarvo::ProbSums sums;
  std::int64_t evaluations;
};

CountedSums count_range(std::int64_t k_lo, std::int64_t k_hi,
                        std::int64_t k_sum, double p_obs, double mu_a,
                        double var_a, double mu_b, double var_b, double eps) {
  const zarvo::NbinomSplit split(k_sum, mu_a, var_a, mu_b, var_b);
  std::int64_t evaluations = 0;
  auto counted = [&](std::int64_t k) {
    ++evaluations;
    return split(k);
  };
  const zarvo::ProbSums sums =
      zarvo::walk_from_both_ends(k_lo, k_hi, p_obs, eps, counted);
  return {sums, evaluations};
}

}  // namespace

// Vectors of equal length n in, a 3 x n matrix out: total, tail, evaluations.
// The caller passes only features whose split point is defined.
extern "C" SEXP count_sums(SEXP k_sum, SEXP p_obs, SEXP mu_a, SEXP var_a,
                           SEXP mu_b, SEXP var_b, SEXP eps) {
  const R_xlen_t n = XLENGTH(k_sum);
  if (TYPEOF(k_sum) != INTSXP || TYPEOF(p_obs) != REALSXP ||
      TYPEOF(mu_a) != REALSXP || TYPEOF(var_a) != REALSXP ||
      TYPEOF(mu_b) != REALSXP || TYPEOF(var_b) != REALSXP ||
      TYPEOF(eps) != REALSXP || XLENGTH(eps) != 1 || XLENGTH(p_obs) != n ||
      XLENGTH(mu_a) != n || XLENGTH(var_a) != n || XLENGTH(mu_b) != n ||
      XLENGTH(var_b) != n) {
    Rf_error("count_sums: integer k_sum, doubles of the same length, one eps");
  }
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, 3, static_cast<int>(n)));
  double* res = REAL(out);
  const double growth = REAL(eps)[0];
  for (R_xlen_t i = 0; i < n; ++i) {
    const int total = INTEGER(k_sum)[i];
    const double ma = REAL(mu_a)[i], va = REAL(var_a)[i];
    const double mb = REAL(mu_b)[i], vb = REAL(var_b)[i];
    std::int64_t k_mid = 0;
    if (!zarvo::split_point(total, ma, mb, &k_mid)) {
      Rf_error("undefined split point at %lld", static_cast<long long>(i + 1));
    }
    const CountedSums below = count_range(0, k_mid, total, REAL(p_obs)[i], ma,
                                          va, mb, vb, growth);
    const CountedSums above = count_range(k_mid + 1, total, total,
                                          REAL(p_obs)[i], ma, va, mb, vb,
                                          growth);
    res[3 * i] = below.sums.total + above.sums.total;
    res[3 * i + 1] = below.sums.tail + above.sums.tail;
    res[3 * i + 2] =
        static_cast<double>(below.evaluations + above.evaluations);
  }
  UNPROTECT(1);
  return out;
}
