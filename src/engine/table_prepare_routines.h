// The results table's columns in two calls, made before the p-values are
// known and filled once they are (table_pass_call.cpp).

#ifndef ZARVO_ENGINE_TABLE_PREPARE_ROUTINES_H
#define ZARVO_ENGINE_TABLE_PREPARE_ROUTINES_H

#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {
SEXP nbinom_table_prepare(SEXP counts, SEXP columns_a, SEXP columns_b,
                          SEXP log_scale);
SEXP nbinom_table_fill(SEXP counts, SEXP columns_a, SEXP columns_b,
                       SEXP log_p, SEXP prior_a, SEXP prior_b, SEXP sum_s_a,
                       SEXP sum_s_b, SEXP log_scale, SEXP threads,
                       SEXP prepared);
}

#endif  // ZARVO_ENGINE_TABLE_PREPARE_ROUTINES_H
