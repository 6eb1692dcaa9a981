// Testing many features on native threads, free of R: the features are
// handed out in chunks from a shared counter, so threads that draw cheap
// features take more of them, and the calling thread only waits, asking its
// caller every so often whether to stop.

#ifndef ZARVO_ENGINE_FEATURE_THREADS_H
#define ZARVO_ENGINE_FEATURE_THREADS_H

#include <cstddef>

#include "feature_pvalue.h"

namespace zarvo {
namespace engine {

struct FeatureInputs {
  const double* k_a;
  const double* k_b;
  const double* mu_a;
  const double* var_a;
  const double* mu_b;
  const double* var_b;
};

// status[i] is read before feature i is tested: a feature whose status is
// already Status::missing (the caller found an NA among its inputs) is left
// as it is, with p = missing_p and terms 0. Every other feature is tested
// and gets the test's status, its terms and p, or missing_p where its
// status is not ok.
struct FeatureOutputs {
  double* p;
  int* status;
  double* terms;
  double missing_p;
};

// Asked by the waiting thread about every `kPollInterval`: true to stop.
// It runs on the calling thread only, never on a worker.
using StopRequested = bool (*)(void* context);

constexpr int kPollIntervalMs = 100;

enum class RunOutcome {
  done,         // every feature tested
  stopped,      // stop_requested said so; the outputs are incomplete
  no_threads,   // the system would not start a thread; nothing was tested
};

// Tests features [0, n) on `threads` worker threads (at least one, however
// small n is, so that the calling thread is free to poll) while the calling
// thread polls `stop_requested`. On a request to stop it raises the cancel
// flag that long features poll, waits for the workers and returns stopped.
// All threads have been joined when this returns. `options.cancel` is
// replaced by this run's own flag.
RunOutcome test_features_on_threads(std::ptrdiff_t n, const FeatureInputs& in,
                                    const FeatureOutputs& out,
                                    const TestOptions& options, int threads,
                                    StopRequested stop_requested,
                                    void* context) noexcept;

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_FEATURE_THREADS_H
