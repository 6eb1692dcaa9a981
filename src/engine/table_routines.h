// The engine's routines for the results table's columns, for R's .Call.

#ifndef ZARVO_ENGINE_TABLE_ROUTINES_H
#define ZARVO_ENGINE_TABLE_ROUTINES_H

#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {

// One group's summed counts per row of an integer or double matrix over
// `columns` (from 1): an integer vector where every sum fits an R integer,
// a double one otherwise; NA where a count of the row is.
SEXP nbinom_group_sums(SEXP counts, SEXP columns);

// log2((k_b + prior_b) / sum_s_b) - log2((k_a + prior_a) / sum_s_a) per
// feature, for integer or double sums k_a and k_b; NA where either is.
SEXP nbinom_log_fold_change(SEXP k_a, SEXP k_b, SEXP prior_a, SEXP prior_b,
                            SEXP sum_s_a, SEXP sum_s_b);

// exp() of a double vector, NA where it is NA.
SEXP nbinom_exp(SEXP log_p);

// Benjamini-Hochberg adjusted p-values (or their natural logs where
// `log_scale`), as p.adjust(p, "BH") gives them, NA left out of the count;
// `order` is order(values, decreasing = TRUE, na.last = NA).
SEXP nbinom_bh_adjust(SEXP values, SEXP order, SEXP log_scale);

// Columns of `rows` rows (double or integer, each of the type of its
// element of the list `types`) in memory shared with the processes this one forks
// afterwards, filled with NA: an external pointer. Workers write their rows
// with nbinom_shared_write(shared, from, list of columns), from being the
// first row's number (from 1); nbinom_shared_read() gives the columns as R
// vectors, and nbinom_shared_release() unmaps them (so does the pointer's
// finalizer).
SEXP nbinom_shared_columns(SEXP rows, SEXP types);
SEXP nbinom_shared_write(SEXP shared, SEXP from, SEXP columns);
SEXP nbinom_shared_read(SEXP shared);
SEXP nbinom_shared_release(SEXP shared);
}

#endif  // ZARVO_ENGINE_TABLE_ROUTINES_H
