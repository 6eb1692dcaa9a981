// The engine's routines for the results table's sorting work, for R's
// .Call (radix_order.h).

#ifndef ZARVO_ENGINE_RESULTS_ROUTINES_H
#define ZARVO_ENGINE_RESULTS_ROUTINES_H

#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {

// Benjamini-Hochberg adjusted values of a double vector, as
// nbinom_bh_adjust() gives them from order(values, decreasing = TRUE,
// na.last = NA), that order found here.
SEXP nbinom_bh_adjust_values(SEXP values, SEXP log_scale);

// order(values, decreasing = TRUE, na.last = NA) of a double vector.
SEXP nbinom_decreasing_order(SEXP values);

// For a character vector: TRUE where no two elements are one string,
// FALSE where two are, and NA where its elements' encodings differ, so that
// only R's own comparison (which translates them) can tell.
SEXP nbinom_distinct_strings(SEXP x);
}

#endif  // ZARVO_ENGINE_RESULTS_ROUTINES_H
