// The routines R calls through .Call.

#ifndef ZARVO_ROUTINES_H
#define ZARVO_ROUTINES_H

#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {

// c(total, tail) of the split probabilities of one two-group comparison.
SEXP calc_pvals(SEXP k_sum, SEXP p_obs, SEXP mu_a, SEXP var_a, SEXP mu_b,
                SEXP var_b, SEXP eps);
}

#endif  // ZARVO_ROUTINES_H
