// The engine's .Call routines: the tests of many features, the count checks
// and the moments the R layer needs.
//
// Rf_error and R_CheckUserInterrupt jump out of these functions, so nothing
// here may hold a C++ object with a destructor: only plain values live in
// this file. The features are tested on worker threads (feature_threads.cpp)
// that never call back into R, while this thread waits and polls for a user
// interrupt without jumping.

#define R_NO_REMAP
#include <climits>
#include <cmath>
#include <type_traits>

#include <R.h>
#include <Rinterface.h>
#include <Rinternals.h>

#include "call_checks.h"
#include "count_moments.h"
#include "engine_routines.h"
#include "feature_sources.h"
#include "feature_pvalue.h"
#include "feature_threads.h"
#include "count_test_call.h"

namespace {

using zarvo::binding::check_flag;

namespace engine = zarvo::engine;

// R may jump out of a frame that holds these: none may need destroying.
static_assert(std::is_trivially_destructible<engine::TestOptions>::value &&
                  std::is_trivially_destructible<engine::FeatureOutputs>::value &&
                  std::is_trivially_destructible<engine::MomentVectors>::value &&
                  std::is_trivially_destructible<
                      engine::IntegerCountMoments>::value &&
                  std::is_trivially_destructible<
                      engine::DoubleCountMoments>::value,
              "objects alive where R may jump must have no destructor");

// The status codes run from 0 to the last one, Status::precision.
constexpr int kStatusCount = static_cast<int>(engine::Status::precision) + 1;

// A user interrupt, if one is pending, taken without a jump: R_ToplevelExec
// catches the jump R_CheckUserInterrupt makes, inside itself, so this may be
// called where the thread pool's C++ objects are alive. The interrupt is
// consumed; the caller delivers it again (Rf_onintr) once they are gone.
void check_interrupt(void*) { R_CheckUserInterrupt(); }

bool interrupt_pending(void*) {
  return R_ToplevelExec(check_interrupt, nullptr) == FALSE;
}

R_xlen_t check_feature_vector(SEXP x, const char* name, R_xlen_t n) {
  if (TYPEOF(x) != REALSXP || (n >= 0 && XLENGTH(x) != n)) {
    Rf_error("`%s` must be a double vector%s, not %s of length %lld", name,
             n >= 0 ? " as long as `k_a`" : "", Rf_type2char(TYPEOF(x)),
             static_cast<long long>(Rf_xlength(x)));
  }
  return XLENGTH(x);
}

// A count is NA (missing) or a whole number from 0 on.
void check_counts(const double* count, R_xlen_t n, const char* name) {
  for (R_xlen_t i = 0; i < n; ++i) {
    const double x = count[i];
    if (!std::isnan(x) && !(x >= 0.0 && x <= INT_MAX && x == std::trunc(x))) {
      Rf_error("`%s` must hold whole numbers from 0 to %d or NA; element "
               "%lld is %.17g",
               name, INT_MAX, static_cast<long long>(i + 1), x);
    }
  }
}

// The options shared by both test routines.
engine::TestOptions test_options(SEXP method, SEXP eps, SEXP log_p,
                                 SEXP mid_p, SEXP region) {
  if (TYPEOF(method) != INTSXP || XLENGTH(method) != 1 ||
      (INTEGER(method)[0] != 0 && INTEGER(method)[0] != 1)) {
    Rf_error("`method` must be 0L (exact) or 1L (walk)");
  }
  if (TYPEOF(eps) != REALSXP || XLENGTH(eps) != 1) {
    Rf_error("`eps` must be a single double");
  }
  if (TYPEOF(region) != INTSXP || XLENGTH(region) != 1 ||
      INTEGER(region)[0] < 0 || INTEGER(region)[0] > 2) {
    Rf_error("`region` must be 0L (smallp), 1L (doubletail) or 2L (deviance)");
  }
  engine::TestOptions options;
  options.method = static_cast<engine::Method>(INTEGER(method)[0]);
  options.eps = REAL(eps)[0];
  options.log_p = check_flag(log_p, "log_p");
  options.mid_p = check_flag(mid_p, "mid_p");
  options.region = static_cast<engine::Region>(INTEGER(region)[0]);
  if (options.mid_p && options.method != engine::Method::exact) {
    Rf_error("`mid_p` is defined for the exact method only");
  }
  return options;
}

// list(p, status, terms) of n features, or list(p, status) without
// `with_terms`, protected once.
SEXP allocate_result(R_xlen_t n, bool with_terms,
                     engine::FeatureOutputs* outputs) {
  const int length = with_terms ? 3 : 2;
  SEXP result = PROTECT(Rf_allocVector(VECSXP, length));
  SEXP names = Rf_allocVector(STRSXP, length);
  Rf_setAttrib(result, R_NamesSymbol, names);
  SEXP p = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(result, 0, p);
  SET_STRING_ELT(names, 0, Rf_mkChar("p"));
  SEXP status = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(result, 1, status);
  SET_STRING_ELT(names, 1, Rf_mkChar("status"));
  double* terms_out = nullptr;
  if (with_terms) {
    SEXP terms = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(result, 2, terms);
    SET_STRING_ELT(names, 2, Rf_mkChar("terms"));
    terms_out = REAL(terms);
  }
  *outputs =
      engine::FeatureOutputs{REAL(p), INTEGER(status), terms_out, NA_REAL};
  return result;
}

// Runs the features on the worker threads and returns `result`, or
// delivers the user's interrupt or an error once every thread is joined:
// nothing with a destructor is alive here, so R may jump out.
SEXP run_features(R_xlen_t n, engine::LoadFeature load, const void* source,
                  const engine::FeatureOutputs& outputs,
                  const engine::TestOptions& options, int threads,
                  SEXP result) {
  const engine::RunOutcome outcome =
      n > 0 ? engine::test_features_on_threads(n, load, source, outputs,
                                               options, threads,
                                               &interrupt_pending, nullptr)
            : engine::RunOutcome::done;
  UNPROTECT(1);
  zarvo::binding::stop_unless_done(outcome);
  return result;
}

// Both tables integer or both double, matrices with the same rows, each
// with its size factors; the dispersion one or one per row.
R_xlen_t check_count_tables(SEXP counts_a, SEXP counts_b, SEXP dispersion,
                            SEXP s_a, SEXP s_b) {
  const SEXPTYPE type = TYPEOF(counts_a);
  if ((type != INTSXP && type != REALSXP) || TYPEOF(counts_b) != type ||
      !Rf_isMatrix(counts_a) || !Rf_isMatrix(counts_b)) {
    Rf_error("`counts_a` and `counts_b` must be integer or double matrices, "
             "both of one type");
  }
  const R_xlen_t n = Rf_nrows(counts_a);
  if (Rf_nrows(counts_b) != n) {
    Rf_error("`counts_a` and `counts_b` must have the same number of rows");
  }
  if (TYPEOF(s_a) != REALSXP || XLENGTH(s_a) != Rf_ncols(counts_a) ||
      TYPEOF(s_b) != REALSXP || XLENGTH(s_b) != Rf_ncols(counts_b)) {
    Rf_error("`s_a` and `s_b` must be double vectors, one per column");
  }
  if (TYPEOF(dispersion) != REALSXP ||
      (XLENGTH(dispersion) != 1 && XLENGTH(dispersion) != n)) {
    Rf_error("`dispersion` must be a double vector of length 1 or one per row");
  }
  return n;
}

template <class Count>
engine::CountTable<Count> count_table(const Count* counts, SEXP table,
                                      SEXP s) {
  return engine::CountTable<Count>{counts, Rf_ncols(table), REAL(s)};
}

// A group's columns of a table, as R numbers them (from 1), made offsets
// from 0 in R's memory (freed by R, on a jump too); nullptr for all of the
// table's columns in order (`columns` NULL). The size factors must match.
const int* column_offsets(SEXP columns, SEXP table, SEXP s,
                          const char* name) {
  if (Rf_isNull(columns)) return nullptr;
  const int available = Rf_ncols(table);
  if (TYPEOF(columns) != INTSXP || XLENGTH(columns) < 1 ||
      XLENGTH(columns) != XLENGTH(s)) {
    Rf_error("`%s` must be NULL or an integer vector, one per size factor",
             name);
  }
  const R_xlen_t n = XLENGTH(columns);
  int* offsets = reinterpret_cast<int*>(
      R_alloc(static_cast<size_t>(n), sizeof(int)));
  for (R_xlen_t j = 0; j < n; ++j) {
    const int column = INTEGER(columns)[j];
    if (column == NA_INTEGER || column < 1 || column > available) {
      Rf_error("`%s` must number columns of its table, from 1 to %d", name,
               available);
    }
    offsets[j] = column - 1;
  }
  return offsets;
}

// count_table() for a group that may be some columns of a larger table.
template <class Count>
engine::CountTable<Count> group_table(const Count* counts, SEXP table,
                                      SEXP s, const int* offsets) {
  engine::CountTable<Count> t = count_table(counts, table, s);
  if (offsets) {
    t.columns = static_cast<int>(XLENGTH(s));
    t.column_index = offsets;
  }
  return t;
}

struct LargeTotal {
  R_xlen_t row;  // from 1; 0 if none
  double total;
};

template <class Count, class AsDouble>
LargeTotal first_large_total(const Count* a, int columns_a, const Count* b,
                             int columns_b, R_xlen_t n,
                             const int* offsets_a = nullptr,
                             const int* offsets_b = nullptr) {
  for (R_xlen_t i = 0; i < n; ++i) {
    // NaN (a missing count) stays NaN and compares false.
    double total = 0.0;
    for (int j = 0; j < columns_a; ++j) {
      const R_xlen_t column = offsets_a ? offsets_a[j] : j;
      total += AsDouble()(a[i + column * n]);
    }
    for (int j = 0; j < columns_b; ++j) {
      const R_xlen_t column = offsets_b ? offsets_b[j] : j;
      total += AsDouble()(b[i + column * n]);
    }
    if (total > INT_MAX) return LargeTotal{i + 1, total};
  }
  return LargeTotal{0, 0.0};
}

// For two tables already found to be matrices of one type with one number
// of rows.
LargeTotal first_large_total(SEXP counts_a, SEXP counts_b) {
  const R_xlen_t n = Rf_nrows(counts_a);
  if (TYPEOF(counts_a) == INTSXP) {
    return first_large_total<int, engine::IntegerCount>(
        INTEGER(counts_a), Rf_ncols(counts_a), INTEGER(counts_b),
        Rf_ncols(counts_b), n);
  }
  return first_large_total<double, engine::DoubleCount>(
      REAL(counts_a), Rf_ncols(counts_a), REAL(counts_b), Rf_ncols(counts_b),
      n);
}

// Two count tables the routines read side by side: integer or double
// matrices of one type with one number of rows.
void check_tables_of_one_type(SEXP counts_a, SEXP counts_b) {
  const SEXPTYPE type = TYPEOF(counts_a);
  if ((type != INTSXP && type != REALSXP) || TYPEOF(counts_b) != type ||
      !Rf_isMatrix(counts_a) || !Rf_isMatrix(counts_b) ||
      Rf_nrows(counts_a) != Rf_nrows(counts_b)) {
    Rf_error("`counts_a` and `counts_b` must be integer or double matrices "
             "of one type with the same number of rows");
  }
}

// Tables read by column numbers: matrices of one type with one number of
// rows (any number of columns), the dispersion one or one per row.
R_xlen_t check_indexed_tables(SEXP counts_a, SEXP counts_b,
                              SEXP dispersion, SEXP s_a, SEXP s_b) {
  check_tables_of_one_type(counts_a, counts_b);
  if (TYPEOF(s_a) != REALSXP || TYPEOF(s_b) != REALSXP) {
    Rf_error("`s_a` and `s_b` must be double vectors");
  }
  const R_xlen_t n = Rf_nrows(counts_a);
  if (TYPEOF(dispersion) != REALSXP ||
      (XLENGTH(dispersion) != 1 && XLENGTH(dispersion) != n)) {
    Rf_error("`dispersion` must be a double vector of length 1 or one per row");
  }
  return n;
}

LargeTotal indexed_large_total(SEXP counts_a, SEXP counts_b, SEXP s_a,
                               SEXP s_b, const int* offsets_a,
                               const int* offsets_b) {
  const R_xlen_t n = Rf_nrows(counts_a);
  const int columns_a = static_cast<int>(XLENGTH(s_a));
  const int columns_b = static_cast<int>(XLENGTH(s_b));
  if (TYPEOF(counts_a) == INTSXP) {
    return first_large_total<int, engine::IntegerCount>(
        INTEGER(counts_a), columns_a, INTEGER(counts_b), columns_b, n,
        offsets_a, offsets_b);
  }
  return first_large_total<double, engine::DoubleCount>(
      REAL(counts_a), columns_a, REAL(counts_b), columns_b, n, offsets_a,
      offsets_b);
}

// Six columns of moments, NA (R's, not another NaN) where missing.
template <class Moments>
void fill_moments(const Moments& moments, double* out[6]) {
  for (R_xlen_t i = 0; i < moments.size(); ++i) {
    engine::FeatureInput f;
    const bool present = moments.feature(i, &f);
    out[0][i] = std::isnan(f.k_a) ? NA_REAL : f.k_a;
    out[1][i] = std::isnan(f.k_b) ? NA_REAL : f.k_b;
    out[2][i] = present ? f.mu_a : NA_REAL;
    out[3][i] = present ? f.var_a : NA_REAL;
    out[4][i] = present ? f.mu_b : NA_REAL;
    out[5][i] = present ? f.var_b : NA_REAL;
  }
}

// The first element (from 1) of an integer, double or logical vector that
// is neither R's NA nor a finite number at or above 0 (and whole where
// `whole`), or 0.
R_xlen_t first_invalid(SEXP x, bool whole) {
  const R_xlen_t n = XLENGTH(x);
  if (TYPEOF(x) == INTSXP) {
    const int* v = INTEGER(x);
    for (R_xlen_t i = 0; i < n; ++i) {
      if (v[i] != NA_INTEGER && v[i] < 0) return i + 1;
    }
  } else if (TYPEOF(x) == REALSXP) {
    const double* v = REAL(x);
    for (R_xlen_t i = 0; i < n; ++i) {
      const double c = v[i];
      const bool valid =
          std::isfinite(c) && c >= 0.0 && (!whole || c == std::trunc(c));
      if (!valid && !R_IsNA(c)) return i + 1;
    }
  }
  return 0;  // a logical vector holds NA, 0 and 1 only
}

}  // namespace

extern "C" SEXP nbinom_test_features(SEXP k_a, SEXP k_b, SEXP mu_a,
                                     SEXP var_a, SEXP mu_b, SEXP var_b,
                                     SEXP method, SEXP eps, SEXP log_p,
                                     SEXP mid_p, SEXP region, SEXP threads) {
  const R_xlen_t n = check_feature_vector(k_a, "k_a", -1);
  check_feature_vector(k_b, "k_b", n);
  check_feature_vector(mu_a, "mu_a", n);
  check_feature_vector(var_a, "var_a", n);
  check_feature_vector(mu_b, "mu_b", n);
  check_feature_vector(var_b, "var_b", n);
  const engine::TestOptions options =
      test_options(method, eps, log_p, mid_p, region);
  const int thread_number = zarvo::binding::thread_count(threads);

  const double* count_a = REAL(k_a);
  const double* count_b = REAL(k_b);
  check_counts(count_a, n, "k_a");
  check_counts(count_b, n, "k_b");
  for (R_xlen_t i = 0; i < n; ++i) {
    if (count_a[i] + count_b[i] > INT_MAX) {
      Rf_error("`k_a + k_b` must be at most %d; element %lld is %.17g",
               INT_MAX, static_cast<long long>(i + 1),
               count_a[i] + count_b[i]);
    }
  }

  // R's NA makes the feature missing; any other NaN moment is outside the
  // model, which the test itself finds. Only this thread may ask R which
  // NaN is NA. R_alloc's memory is R's to free, on a jump too.
  const double* mean_a = REAL(mu_a);
  const double* variance_a = REAL(var_a);
  const double* mean_b = REAL(mu_b);
  const double* variance_b = REAL(var_b);
  char* missing = n > 0 ? R_alloc(static_cast<size_t>(n), 1) : nullptr;
  for (R_xlen_t i = 0; i < n; ++i) {
    missing[i] = R_IsNA(mean_a[i]) || R_IsNA(variance_a[i]) ||
                 R_IsNA(mean_b[i]) || R_IsNA(variance_b[i]);
  }
  const engine::MomentVectors source{count_a,    count_b, mean_a, variance_a,
                                     mean_b,     variance_b, missing};
  engine::FeatureOutputs outputs;
  SEXP result = allocate_result(n, true, &outputs);
  return run_features(n, &engine::load_from_vectors, &source, outputs,
                      options, thread_number, result);
}

// `columns_a` and `columns_b` NULL: each table is its group's. Otherwise
// they number each group's columns (from 1) in its table, which may be one
// and the same table of both groups, read in place.
namespace zarvo {
namespace binding {

bool engine_interrupt_pending(void* context) {
  return interrupt_pending(context);
}

CountTestCall check_count_test_call(SEXP counts_a, SEXP counts_b,
                                    SEXP dispersion, SEXP s_a, SEXP s_b,
                                    SEXP method, SEXP eps, SEXP log_p,
                                    SEXP mid_p, SEXP region, SEXP threads,
                                    SEXP columns_a, SEXP columns_b,
                                    bool scan_counts) {
  if (Rf_isNull(columns_a) != Rf_isNull(columns_b)) {
    Rf_error("`columns_a` and `columns_b` must both be NULL or both be given");
  }
  const bool by_columns = !Rf_isNull(columns_a);
  CountTestCall call;
  call.n = by_columns ? check_indexed_tables(counts_a, counts_b, dispersion,
                                             s_a, s_b)
                      : check_count_tables(counts_a, counts_b, dispersion,
                                           s_a, s_b);
  call.offsets_a = column_offsets(columns_a, counts_a, s_a, "columns_a");
  call.offsets_b = column_offsets(columns_b, counts_b, s_b, "columns_b");
  call.options = test_options(method, eps, log_p, mid_p, region);
  call.threads = thread_count(threads);
  call.one_dispersion = XLENGTH(dispersion) == 1;
  if (!scan_counts) return call;
  // The caller checked the counts and the totals; the tests need both to
  // hold, so they are checked once more here, where they are cheap.
  if (first_invalid(counts_a, true) > 0 || first_invalid(counts_b, true) > 0) {
    stop_invalid_counts();
  }
  const LargeTotal large =
      by_columns ? indexed_large_total(counts_a, counts_b, s_a, s_b,
                                       call.offsets_a, call.offsets_b)
                 : first_large_total(counts_a, counts_b);
  if (large.row > 0) stop_large_total(large.row, large.total);
  return call;
}

void stop_invalid_counts() {
  Rf_error("`counts_a` and `counts_b` must hold whole numbers from 0 or NA");
}

void stop_large_total(R_xlen_t row, double total) {
  Rf_error("the counts of row %lld of both tables sum to %.17g, more than %d",
           static_cast<long long>(row), total, INT_MAX);
}

}  // namespace binding
}  // namespace zarvo

// `columns_a` and `columns_b` NULL: each table is its group's. Otherwise
// they number each group's columns (from 1) in its table, which may be one
// and the same table of both groups, read in place.
extern "C" SEXP nbinom_test_counts(SEXP counts_a, SEXP counts_b,
                                   SEXP dispersion, SEXP s_a, SEXP s_b,
                                   SEXP method, SEXP eps, SEXP log_p,
                                   SEXP mid_p, SEXP region, SEXP threads,
                                   SEXP columns_a, SEXP columns_b) {
  const zarvo::binding::CountTestCall call =
      zarvo::binding::check_count_test_call(
          counts_a, counts_b, dispersion, s_a, s_b, method, eps, log_p, mid_p,
          region, threads, columns_a, columns_b);
  const R_xlen_t n = call.n;
  // No terms: the R layer does not read them, and on a large table they
  // would cost as much memory as the p-values.
  engine::FeatureOutputs outputs;
  SEXP result = allocate_result(n, false, &outputs);
  if (TYPEOF(counts_a) == INTSXP) {
    const engine::IntegerCountMoments source(
        n, group_table(INTEGER(counts_a), counts_a, s_a, call.offsets_a),
        group_table(INTEGER(counts_b), counts_b, s_b, call.offsets_b),
        REAL(dispersion), call.one_dispersion);
    return run_features(n,
                        &engine::load_from_counts<engine::IntegerCountMoments>,
                        &source, outputs, call.options, call.threads, result);
  }
  const engine::DoubleCountMoments source(
      n, group_table(REAL(counts_a), counts_a, s_a, call.offsets_a),
      group_table(REAL(counts_b), counts_b, s_b, call.offsets_b),
      REAL(dispersion), call.one_dispersion);
  return run_features(n, &engine::load_from_counts<engine::DoubleCountMoments>,
                      &source, outputs, call.options, call.threads, result);
}

// c(row, total): the first row (from 1) whose two tables' counts sum to more
// than an R integer holds, and that sum, or c(0, NA). A row with a missing
// count has no total (its feature is missing) and is passed over.
extern "C" SEXP nbinom_first_large_total(SEXP counts_a, SEXP counts_b) {
  check_tables_of_one_type(counts_a, counts_b);
  const LargeTotal large = first_large_total(counts_a, counts_b);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(result)[0] = static_cast<double>(large.row);
  REAL(result)[1] = large.row > 0 ? large.total : NA_REAL;
  UNPROTECT(1);
  return result;
}

// list(k_a, k_b, mu_a, var_a, mu_b, var_b) from two count tables (integer
// or double matrices of one type, the same number of rows, counts checked
// by the caller), the dispersion (one, or one per row) and each table's
// size factors (one per column); NA where a count or the dispersion is.
extern "C" SEXP nbinom_count_moments(SEXP counts_a, SEXP counts_b,
                                     SEXP dispersion, SEXP s_a, SEXP s_b) {
  const R_xlen_t n =
      check_count_tables(counts_a, counts_b, dispersion, s_a, s_b);
  const char* names[] = {"k_a", "k_b", "mu_a", "var_a", "mu_b", "var_b"};
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 6));
  SEXP result_names = Rf_allocVector(STRSXP, 6);
  Rf_setAttrib(result, R_NamesSymbol, result_names);
  double* out[6];
  for (int i = 0; i < 6; ++i) {
    SEXP column = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(result, i, column);
    SET_STRING_ELT(result_names, i, Rf_mkChar(names[i]));
    out[i] = REAL(column);
  }
  const bool one_dispersion = XLENGTH(dispersion) == 1;
  if (TYPEOF(counts_a) == INTSXP) {
    fill_moments(engine::IntegerCountMoments(
                     n, count_table(INTEGER(counts_a), counts_a, s_a),
                     count_table(INTEGER(counts_b), counts_b, s_b),
                     REAL(dispersion), one_dispersion),
                 out);
  } else {
    fill_moments(engine::DoubleCountMoments(
                     n, count_table(REAL(counts_a), counts_a, s_a),
                     count_table(REAL(counts_b), counts_b, s_b),
                     REAL(dispersion), one_dispersion),
                 out);
  }
  UNPROTECT(1);
  return result;
}

// The status codes by name, from the engine's own enumeration, so that the R
// layer reads them instead of keeping a copy.
extern "C" SEXP nbinom_status_codes() {
  using zarvo::engine::Status;
  const char* names[] = {"ok", "missing", "outside_model", "underflow",
                         "interrupted", "precision"};
  const Status codes[] = {Status::ok, Status::missing, Status::outside_model,
                          Status::underflow, Status::interrupted,
                          Status::precision};
  constexpr int n = sizeof codes / sizeof codes[0];
  static_assert(n == kStatusCount, "every status has its name here");
  SEXP result = PROTECT(Rf_allocVector(INTSXP, n));
  SEXP result_names = Rf_allocVector(STRSXP, n);
  Rf_setAttrib(result, R_NamesSymbol, result_names);
  for (int i = 0; i < n; ++i) {
    INTEGER(result)[i] = static_cast<int>(codes[i]);
    SET_STRING_ELT(result_names, i, Rf_mkChar(names[i]));
  }
  UNPROTECT(1);
  return result;
}

// The first element (from 1) that breaks `kind`'s rule, or 0. Kind 0, a
// count: a finite, non-negative whole number. Kind 1, a dispersion: a
// finite number at or above 0. Either may be R's NA (not another NaN).
// Integer, double and logical vectors are read in place, with no copy.
extern "C" SEXP nbinom_first_invalid(SEXP x, SEXP kind) {
  if (TYPEOF(kind) != INTSXP || XLENGTH(kind) != 1 ||
      (INTEGER(kind)[0] != 0 && INTEGER(kind)[0] != 1)) {
    Rf_error("`kind` must be 0L (count) or 1L (dispersion)");
  }
  if (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP && TYPEOF(x) != LGLSXP) {
    Rf_error("`x` must be an integer, double or logical vector, not %s",
             Rf_type2char(TYPEOF(x)));
  }
  const bool whole = INTEGER(kind)[0] == 0;
  return Rf_ScalarReal(static_cast<double>(first_invalid(x, whole)));
}

// For each status code from 0, how many features have it and the first of
// them (from 1, or 0): a 2 x kStatusCount double matrix for the warnings,
// which on millions of features would otherwise compare every status with
// each code.
extern "C" SEXP nbinom_status_summary(SEXP status) {
  if (TYPEOF(status) != INTSXP) Rf_error("`status` must be an integer vector");
  constexpr int kCodes = kStatusCount;
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, 2, kCodes));
  double* out = REAL(result);
  for (int c = 0; c < 2 * kCodes; ++c) out[c] = 0.0;
  const int* v = INTEGER(status);
  for (R_xlen_t i = 0; i < XLENGTH(status); ++i) {
    if (v[i] < 0 || v[i] >= kCodes) continue;
    double* code = out + 2 * v[i];
    if (code[0] == 0.0) code[1] = static_cast<double>(i + 1);
    code[0] += 1.0;
  }
  UNPROTECT(1);
  return result;
}
