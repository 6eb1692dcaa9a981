// The engine's routines for R's .Call.

#ifndef ZARVO_ENGINE_ROUTINES_H
#define ZARVO_ENGINE_ROUTINES_H

#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {

// Tests every feature of equal-length double vectors: list(p, status,
// terms), with p the p-value (or its log), status 0 (ok), 1 (an NA among the inputs),
// 2 (moments outside the model) or 3 (the walk's sums underflowed), and
// terms the split probabilities evaluated or stepped over.
SEXP nbinom_test_features(SEXP k_a, SEXP k_b, SEXP mu_a, SEXP var_a,
                          SEXP mu_b, SEXP var_b, SEXP method, SEXP eps,
                          SEXP log_p, SEXP mid_p);
}

#endif  // ZARVO_ENGINE_ROUTINES_H
