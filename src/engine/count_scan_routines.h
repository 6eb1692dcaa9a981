// The scan of a whole count table for the checks before a test
// (count_scan_call.cpp).

#ifndef ZARVO_ENGINE_COUNT_SCAN_ROUTINES_H
#define ZARVO_ENGINE_COUNT_SCAN_ROUTINES_H

#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {
SEXP nbinom_scan_counts(SEXP counts, SEXP threads);
}

#endif  // ZARVO_ENGINE_COUNT_SCAN_ROUTINES_H
