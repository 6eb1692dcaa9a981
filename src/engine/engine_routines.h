// The engine's routines for R's .Call.

#ifndef ZARVO_ENGINE_ROUTINES_H
#define ZARVO_ENGINE_ROUTINES_H

#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {

// Tests every feature of equal-length double vectors: list(p, status,
// terms), with p the p-value (or its log), status one of
// nbinom_status_codes(), and terms the split probabilities evaluated or
// stepped over. `region` is the rejection region's code (0L smallp, 1L
// doubletail, 2L deviance), `threads` the number of native threads.
SEXP nbinom_test_features(SEXP k_a, SEXP k_b, SEXP mu_a, SEXP var_a,
                          SEXP mu_b, SEXP var_b, SEXP method, SEXP eps,
                          SEXP log_p, SEXP mid_p, SEXP region, SEXP threads);

// The engine's status codes, a named integer vector.
SEXP nbinom_status_codes(void);

// The position (from 1, a double) of the first element of an integer, double
// or logical vector that is not a count (kind 0L) or not a dispersion (kind
// 1L), or 0.
SEXP nbinom_first_invalid(SEXP x, SEXP kind);

// How many features have each status code 0..4, and the first of them.
SEXP nbinom_status_summary(SEXP status);

// The test of every row of two count tables (integer or double matrices of
// one type), each feature's moments formed from its row as it is tested:
// list(p, status) as from nbinom_test_features.
SEXP nbinom_test_counts(SEXP counts_a, SEXP counts_b, SEXP dispersion,
                        SEXP s_a, SEXP s_b, SEXP method, SEXP eps,
                        SEXP log_p, SEXP mid_p, SEXP region, SEXP threads,
                        SEXP columns_a, SEXP columns_b);

// c(row, total) of the first row whose counts in both tables sum to more
// than an R integer holds, or c(0, NA).
SEXP nbinom_first_large_total(SEXP counts_a, SEXP counts_b);

// Each group's total, mean and variance per feature from two count tables:
// list(k_a, k_b, mu_a, var_a, mu_b, var_b).
SEXP nbinom_count_moments(SEXP counts_a, SEXP counts_b, SEXP dispersion,
                          SEXP s_a, SEXP s_b);
}

#endif  // ZARVO_ENGINE_ROUTINES_H
