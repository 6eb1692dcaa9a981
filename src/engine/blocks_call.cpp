// The .Call binding of the blocked test: argument checks, then one
// stratified_test per row on the engine's worker threads, while this thread
// waits and polls for a user interrupt without jumping. Rf_error jumps out
// of this function, so it holds only plain values; the threads, with their
// vectors, are joined before it may be called.

#define R_NO_REMAP
#include <climits>
#include <cmath>

#include <type_traits>

#include <R.h>
#include <Rinterface.h>
#include <Rinternals.h>

#include "blocks_routines.h"
#include "call_checks.h"
#include "feature_threads.h"
#include "samples_rows.h"
#include "stratified_test.h"

namespace {

namespace engine = zarvo::engine;

// What the worker threads read: the count matrix and the design.
struct BlockedRows {
  const double* counts;
  R_xlen_t rows;
  engine::BlockDesign design;
  const double* dispersion;
  bool one_dispersion;
  engine::SumModel model;
  engine::BlockStatistic statistic;
  const engine::SharedTables* tables;  // the call's transform tables
};

static_assert(std::is_trivially_destructible<BlockedRows>::value &&
                  std::is_trivially_destructible<engine::TestOptions>::value &&
                  std::is_trivially_destructible<engine::FeatureOutputs>::value,
              "objects alive where R may jump must have no destructor");

engine::TestResult test_row(const void* source, std::ptrdiff_t i,
                            const engine::TestOptions& options) {
  const BlockedRows& r = *static_cast<const BlockedRows*>(source);
  return engine::stratified_test(r.counts + i, r.rows, r.design,
                                 r.dispersion[r.one_dispersion ? 0 : i],
                                 r.model, options, r.statistic, nullptr,
                                 r.tables);
}

// The samples model's rows a range at a time (samples_rows.h), so that
// their recurrences share the vector lanes.
struct SamplesRows {
  const BlockedRows* rows;
  engine::TestOptions options;
  engine::FeatureOutputs out;
};

static_assert(std::is_trivially_destructible<SamplesRows>::value,
              "objects alive where R may jump must have no destructor");

void test_samples_rows(const void* source, std::ptrdiff_t begin,
                       std::ptrdiff_t end) {
  const SamplesRows& s = *static_cast<const SamplesRows*>(source);
  const BlockedRows& r = *s.rows;
  engine::samples_test_rows(r.counts, r.rows, begin, end, r.design,
                            r.dispersion, r.one_dispersion, s.options,
                            r.statistic, s.out);
}

// A pending user interrupt, taken without a jump (R_ToplevelExec catches
// it) so that the thread pool's objects stay alive; delivered again by
// Rf_onintr once they are gone.
void check_interrupt(void*) { R_CheckUserInterrupt(); }

bool interrupt_pending(void*) {
  return R_ToplevelExec(check_interrupt, nullptr) == FALSE;
}

// The largest transform whose tables the call forms once for all its
// features: the sizes nearly every feature takes (some 2 MB of tables,
// 1.7 ms to form); a larger one forms its own.
constexpr std::size_t kSharedTablesUpTo = 32768;
// The rows from which they are formed: a feature's own tables cost some
// 3 - 25 microseconds (12 at size 4,096), so fewer rows would not repay
// them.
constexpr R_xlen_t kRowsToShare = 256;

// The rows on the worker threads, with the transform tables they share.
// The tables live only in here, so that none is alive when the caller may
// raise an R error; where they cannot be formed (out of memory) the run
// fails as one whose test threw.
engine::RunOutcome test_blocked_rows(BlockedRows source,
                                     const engine::FeatureOutputs& outputs,
                                     const engine::TestOptions& options,
                                     int threads) noexcept {
  try {
    // One block never convolves, and a few rows would not repay forming
    // them: no tables there (each feature forms its own, the same numbers).
    const bool share =
        source.design.n_blocks > 1 && source.rows >= kRowsToShare;
    const engine::SharedTables tables(share ? kSharedTablesUpTo : 0);
    source.tables = &tables;
    return engine::test_rows_on_threads(source.rows, &test_row, &source,
                                        outputs, options, threads,
                                        &interrupt_pending, nullptr);
  } catch (...) {
    return engine::RunOutcome::failed;
  }
}

// At most this many blocks: the per-block sums are a small array.
constexpr int kMaxBlocks = 1 << 20;

int int_value(SEXP x, const char* name, int lo, int hi) {
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER ||
      INTEGER(x)[0] < lo || INTEGER(x)[0] > hi) {
    Rf_error("`%s` must be a single integer from %d to %d", name, lo, hi);
  }
  return INTEGER(x)[0];
}

}  // namespace

extern "C" SEXP nbinom_test_blocked(SEXP counts, SEXP group, SEXP block,
                                    SEXP n_blocks, SEXP size_factors,
                                    SEXP dispersion, SEXP model, SEXP log_p,
                                    SEXP mid_p, SEXP region, SEXP threads,
                                    SEXP statistic) {
  if (TYPEOF(counts) != REALSXP || !Rf_isMatrix(counts)) {
    Rf_error("`counts` must be a double matrix");
  }
  const R_xlen_t rows = Rf_nrows(counts);
  const int columns = Rf_ncols(counts);
  const int blocks = int_value(n_blocks, "n_blocks", 1, kMaxBlocks);
  const int thread_number = int_value(threads, "threads", 1, INT_MAX);
  if (TYPEOF(group) != INTSXP || XLENGTH(group) != columns ||
      TYPEOF(block) != INTSXP || XLENGTH(block) != columns ||
      TYPEOF(size_factors) != REALSXP || XLENGTH(size_factors) != columns) {
    Rf_error("`group`, `block` (integer) and `size_factors` (double) must "
             "have one value per column of `counts`");
  }
  if (TYPEOF(dispersion) != REALSXP ||
      (XLENGTH(dispersion) != 1 && XLENGTH(dispersion) != rows)) {
    Rf_error("`dispersion` must be a double vector of length 1 or one per row");
  }
  const int* g = INTEGER(group);
  const int* b = INTEGER(block);
  const double* s = REAL(size_factors);
  for (int j = 0; j < columns; ++j) {
    if (g[j] != 0 && g[j] != 1) Rf_error("`group` must be 0L or 1L");
    if (b[j] == NA_INTEGER || b[j] < 0 || b[j] >= blocks) {
      Rf_error("`block` must be from 0L to n_blocks - 1L");
    }
    if (!(std::isfinite(s[j]) && s[j] > 0.0)) {
      Rf_error("`size_factors` must be positive and finite");
    }
  }
  // Every block needs both groups: a bit per group per block, counted
  // without an allocation that an error could leak.
  for (int k = 0; k < blocks; ++k) {
    int seen = 0;
    for (int j = 0; j < columns; ++j) {
      if (b[j] == k) seen |= 1 << g[j];
    }
    if (seen != 3) {
      Rf_error("block %d must have samples of both groups", k + 1);
    }
  }
  engine::TestOptions options;
  options.log_p = zarvo::binding::check_flag(log_p, "log_p");
  options.mid_p = zarvo::binding::check_flag(mid_p, "mid_p");
  options.region =
      static_cast<engine::Region>(int_value(region, "region", 0, 2));
  const auto sum_model =
      static_cast<engine::SumModel>(int_value(model, "model", 0, 1));
  const auto block_statistic = static_cast<engine::BlockStatistic>(
      int_value(statistic, "statistic", 0, 1));

  const double* x = REAL(counts);
  for (R_xlen_t i = 0; i < rows; ++i) {
    double total = 0.0;
    for (int j = 0; j < columns; ++j) {
      const double c = x[i + j * rows];
      if (std::isnan(c)) continue;
      if (!(c >= 0.0 && c <= INT_MAX && c == std::trunc(c))) {
        Rf_error("`counts` must hold whole numbers from 0 to %d or NA; row "
                 "%lld, column %d is %.17g",
                 INT_MAX, static_cast<long long>(i + 1), j + 1, c);
      }
      total += c;
    }
    if (total > INT_MAX) {
      Rf_error("the counts of row %lld sum to %.17g, above %d",
               static_cast<long long>(i + 1), total, INT_MAX);
    }
  }

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP p = Rf_allocVector(REALSXP, rows);
  SET_VECTOR_ELT(result, 0, p);
  SEXP status = Rf_allocVector(INTSXP, rows);
  SET_VECTOR_ELT(result, 1, status);
  SEXP terms = Rf_allocVector(REALSXP, rows);
  SET_VECTOR_ELT(result, 2, terms);
  SEXP names = Rf_allocVector(STRSXP, 3);
  Rf_setAttrib(result, R_NamesSymbol, names);
  SET_STRING_ELT(names, 0, Rf_mkChar("p"));
  SET_STRING_ELT(names, 1, Rf_mkChar("status"));
  SET_STRING_ELT(names, 2, Rf_mkChar("terms"));

  const BlockedRows source{x,
                           rows,
                           engine::BlockDesign{columns, g, b, blocks, s},
                           REAL(dispersion),
                           XLENGTH(dispersion) == 1,
                           sum_model,
                           block_statistic,
                           nullptr};
  const engine::FeatureOutputs outputs{REAL(p), INTEGER(status), REAL(terms),
                                       NA_REAL};
  const SamplesRows samples_rows{&source, options, outputs};
  engine::RunOutcome outcome = engine::RunOutcome::done;
  // One block only: the ranges' rows cannot see the run's cancel flag, which
  // the convolutions of several blocks poll.
  if (rows > 0 && sum_model == engine::SumModel::samples && blocks == 1) {
    outcome = engine::run_row_ranges_on_threads(
        rows, &test_samples_rows, &samples_rows, thread_number,
        &interrupt_pending, nullptr);
  } else if (rows > 0) {
    outcome = test_blocked_rows(source, outputs, options, thread_number);
  }
  UNPROTECT(1);
  zarvo::binding::stop_unless_done(outcome);
  return result;
}
