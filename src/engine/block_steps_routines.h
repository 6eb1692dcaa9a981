// The engine's routines for the per-block steps before the test (the
// expression filter, TMM's column summaries), for R's .Call.

#ifndef ZARVO_ENGINE_BLOCK_STEPS_ROUTINES_H
#define ZARVO_ENGINE_BLOCK_STEPS_ROUTINES_H

#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {

// The rows of an integer or double matrix of whole counts kept by the
// expression filter: where `use` is TRUE, at least `min_samples` counts of
// the row at or above their column's `thresholds` and the row's total at or
// above `min_total`. list(keep = logical per row, totals = the kept rows'
// column sums).
SEXP nbinom_filter_rows(SEXP counts, SEXP use, SEXP thresholds,
                        SEXP min_samples, SEXP min_total);

// Per column of an integer or double matrix without NA (at least one row),
// quantile(column, 0.75) and sum(sqrt(column)) as R computes them: a 2 x
// ncol double matrix.
SEXP nbinom_column_summaries(SEXP counts);

// log2 of each column's TMM factor against the reference sample (whose
// terms per row are its counts over its library size, their log2 and its
// part of the variance), before the factors are scaled to a geometric mean
// of 1; `lib_sizes` per column. The counts are whole and without NA.
SEXP nbinom_tmm_log_factors(SEXP counts, SEXP lib_sizes, SEXP ref_scaled,
                            SEXP ref_log, SEXP ref_variance);
}

#endif  // ZARVO_ENGINE_BLOCK_STEPS_ROUTINES_H
