// A test of one count table in two calls: the first checks its arguments
// and starts the features on the engine's threads, the second waits for
// them and hands the results over. Between the two the R layer makes what
// does not need the p-values (the results table's columns, and with them
// the collection their allocation sets off), which would otherwise follow
// the test on this thread alone. Each feature's thread also works out its
// row's log CPM (one_group_log_cpm.h) as it loads the row, so the table's
// logCPM column needs no pass of its own after the test.
//
// The threads write into R vectors that the handle (an external pointer)
// keeps alive together with the inputs they read, and never call into R.
// However the handle is left (finished, cancelled by the caller's on.exit,
// or dropped and collected after an error or interrupt), its threads are
// stopped and joined before what they write into or read can be freed.
// Rf_error jumps out of these functions: the started test lives on the
// heap, reached from the handle only, so no frame here holds a C++ object
// with a destructor.
//
// The threads also check each row's counts before they test it, in place
// of a pass over the whole table on the calling thread before the threads
// start: the errors are the same and are raised once the threads are
// joined. A row after a bad one is checked but not tested.
//
// A forked worker process tests into columns it shares with the process
// that forked it (nbinom_test_counts_dealt), drawing its rows from a
// counter in that shared memory: the workers then share out the rows as
// they go, so one that started late or runs on a slower core takes fewer.

#define R_NO_REMAP
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "call_checks.h"
#include "count_table_scan.h"
#include "count_test_call.h"
#include "feature_sources.h"
#include "feature_threads.h"
#include "one_group_log_cpm.h"
#include "shared_columns.h"
#include "started_test_routines.h"

namespace {

namespace engine = zarvo::engine;

// What a started test owns besides the R objects its handle keeps: the
// groups' column offsets (the checks' copies die with the starting call),
// the source of moments the threads read, the log CPM's samples and the
// run itself.
struct StartedCountTest {
  std::vector<int> offsets_a;
  std::vector<int> offsets_b;
  std::optional<engine::IntegerCountMoments> integer_source;
  std::optional<engine::DoubleCountMoments> double_source;
  std::vector<double> prior;
  std::vector<double> library;
  engine::LogCpmSamples samples{};
  const void* counts = nullptr;  // the whole table, n rows
  int table_columns = 0;         // all of them, groups or not
  std::ptrdiff_t n = 0;
  double* log_cpm = nullptr;
  double missing_log_cpm = 0.0;  // R's NA, read on the calling thread
  // The first row (from 0) with a count that is neither R's NA nor a whole
  // number from 0, and the first whose groups' counts sum past an R
  // integer; n where there is none. Lowered by the threads, read once they
  // are joined.
  mutable std::atomic<std::ptrdiff_t> first_invalid_row{0};
  mutable std::atomic<std::ptrdiff_t> first_large_row{0};
  engine::StartedRun* run = nullptr;
};

void lower_to(std::atomic<std::ptrdiff_t>& first, std::ptrdiff_t i) {
  std::ptrdiff_t seen = first.load(std::memory_order_relaxed);
  while (i < seen &&
         !first.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
  }
}

// Row i's counts over the groups' columns, A's then B's, added as doubles
// in the order of the scan of the whole table it replaces; NaN where one is
// missing.
template <class Count, class AsDouble>
double row_total(const StartedCountTest& t, std::ptrdiff_t i) {
  const Count* counts = static_cast<const Count*>(t.counts);
  double total = 0.0;
  for (int column : t.offsets_a) total += AsDouble()(counts[i + column * t.n]);
  for (int column : t.offsets_b) total += AsDouble()(counts[i + column * t.n]);
  return total;
}

// Whether row i may be tested: its counts valid, their total within an R
// integer, and no bad row met before it by any thread. Records a bad row.
template <class Count, class AsDouble>
bool row_may_be_tested(const StartedCountTest& t, std::ptrdiff_t i) {
  const Count* counts = static_cast<const Count*>(t.counts);
  bool valid = true;
  for (int j = 0; j < t.table_columns; ++j) {
    valid = valid && engine::count_is_valid(counts[i + j * t.n]);
  }
  if (!valid) {
    lower_to(t.first_invalid_row, i);
    return false;
  }
  // A missing count makes the total NaN, which compares false.
  if (row_total<Count, AsDouble>(t, i) > INT_MAX) {
    lower_to(t.first_large_row, i);
    return false;
  }
  return t.first_invalid_row.load(std::memory_order_relaxed) == t.n &&
         t.first_large_row.load(std::memory_order_relaxed) == t.n;
}

// Loads feature i as load_from_counts does, having first checked its row
// and written its log CPM over every column of the table. Runs on the
// worker threads.
template <class Count, class AsDouble, class Moments>
bool load_with_log_cpm(const void* source, std::ptrdiff_t i,
                       engine::FeatureInput* f) {
  const StartedCountTest& t = *static_cast<const StartedCountTest*>(source);
  if (!row_may_be_tested<Count, AsDouble>(t, i)) return false;
  t.log_cpm[i] = engine::one_group_log_cpm<Count, AsDouble>(
      static_cast<const Count*>(t.counts) + i, t.n, t.samples,
      t.missing_log_cpm);
  const Moments* moments;
  if constexpr (std::is_same<Count, int>::value) {
    moments = &*t.integer_source;
  } else {
    moments = &*t.double_source;
  }
  return moments->feature(i, f);
}

// The handles' tag, telling them from other external pointers.
SEXP handle_tag() { return Rf_install("zarvo_started_count_test"); }

// The elements of the list the handle protects.
enum Kept {
  kResult,
  kCounts,
  kDispersion,
  kSizeA,
  kSizeB,
  kLibSize,
  kKeptCount
};

void release(StartedCountTest* test) noexcept {
  if (test->run != nullptr) engine::abandon_started_run(test->run);
  delete test;
}

// What the threads found wrong with the counts, kept past the test's
// release so that the error can be raised once nothing is left to free.
struct CountsVerdict {
  bool invalid;
  R_xlen_t large_row;  // from 1; 0 where none
  double large_total;
};

CountsVerdict verdict_of(const StartedCountTest& t) {
  CountsVerdict verdict{t.first_invalid_row.load() < t.n, 0, 0.0};
  const std::ptrdiff_t large = t.first_large_row.load();
  if (!verdict.invalid && large < t.n) {
    verdict.large_row = static_cast<R_xlen_t>(large) + 1;
    verdict.large_total =
        t.integer_source ? row_total<int, engine::IntegerCount>(t, large)
                         : row_total<double, engine::DoubleCount>(t, large);
  }
  return verdict;
}

// The errors of check_count_test_call()'s scans, in their order.
void stop_on_bad_counts(const CountsVerdict& verdict) {
  if (verdict.invalid) zarvo::binding::stop_invalid_counts();
  if (verdict.large_row > 0) {
    zarvo::binding::stop_large_total(verdict.large_row, verdict.large_total);
  }
}

// The handle's finalizer and the cancel routine: stops and joins the
// threads, if they still run, and frees the test.
void abandon_handle(SEXP handle) {
  auto* test = static_cast<StartedCountTest*>(R_ExternalPtrAddr(handle));
  if (test == nullptr) return;
  R_ClearExternalPtr(handle);
  release(test);
}

// The started test of a handle (nullptr once it is finished or
// cancelled), or an error where `handle` is not one.
StartedCountTest* started_test(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != handle_tag()) {
    Rf_error("`handle` must be what nbinom_test_counts_start() returned");
  }
  return static_cast<StartedCountTest*>(R_ExternalPtrAddr(handle));
}

// The test's own state, its source of moments pointing into R's vectors
// and its own offsets; nullptr where memory is short.
StartedCountTest* new_started_test(SEXP counts, SEXP dispersion, SEXP s_a,
                                   SEXP s_b, SEXP lib_size,
                                   double cpm_dispersion, double* log_cpm,
                                   const zarvo::binding::CountTestCall& call) {
  const int columns_a = static_cast<int>(XLENGTH(s_a));
  const int columns_b = static_cast<int>(XLENGTH(s_b));
  const int columns = Rf_ncols(counts);
  StartedCountTest* test = nullptr;
  try {
    test = new StartedCountTest;
    test->offsets_a.assign(call.offsets_a, call.offsets_a + columns_a);
    test->offsets_b.assign(call.offsets_b, call.offsets_b + columns_b);
    test->prior.resize(static_cast<std::size_t>(columns));
    test->library.resize(static_cast<std::size_t>(columns));
  } catch (...) {
    delete test;
    return nullptr;
  }
  engine::log_cpm_samples(REAL(lib_size), columns, engine::kLogCpmPriorCount,
                          test->prior.data(), test->library.data());
  test->samples = engine::LogCpmSamples{columns, test->prior.data(),
                                        test->library.data(), cpm_dispersion};
  test->counts = TYPEOF(counts) == INTSXP
                     ? static_cast<const void*>(INTEGER(counts))
                     : static_cast<const void*>(REAL(counts));
  test->table_columns = columns;
  test->n = static_cast<std::ptrdiff_t>(call.n);
  test->first_invalid_row.store(test->n);
  test->first_large_row.store(test->n);
  test->log_cpm = log_cpm;
  test->missing_log_cpm = NA_REAL;
  if (TYPEOF(counts) == INTSXP) {
    test->integer_source.emplace(
        call.n,
        engine::CountTable<int>{INTEGER(counts), columns_a, REAL(s_a),
                                test->offsets_a.data()},
        engine::CountTable<int>{INTEGER(counts), columns_b, REAL(s_b),
                                test->offsets_b.data()},
        REAL(dispersion), call.one_dispersion);
  } else {
    test->double_source.emplace(
        call.n,
        engine::CountTable<double>{REAL(counts), columns_a, REAL(s_a),
                                   test->offsets_a.data()},
        engine::CountTable<double>{REAL(counts), columns_b, REAL(s_b),
                                   test->offsets_b.data()},
        REAL(dispersion), call.one_dispersion);
  }
  return test;
}

// The library sizes and dispersion of the log CPM, as nbinom_log_cpm()
// takes them, checked; the dispersion is returned.
double check_log_cpm_arguments(SEXP counts, SEXP lib_size, SEXP dispersion) {
  return zarvo::binding::check_log_cpm_inputs(lib_size, Rf_ncols(counts),
                                              dispersion, "cpm_dispersion");
}

// Starts the test's threads on its table, drawing rows from `dealer` where
// given; nullptr where none could be started.
engine::StartedRun* start_test(StartedCountTest* test,
                               const engine::FeatureOutputs& outputs,
                               const zarvo::binding::CountTestCall& call,
                               std::atomic<std::ptrdiff_t>* dealer) {
  return test->integer_source
             ? engine::start_features_on_threads(
                   call.n,
                   &load_with_log_cpm<int, engine::IntegerCount,
                                      engine::IntegerCountMoments>,
                   test, outputs, call.options, call.threads, dealer)
             : engine::start_features_on_threads(
                   call.n,
                   &load_with_log_cpm<double, engine::DoubleCount,
                                      engine::DoubleCountMoments>,
                   test, outputs, call.options, call.threads, dealer);
}

// The checks both routines make before they start: the test's arguments
// (the counts' values and totals left to the threads) and the log CPM's.
zarvo::binding::CountTestCall check_test_arguments(
    SEXP counts, SEXP dispersion, SEXP s_a, SEXP s_b, SEXP method, SEXP eps,
    SEXP log_p, SEXP mid_p, SEXP region, SEXP threads, SEXP columns_a,
    SEXP columns_b, SEXP lib_size, SEXP cpm_dispersion,
    double* log_cpm_dispersion) {
  if (Rf_isNull(columns_a) || Rf_isNull(columns_b)) {
    Rf_error("`columns_a` and `columns_b` must number the groups' columns");
  }
  const zarvo::binding::CountTestCall call =
      zarvo::binding::check_count_test_call(
          counts, counts, dispersion, s_a, s_b, method, eps, log_p, mid_p,
          region, threads, columns_a, columns_b, false);
  *log_cpm_dispersion =
      check_log_cpm_arguments(counts, lib_size, cpm_dispersion);
  return call;
}

}  // namespace

// The arguments of nbinom_test_counts() for one table of both groups (its
// `counts_a`, with the groups' column numbers; NULL columns are not taken),
// checked as it checks them, and those of nbinom_log_cpm() for the whole
// table. Returns a handle for nbinom_test_counts_finish().
extern "C" SEXP nbinom_test_counts_start(SEXP counts, SEXP dispersion,
                                         SEXP s_a, SEXP s_b, SEXP method,
                                         SEXP eps, SEXP log_p, SEXP mid_p,
                                         SEXP region, SEXP threads,
                                         SEXP columns_a, SEXP columns_b,
                                         SEXP lib_size,
                                         SEXP cpm_dispersion) {
  double log_cpm_dispersion = 0.0;
  const zarvo::binding::CountTestCall call = check_test_arguments(
      counts, dispersion, s_a, s_b, method, eps, log_p, mid_p, region, threads,
      columns_a, columns_b, lib_size, cpm_dispersion, &log_cpm_dispersion);
  // list(p, status, log_cpm), written by the threads.
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP names = Rf_allocVector(STRSXP, 3);
  Rf_setAttrib(result, R_NamesSymbol, names);
  const char* result_names[] = {"p", "status", "log_cpm"};
  const SEXPTYPE result_types[] = {REALSXP, INTSXP, REALSXP};
  for (int i = 0; i < 3; ++i) {
    SET_VECTOR_ELT(result, i, Rf_allocVector(result_types[i], call.n));
    SET_STRING_ELT(names, i, Rf_mkChar(result_names[i]));
  }
  const engine::FeatureOutputs outputs{REAL(VECTOR_ELT(result, 0)),
                                       INTEGER(VECTOR_ELT(result, 1)),
                                       nullptr, NA_REAL};
  // The vectors the threads read and write, held by the handle. Marked as
  // shared, so that R copies any of them that R code goes on to change
  // rather than changing it under the threads.
  SEXP kept = PROTECT(Rf_allocVector(VECSXP, kKeptCount));
  SET_VECTOR_ELT(kept, kResult, result);
  SET_VECTOR_ELT(kept, kCounts, counts);
  SET_VECTOR_ELT(kept, kDispersion, dispersion);
  SET_VECTOR_ELT(kept, kSizeA, s_a);
  SET_VECTOR_ELT(kept, kSizeB, s_b);
  SET_VECTOR_ELT(kept, kLibSize, lib_size);
  for (int i = kCounts; i < kKeptCount; ++i) {
    MARK_NOT_MUTABLE(VECTOR_ELT(kept, i));
  }
  SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, handle_tag(), kept));
  // At the session's end too, so that no thread outlives the process's R.
  R_RegisterCFinalizerEx(handle, abandon_handle, TRUE);
  StartedCountTest* test = new_started_test(
      counts, dispersion, s_a, s_b, lib_size, log_cpm_dispersion,
      REAL(VECTOR_ELT(result, 2)), call);
  if (test == nullptr) {
    UNPROTECT(3);
    Rf_error("not enough memory to start the test");
  }
  R_SetExternalPtrAddr(handle, test);
  test->run = start_test(test, outputs, call, nullptr);
  if (test->run == nullptr) {
    abandon_handle(handle);
    UNPROTECT(3);
    zarvo::binding::stop_unless_done(engine::RunOutcome::no_threads);
  }
  UNPROTECT(3);
  return handle;
}

// list(p, status, log_cpm), p and status as nbinom_test_counts() gives
// them and log_cpm as nbinom_log_cpm() does, once every feature of
// the started test is tested; a user interrupt while it waits stops the
// threads and is delivered once they are joined.
extern "C" SEXP nbinom_test_counts_finish(SEXP handle) {
  StartedCountTest* test = started_test(handle);
  if (test == nullptr) {
    Rf_error("the started test was finished or cancelled already");
  }
  const engine::RunOutcome outcome = engine::finish_started_run(
      test->run, &zarvo::binding::engine_interrupt_pending, nullptr);
  test->run = nullptr;
  const CountsVerdict verdict = verdict_of(*test);
  R_ClearExternalPtr(handle);
  release(test);
  SEXP result = PROTECT(VECTOR_ELT(R_ExternalPtrProtected(handle), kResult));
  R_SetExternalPtrProtected(handle, R_NilValue);
  zarvo::binding::stop_unless_done(outcome);
  stop_on_bad_counts(verdict);
  UNPROTECT(1);
  return result;
}

// The arguments of nbinom_test_counts_start(), tested into `shared`
// (nbinom_shared_columns() of p, status and log_cpm, one row per row of
// the table) by a forked worker, on `threads` threads that draw their rows
// from the mapping's counter until every row is taken; the workers of one
// call, all forked after the mapping was made, share out the table so.
// Returns NULL once this worker's rows are written; a row no worker took
// stays NA.
extern "C" SEXP nbinom_test_counts_dealt(SEXP counts, SEXP dispersion,
                                         SEXP s_a, SEXP s_b, SEXP method,
                                         SEXP eps, SEXP log_p, SEXP mid_p,
                                         SEXP region, SEXP threads,
                                         SEXP columns_a, SEXP columns_b,
                                         SEXP lib_size, SEXP cpm_dispersion,
                                         SEXP shared) {
  double log_cpm_dispersion = 0.0;
  const zarvo::binding::CountTestCall call = check_test_arguments(
      counts, dispersion, s_a, s_b, method, eps, log_p, mid_p, region, threads,
      columns_a, columns_b, lib_size, cpm_dispersion, &log_cpm_dispersion);
  const zarvo::binding::SharedColumnsView view =
      zarvo::binding::shared_columns_view(shared);
  if (view.n_columns != 3 || view.types[0] != REALSXP ||
      view.types[1] != INTSXP || view.types[2] != REALSXP ||
      view.rows != static_cast<std::uint64_t>(call.n)) {
    Rf_error("`shared` must hold p (double), status (integer) and log_cpm "
             "(double) for each of the table's %lld rows",
             static_cast<long long>(call.n));
  }
  const engine::FeatureOutputs outputs{static_cast<double*>(view.columns[0]),
                                       static_cast<int*>(view.columns[1]),
                                       nullptr, NA_REAL};
  StartedCountTest* test = new_started_test(
      counts, dispersion, s_a, s_b, lib_size, log_cpm_dispersion,
      static_cast<double*>(view.columns[2]), call);
  if (test == nullptr) Rf_error("not enough memory to start the test");
  test->run = start_test(test, outputs, call, view.next_row);
  if (test->run == nullptr) {
    release(test);
    zarvo::binding::stop_unless_done(engine::RunOutcome::no_threads);
  }
  const engine::RunOutcome outcome = engine::finish_started_run(
      test->run, &zarvo::binding::engine_interrupt_pending, nullptr);
  test->run = nullptr;
  const CountsVerdict verdict = verdict_of(*test);
  release(test);
  zarvo::binding::stop_unless_done(outcome);
  stop_on_bad_counts(verdict);
  return R_NilValue;
}

// Stops the started test's threads and joins them, for an R error or
// interrupt between start and finish; nothing where it is over already.
extern "C" SEXP nbinom_test_counts_cancel(SEXP handle) {
  started_test(handle);
  abandon_handle(handle);
  R_SetExternalPtrProtected(handle, R_NilValue);
  return R_NilValue;
}
