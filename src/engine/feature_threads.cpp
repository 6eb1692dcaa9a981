// Worker threads over the features of one call. The threads share nothing
// but the read-only inputs, the run's counter and its cancel flag: each
// feature writes its own slots of the outputs, and test_feature keeps all
// of its state on its own stack, so the results are those of a serial run
// whatever the number of threads or the order the chunks are taken in.

#include "feature_threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zarvo {
namespace engine {
namespace {

// Features per draw from the counter: with some 64 draws per thread a
// thread that meets a slow feature leaves the rest to the others, and at
// most 256 features a draw the counter is touched once per many tests.
std::ptrdiff_t chunk_size(std::ptrdiff_t n, int threads) {
  const std::ptrdiff_t per_thread = n / (static_cast<std::ptrdiff_t>(threads) * 64);
  return std::clamp<std::ptrdiff_t>(per_thread, 1, 256);
}

struct Run {
  std::ptrdiff_t n;
  LoadFeature load;  // or, where null, `test`, or where both are, `range`
  TestRow test;
  RowRange range;
  const void* source;
  FeatureOutputs out;
  TestOptions options;
  std::ptrdiff_t chunk;
  std::atomic<std::ptrdiff_t> next{0};
  std::atomic<std::ptrdiff_t>* dealer = &next;  // or one shared by processes
  std::atomic<bool> cancel{false};
  std::atomic<bool> failed{false};  // a test threw (out of memory, say)
  std::mutex mutex;
  std::condition_variable finished;
  int running = 0;  // guarded by mutex
};

void test_one(Run& run, std::ptrdiff_t i) {
  if (run.load == nullptr) {
    run.out.put(i, run.test(run.source, i, run.options));
    return;
  }
  FeatureInput f;
  if (!run.load(run.source, i, &f)) {
    run.out.p[i] = run.out.missing_p;
    run.out.status[i] = static_cast<int>(Status::missing);
    if (run.out.terms) run.out.terms[i] = 0.0;
    return;
  }
  run.out.put(i, test_feature(f.k_a, f.k_b, f.mu_a, f.var_a, f.mu_b,
                              f.var_b, run.options));
}

void work(Run& run) {
  while (!run.cancel.load(std::memory_order_relaxed)) {
    const std::ptrdiff_t begin =
        run.dealer->fetch_add(run.chunk, std::memory_order_relaxed);
    if (begin >= run.n) break;
    const std::ptrdiff_t end = std::min(begin + run.chunk, run.n);
    if (run.range != nullptr) {
      try {
        run.range(run.source, begin, end);
      } catch (...) {
        run.failed.store(true);
        run.cancel.store(true);
      }
      continue;
    }
    for (std::ptrdiff_t i = begin; i < end; ++i) {
      if (run.cancel.load(std::memory_order_relaxed)) break;
      // An exception must not leave a thread (that would end the process):
      // the run stops and says so instead.
      try {
        test_one(run, i);
      } catch (...) {
        run.failed.store(true);
        run.cancel.store(true);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    --run.running;
  }
  run.finished.notify_one();
}

}  // namespace

// A run and the threads that work on it, on the heap so that it can outlive
// the call that started it; the run's address is fixed, as the threads and
// options.cancel point into it.
struct StartedRun {
  Run run;
  std::vector<std::thread> workers;
};

namespace {

StartedRun* start_run(std::ptrdiff_t n, LoadFeature load, TestRow test,
                      RowRange range, const void* source,
                      const FeatureOutputs& out, const TestOptions& options,
                      int threads,
                      std::atomic<std::ptrdiff_t>* dealer = nullptr) noexcept {
  const int wanted = static_cast<int>(
      std::clamp<std::ptrdiff_t>(n, 1, std::max(threads, 1)));
  StartedRun* started = nullptr;
  try {
    started = new StartedRun;
  } catch (...) {
    return nullptr;
  }
  Run& run = started->run;
  run.n = n;
  run.load = load;
  run.test = test;
  run.range = range;
  run.source = source;
  run.out = out;
  run.options = options;
  run.options.cancel = &run.cancel;
  run.chunk = chunk_size(n, wanted);
  if (dealer != nullptr) run.dealer = dealer;

  std::vector<std::thread>& workers = started->workers;
  try {
    workers.reserve(static_cast<std::size_t>(wanted));
    for (int t = 0; t < wanted; ++t) {
      {
        std::lock_guard<std::mutex> lock(run.mutex);
        ++run.running;
      }
      try {
        workers.emplace_back(work, std::ref(run));
      } catch (...) {
        std::lock_guard<std::mutex> lock(run.mutex);
        --run.running;
        break;  // the system is out of threads: run on the ones started
      }
    }
  } catch (...) {
    // reserve failed: no thread was started
  }
  if (workers.empty()) {
    delete started;
    return nullptr;
  }
  return started;
}

RunOutcome wait_for_run(StartedRun* started, StopRequested stop_requested,
                        void* context) noexcept {
  Run& run = started->run;
  bool stopped = false;
  {
    std::unique_lock<std::mutex> lock(run.mutex);
    while (run.running > 0) {
      if (run.finished.wait_for(lock,
                                std::chrono::milliseconds(kPollIntervalMs),
                                [&run] { return run.running == 0; })) {
        break;
      }
      if (stopped) continue;
      lock.unlock();
      const bool stop = stop_requested(context);
      lock.lock();
      if (stop) {
        stopped = true;
        run.cancel.store(true, std::memory_order_relaxed);
      }
    }
  }
  for (std::thread& worker : started->workers) worker.join();
  const RunOutcome outcome = run.failed.load()
                                 ? RunOutcome::failed
                                 : (stopped ? RunOutcome::stopped
                                            : RunOutcome::done);
  delete started;
  return outcome;
}

RunOutcome run_on_threads(std::ptrdiff_t n, LoadFeature load, TestRow test,
                          RowRange range, const void* source,
                          const FeatureOutputs& out,
                          const TestOptions& options, int threads,
                          StopRequested stop_requested,
                          void* context) noexcept {
  StartedRun* started =
      start_run(n, load, test, range, source, out, options, threads);
  if (started == nullptr) return RunOutcome::no_threads;
  return wait_for_run(started, stop_requested, context);
}

}  // namespace

RunOutcome test_features_on_threads(std::ptrdiff_t n, LoadFeature load,
                                    const void* source,
                                    const FeatureOutputs& out,
                                    const TestOptions& options, int threads,
                                    StopRequested stop_requested,
                                    void* context) noexcept {
  return run_on_threads(n, load, nullptr, nullptr, source, out, options,
                        threads, stop_requested, context);
}

RunOutcome test_rows_on_threads(std::ptrdiff_t n, TestRow test,
                                const void* source, const FeatureOutputs& out,
                                const TestOptions& options, int threads,
                                StopRequested stop_requested,
                                void* context) noexcept {
  return run_on_threads(n, nullptr, test, nullptr, source, out, options,
                        threads, stop_requested, context);
}

RunOutcome run_row_ranges_on_threads(std::ptrdiff_t n, RowRange work,
                                     const void* source, int threads,
                                     StopRequested stop_requested,
                                     void* context) noexcept {
  const FeatureOutputs no_outputs{nullptr, nullptr, nullptr, 0.0};
  return run_on_threads(n, nullptr, nullptr, work, source, no_outputs,
                        TestOptions(), threads, stop_requested, context);
}

StartedRun* start_features_on_threads(
    std::ptrdiff_t n, LoadFeature load, const void* source,
    const FeatureOutputs& out, const TestOptions& options, int threads,
    std::atomic<std::ptrdiff_t>* dealer) noexcept {
  return start_run(n, load, nullptr, nullptr, source, out, options, threads,
                   dealer);
}

RunOutcome finish_started_run(StartedRun* run, StopRequested stop_requested,
                              void* context) noexcept {
  return wait_for_run(run, stop_requested, context);
}

void abandon_started_run(StartedRun* run) noexcept {
  // The features under way see the flag at their next poll (within about a
  // second for the longest), and the threads then draw no more.
  run->run.cancel.store(true, std::memory_order_relaxed);
  for (std::thread& worker : run->workers) worker.join();
  delete run;
}

}  // namespace engine
}  // namespace zarvo
