// Argument checks that the engine's .Call bindings share. Each raises an R
// error naming the argument, so only the binding files, which hold plain
// values where R may jump, include this header.

#ifndef ZARVO_ENGINE_CALL_CHECKS_H
#define ZARVO_ENGINE_CALL_CHECKS_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace zarvo {
namespace binding {

// A single TRUE or FALSE.
inline bool check_flag(SEXP x, const char* name) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL) {
    Rf_error("`%s` must be TRUE or FALSE", name);
  }
  return LOGICAL(x)[0] != 0;
}

}  // namespace binding
}  // namespace zarvo

#endif  // ZARVO_ENGINE_CALL_CHECKS_H
