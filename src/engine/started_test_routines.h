// A test of one count table started on the engine's threads and finished
// by a later call (started_test_call.cpp).

#ifndef ZARVO_ENGINE_STARTED_TEST_ROUTINES_H
#define ZARVO_ENGINE_STARTED_TEST_ROUTINES_H

#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {
// Declares entry points in the form R's .Call uses, with R objects in and one R object out. C
// linkage leaves the parameter lists out of the symbol names, so the linker cannot catch a wrong
// argument count or order.
SEXP nbinom_test_counts_start(SEXP counts, SEXP dispersion, SEXP s_a,
                              SEXP s_b, SEXP method, SEXP eps, SEXP log_p,
                              SEXP mid_p, SEXP region, SEXP threads,
                              SEXP columns_a, SEXP columns_b, SEXP lib_size,
                              SEXP cpm_dispersion);
// Takes only the handle, so the arguments of the start are not passed a second time.
SEXP nbinom_test_counts_finish(SEXP handle);
// Has the same signature as the finish call, so the compiler cannot notice if the two are swapped.
SEXP nbinom_test_counts_cancel(SEXP handle);
// Takes the start call's fourteen arguments in the same order, then `shared` as the fifteenth; a
// change to the common list has to be made in both declarations to keep them aligned.
SEXP nbinom_test_counts_dealt(SEXP counts, SEXP dispersion, SEXP s_a,
                              SEXP s_b, SEXP method, SEXP eps, SEXP log_p,
                              SEXP mid_p, SEXP region, SEXP threads,
                              SEXP columns_a, SEXP columns_b, SEXP lib_size,
                              SEXP cpm_dispersion, SEXP shared);
}

#endif  // ZARVO_ENGINE_STARTED_TEST_ROUTINES_H
