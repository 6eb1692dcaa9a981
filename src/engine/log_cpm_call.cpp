// The .Call binding of the rows' log CPM: it checks its arguments, hands
// the table's pointers to the engine's worker threads and waits, polling for
// an interrupt, as the tests' bindings do. Only plain values live here,
// since Rf_error and R_CheckUserInterrupt may jump out.

#define R_NO_REMAP
#include <cmath>
#include <type_traits>

#include <R.h>
#include <Rinterface.h>
#include <Rinternals.h>

#include "call_checks.h"
#include "feature_sources.h"
#include "feature_threads.h"
#include "log_cpm_routines.h"
#include "one_group_log_cpm.h"

namespace {

namespace engine = zarvo::engine;

// What each worker reads: the table, its samples and where the values go.
struct LogCpmTable {
  const void* counts;
  bool integer;
  R_xlen_t n;
  engine::LogCpmSamples samples;
  double* out;
};

static_assert(std::is_trivially_destructible<LogCpmTable>::value,
              "objects alive where R may jump must have no destructor");

void log_cpm_range(const void* source, std::ptrdiff_t begin,
                   std::ptrdiff_t end) {
  const LogCpmTable& t = *static_cast<const LogCpmTable*>(source);
  if (t.integer) {
    engine::log_cpm_rows<int, engine::IntegerCount>(
        static_cast<const int*>(t.counts), t.n, t.samples, begin, end,
        NA_REAL, t.out);
  } else {
    engine::log_cpm_rows<double, engine::DoubleCount>(
        static_cast<const double*>(t.counts), t.n, t.samples, begin, end,
        NA_REAL, t.out);
  }
}

void check_interrupt(void*) { R_CheckUserInterrupt(); }

bool interrupt_pending(void*) {
  return R_ToplevelExec(check_interrupt, nullptr) == FALSE;
}

}  // namespace

extern "C" SEXP nbinom_log_cpm(SEXP counts, SEXP lib_size, SEXP dispersion,
                               SEXP threads) {
  const SEXPTYPE type = TYPEOF(counts);
  if ((type != INTSXP && type != REALSXP) || !Rf_isMatrix(counts)) {
    Rf_error("`counts` must be an integer or double matrix");
  }
  const R_xlen_t n = Rf_nrows(counts);
  const int columns = Rf_ncols(counts);
  if (columns < 1) Rf_error("`counts` must have at least one column");
  zarvo::binding::check_log_cpm_inputs(lib_size, columns, dispersion,
                                       "dispersion");
  const int thread_number = zarvo::binding::thread_count(threads);
  // R_alloc's memory is R's to free, on a jump too.
  double* prior = reinterpret_cast<double*>(
      R_alloc(static_cast<size_t>(columns), sizeof(double)));
  double* library = reinterpret_cast<double*>(
      R_alloc(static_cast<size_t>(columns), sizeof(double)));
  engine::log_cpm_samples(REAL(lib_size), columns,
                          engine::kLogCpmPriorCount, prior,
                          library);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, n));
  LogCpmTable table;
  table.counts = type == INTSXP ? static_cast<const void*>(INTEGER(counts))
                                : static_cast<const void*>(REAL(counts));
  table.integer = type == INTSXP;
  table.n = n;
  table.samples = engine::LogCpmSamples{columns, prior, library,
                                        REAL(dispersion)[0]};
  table.out = REAL(result);
  const engine::RunOutcome outcome =
      n > 0 ? engine::run_row_ranges_on_threads(n, &log_cpm_range, &table,
                                                thread_number,
                                                &interrupt_pending, nullptr)
            : engine::RunOutcome::done;
  UNPROTECT(1);
  zarvo::binding::stop_unless_done(outcome);
  return result;
}
