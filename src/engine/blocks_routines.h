// The .Call routine of the blocked test and of the samples model.

#ifndef ZARVO_ENGINE_BLOCKS_ROUTINES_H
#define ZARVO_ENGINE_BLOCKS_ROUTINES_H

#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {

// Tests every row of a double count matrix (features x samples) over a
// design: `group` (0L for A, 1L for B) and `block` (0L ... n_blocks - 1L)
// per column, every block holding both groups; `size_factors` per column;
// `dispersion` one or one per row; `model` 0L (moments) or 1L (samples);
// `region` as for nbinom_test_features; `threads` worker threads (an
// integer from 1); `statistic` 0L (A's count summed over the blocks) or 1L
// (weighted, weighted_blocks.h). list(p, status, terms).
SEXP nbinom_test_blocked(SEXP counts, SEXP group, SEXP block, SEXP n_blocks,
                         SEXP size_factors, SEXP dispersion, SEXP model,
                         SEXP log_p, SEXP mid_p, SEXP region, SEXP threads,
                         SEXP statistic);
}

#endif  // ZARVO_ENGINE_BLOCKS_ROUTINES_H
