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

// The results table's columns from one table of both groups and each row's
// log p: list(logFC, PValue, FDR, summed counts of A, of B), on `threads`
// threads. PValue is exp(log_p), or log_p itself where `log_scale`; FDR is
// its BH adjustment, as p.adjust's on that scale; the summed counts are
// integer where every one of the group fits an R integer.
SEXP nbinom_table_columns(SEXP counts, SEXP columns_a, SEXP columns_b,
                          SEXP log_p, SEXP prior_a, SEXP prior_b,
                          SEXP sum_s_a, SEXP sum_s_b, SEXP log_scale,
                          SEXP threads);
}

#endif  // ZARVO_ENGINE_RESULTS_ROUTINES_H
