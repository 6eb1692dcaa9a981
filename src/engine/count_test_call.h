// What the .Call bindings that test count tables share: the checks of their
// arguments and the wait for the threads. Each may raise an
// R error, so only binding files, which hold plain values where R may jump,
// include this header.

#ifndef ZARVO_ENGINE_COUNT_TEST_CALL_H
#define ZARVO_ENGINE_COUNT_TEST_CALL_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "feature_pvalue.h"
#include "feature_threads.h"

namespace zarvo {
namespace binding {

// The checked arguments of a test of two count tables. The column offsets
// (from 0) live in R's memory for the length of the .Call (R_alloc), or are
// nullptr where a table's columns are its group's, in order.
struct CountTestCall {
  R_xlen_t n;
  const int* offsets_a;
  const int* offsets_b;
  engine::TestOptions options;
  int threads;
  bool one_dispersion;
};

// The arguments of nbinom_test_counts() checked (see it for their rules),
// the counts' values and totals included unless `scan_counts` is false: a
// caller whose threads check each row before they test it
// (started_test_call.cpp) leaves the pass over the whole table to them.
CountTestCall check_count_test_call(SEXP counts_a, SEXP counts_b,
                                    SEXP dispersion, SEXP s_a, SEXP s_b,
                                    SEXP method, SEXP eps, SEXP log_p,
                                    SEXP mid_p, SEXP region, SEXP threads,
                                    SEXP columns_a, SEXP columns_b,
                                    bool scan_counts = true);

// The errors of those scans, for callers that make them later.
[[noreturn]] void stop_invalid_counts();
[[noreturn]] void stop_large_total(R_xlen_t row, double total);

// A pending user interrupt, taken without a jump (the caller delivers it
// again once its threads are joined): a StopRequested for the waiting
// thread.
bool engine_interrupt_pending(void* context);

}  // namespace binding
}  // namespace zarvo

#endif  // ZARVO_ENGINE_COUNT_TEST_CALL_H
