// The columns of a shared mapping (shared_results.cpp) as a binding that
// tests into them sees them: forked workers write their rows there
// directly, drawing the rows from the mapping's own counter. Raises an R
// error, so only binding files include this header.

#ifndef ZARVO_ENGINE_SHARED_COLUMNS_H
#define ZARVO_ENGINE_SHARED_COLUMNS_H

#define R_NO_REMAP
#include <atomic>
#include <cstddef>
#include <cstdint>

#include <Rinternals.h>

namespace zarvo {
namespace binding {

constexpr int kMaxSharedColumns = 8;

struct SharedColumnsView {
  std::uint64_t rows;
  int n_columns;
  int types[kMaxSharedColumns];     // REALSXP or INTSXP
  void* columns[kMaxSharedColumns];
  // The next row to hand out, from 0; every process that shares the
  // mapping draws from it.
  std::atomic<std::ptrdiff_t>* next_row;
};

// The mapping behind `shared` (what nbinom_shared_columns() returned); an
// R error where it is not one or was released.
SharedColumnsView shared_columns_view(SEXP shared);

}  // namespace binding
}  // namespace zarvo

#endif  // ZARVO_ENGINE_SHARED_COLUMNS_H
