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
