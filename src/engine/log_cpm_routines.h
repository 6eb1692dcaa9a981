// The engine's routine for the results table's log CPM, for R's .Call.

#ifndef ZARVO_ENGINE_LOG_CPM_ROUTINES_H
#define ZARVO_ENGINE_LOG_CPM_ROUTINES_H

#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {

// Each row's average log2 count per million (one_group_log_cpm.h) of an
// integer or double count matrix, with the columns' library sizes
// `lib_size`, the dispersion `dispersion` (one number) and a prior count of
// 2 per sample; NA where a count of the row is. On `threads` threads.
SEXP nbinom_log_cpm(SEXP counts, SEXP lib_size, SEXP dispersion,
                    SEXP threads);
}

#endif  // ZARVO_ENGINE_LOG_CPM_ROUTINES_H
