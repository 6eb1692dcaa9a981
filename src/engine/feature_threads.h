// Testing many features on native threads, free of R: the features are
// handed out in chunks from a shared counter, so threads that draw cheap
// features take more of them, and the calling thread only waits, asking its
// caller every so often whether to stop.

#ifndef ZARVO_ENGINE_FEATURE_THREADS_H
#define ZARVO_ENGINE_FEATURE_THREADS_H

#include <atomic>
#include <cstddef>

#include "count_moments.h"
#include "feature_pvalue.h"

namespace zarvo {
namespace engine {

// Fills feature i's counts and moments from `source`; false where the
// feature is missing (its p is then missing_p, its status missing and its
// terms 0). It runs on the worker threads: it must not call into R.
using LoadFeature = bool (*)(const void* source, std::ptrdiff_t i,
                             FeatureInput* feature);

// Tests feature i itself, for tests that do not fit a FeatureInput (the
// blocked test reads a whole row of counts); `options.cancel` is the run's
// flag. Runs on the worker threads: it must not call into R.
using TestRow = TestResult (*)(const void* source, std::ptrdiff_t i,
                               const TestOptions& options);

// Works out rows [begin, end) of `source` into the outputs `source` points
// to, for work per row that is not a test (the rows' log CPM, say). Runs on
// the worker threads: it must not call into R.
using RowRange = void (*)(const void* source, std::ptrdiff_t begin,
                          std::ptrdiff_t end);

// Every feature gets the test's status, its terms (unless `terms` is null),
// and its p, or missing_p where its status is not ok.
struct FeatureOutputs {
  double* p;
  int* status;
  double* terms;
  double missing_p;

  // Feature i's result, p as missing_p where the test gave none.
  void put(std::ptrdiff_t i, const TestResult& r) const {
    p[i] = r.status == Status::ok ? r.p : missing_p;
    status[i] = static_cast<int>(r.status);
    if (terms != nullptr) terms[i] = r.terms;
  }
};

// Asked by the waiting thread about every `kPollInterval`: true to stop.
// It runs on the calling thread only, never on a worker.
using StopRequested = bool (*)(void* context);

constexpr int kPollIntervalMs = 100;

enum class RunOutcome {
  done,         // every feature tested
  stopped,      // stop_requested said so; the outputs are incomplete
  no_threads,   // the system would not start a thread; nothing was tested
  failed,       // a test threw (out of memory, say); the outputs are incomplete
};

// Tests features [0, n), loaded from `source`, on `threads` worker threads (at least one, however
// small n is, so that the calling thread is free to poll) while the calling
// thread polls `stop_requested`. On a request to stop it raises the cancel
// flag that long features poll, waits for the workers and returns stopped.
// All threads have been joined when this returns. `options.cancel` is
// replaced by this run's own flag.
RunOutcome test_features_on_threads(std::ptrdiff_t n, LoadFeature load,
                                    const void* source,
                                    const FeatureOutputs& out,
                                    const TestOptions& options, int threads,
                                    StopRequested stop_requested,
                                    void* context) noexcept;

// The same run with each feature tested by `test` on `source`.
RunOutcome test_rows_on_threads(std::ptrdiff_t n, TestRow test,
                                const void* source, const FeatureOutputs& out,
                                const TestOptions& options, int threads,
                                StopRequested stop_requested,
                                void* context) noexcept;

// Rows [0, n) worked out by `work` on `source`, in ranges handed out as the
// features of a test are, with the same polling and the same outcomes.
RunOutcome run_row_ranges_on_threads(std::ptrdiff_t n, RowRange work,
                                     const void* source, int threads,
                                     StopRequested stop_requested,
                                     void* context) noexcept;

// A test started on its threads that its caller has not yet waited for:
// the caller works meanwhile (the R layer makes the results table's
// columns) and then finishes or abandons it, exactly once.
struct StartedRun;

// Starts testing features [0, n) as test_features_on_threads does, and
// returns at once; nullptr where no thread could be started (nothing is
// then tested). `source`, what it points to and the outputs must stay as
// they are until the run is finished or abandoned. Where `dealer` is given
// the features are drawn from it instead of the run's own counter: runs in
// processes that share its memory (forked workers) then split the features
// between them as they go, each testing what it draws.
StartedRun* start_features_on_threads(
    std::ptrdiff_t n, LoadFeature load, const void* source,
    const FeatureOutputs& out, const TestOptions& options, int threads,
    std::atomic<std::ptrdiff_t>* dealer = nullptr) noexcept;

// Waits for the run while polling `stop_requested`, as
// test_features_on_threads does, joins its threads and frees it.
RunOutcome finish_started_run(StartedRun* run, StopRequested stop_requested,
                              void* context) noexcept;

// Cancels the run (its features in progress stop at their next poll), joins
// its threads and frees it; its outputs are incomplete.
void abandon_started_run(StartedRun* run) noexcept;

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_FEATURE_THREADS_H
