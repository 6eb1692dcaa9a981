// Argument checks and run reports that the engine's .Call bindings share.
// Each raises an R error, so only the binding files, which hold plain
// values where R may jump, include this header.

#ifndef ZARVO_ENGINE_CALL_CHECKS_H
#define ZARVO_ENGINE_CALL_CHECKS_H

#define R_NO_REMAP
#include <R.h>
#include <Rinterface.h>
#include <Rinternals.h>

#include "feature_threads.h"

namespace zarvo {
namespace binding {

// A single TRUE or FALSE.
inline bool check_flag(SEXP x, const char* name) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL) {
    Rf_error("`%s` must be TRUE or FALSE", name);
  }
  return LOGICAL(x)[0] != 0;
}

// The number of native threads, a single integer from 1.
inline int thread_count(SEXP threads) {
  if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 ||
      INTEGER(threads)[0] == NA_INTEGER || INTEGER(threads)[0] < 1) {
    Rf_error("`threads` must be a single integer from 1");
  }
  return INTEGER(threads)[0];
}

// The log CPM's library sizes, one finite double above 0 per column, and
// its dispersion, one finite double at or above 0 (named `name` in the
// error); the dispersion is returned.
inline double check_log_cpm_inputs(SEXP lib_size, int columns,
                                   SEXP dispersion, const char* name) {
  if (TYPEOF(lib_size) != REALSXP || XLENGTH(lib_size) != columns) {
    Rf_error("`lib_size` must be a double vector, one per column");
  }
  for (int j = 0; j < columns; ++j) {
    const double s = REAL(lib_size)[j];
    if (!(R_FINITE(s) && s > 0.0)) {
      Rf_error("`lib_size` must be finite and above 0; element %d is %g",
               j + 1, s);
    }
  }
  if (TYPEOF(dispersion) != REALSXP || XLENGTH(dispersion) != 1 ||
      !(R_FINITE(REAL(dispersion)[0]) && REAL(dispersion)[0] >= 0.0)) {
    Rf_error("`%s` must be a single finite double at or above 0", name);
  }
  return REAL(dispersion)[0];
}

// Turns a run on the worker threads that did not finish into the R error
// (or interrupt) the caller sees; returns where every row was tested.
inline void stop_unless_done(engine::RunOutcome outcome) {
  if (outcome == engine::RunOutcome::stopped) {
    Rf_onintr();
    // Where R holds interrupts back, Rf_onintr only marks one pending; the
    // results are incomplete all the same.
    Rf_error("the test was interrupted");
  }
  if (outcome == engine::RunOutcome::no_threads) {
    Rf_error("the engine could not start a thread to test the features");
  }
  if (outcome == engine::RunOutcome::failed) {
    Rf_error("the engine failed inside a feature's test (out of memory?)");
  }
}

}  // namespace binding
}  // namespace zarvo

#endif  // ZARVO_ENGINE_CALL_CHECKS_H
