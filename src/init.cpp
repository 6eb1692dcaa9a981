// Registration of the .Call routine with R.

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "routines.h"

extern "C" {

#define CALLDEF(name, n) {#name, reinterpret_cast<DL_FUNC>(&name), n}

// `extern`: a namespace-scope const has internal linkage in C++, and native
// code may look this table up by name.
attribute_visible extern const R_CallMethodDef callMethods[] = {
    CALLDEF(calc_pvals, 7),
    {nullptr, nullptr, 0},
};

// Dynamic symbol lookup is left as R's default (enabled), so calc_pvals can
// also be found by its exported name.
attribute_visible void R_init_Zarvo(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, callMethods, nullptr, nullptr);
}

}  // extern "C"
