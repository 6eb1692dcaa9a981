// Registration of the engine's routines. Unlike the package's published
// library, the engine is reached through its registered symbols only: dynamic
// lookup is off and symbols are forced, so no other library's symbol of the
// same name can be called by mistake.

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "blocks_routines.h"
#include "engine_routines.h"
#include "block_steps_routines.h"
#include "count_scan_routines.h"
#include "log_cpm_routines.h"
#include "results_routines.h"
#include "started_test_routines.h"
#include "table_prepare_routines.h"
#include "table_routines.h"

namespace {

// Binds the names that R code uses to the engine's C entry points, and hands that table to R once,
// when the shared library loads. Each entry pairs a name with a function pointer and the number of
// arguments that .Call must pass. The cast to DL_FUNC erases the signature, so the compiler cannot
// compare that number with the header: nbinom_test_features declares twelve SEXP parameters and is
// entered with 12, and a parameter added there needs the same change here. R finds the table's
// length by reading up to the null name, so the all-null entry must stay last.
const R_CallMethodDef engine_call_methods[] = {
    {"nbinom_test_features", reinterpret_cast<DL_FUNC>(&nbinom_test_features),
     12},
    {"nbinom_status_codes", reinterpret_cast<DL_FUNC>(&nbinom_status_codes),
     0},
    {"nbinom_first_invalid", reinterpret_cast<DL_FUNC>(&nbinom_first_invalid),
     2},
    {"nbinom_status_summary",
     reinterpret_cast<DL_FUNC>(&nbinom_status_summary), 1},
    {"nbinom_count_moments", reinterpret_cast<DL_FUNC>(&nbinom_count_moments),
     5},
    {"nbinom_test_blocked", reinterpret_cast<DL_FUNC>(&nbinom_test_blocked),
     12},
    {"nbinom_test_counts", reinterpret_cast<DL_FUNC>(&nbinom_test_counts), 13},
    {"nbinom_first_large_total",
     reinterpret_cast<DL_FUNC>(&nbinom_first_large_total), 2},
    {"nbinom_group_sums", reinterpret_cast<DL_FUNC>(&nbinom_group_sums), 2},
    {"nbinom_log_fold_change",
     reinterpret_cast<DL_FUNC>(&nbinom_log_fold_change), 6},
    {"nbinom_exp", reinterpret_cast<DL_FUNC>(&nbinom_exp), 1},
    {"nbinom_bh_adjust", reinterpret_cast<DL_FUNC>(&nbinom_bh_adjust), 3},
    {"nbinom_shared_columns",
     reinterpret_cast<DL_FUNC>(&nbinom_shared_columns), 2},
    {"nbinom_shared_write", reinterpret_cast<DL_FUNC>(&nbinom_shared_write),
     3},
    {"nbinom_shared_read", reinterpret_cast<DL_FUNC>(&nbinom_shared_read), 1},
    {"nbinom_log_cpm", reinterpret_cast<DL_FUNC>(&nbinom_log_cpm), 4},
    {"nbinom_bh_adjust_values",
     reinterpret_cast<DL_FUNC>(&nbinom_bh_adjust_values), 2},
    {"nbinom_decreasing_order",
     reinterpret_cast<DL_FUNC>(&nbinom_decreasing_order), 1},
    {"nbinom_distinct_strings",
     reinterpret_cast<DL_FUNC>(&nbinom_distinct_strings), 1},
    {"nbinom_table_columns",
     reinterpret_cast<DL_FUNC>(&nbinom_table_columns), 10},
    {"nbinom_shared_release",
     reinterpret_cast<DL_FUNC>(&nbinom_shared_release), 1},
    {"nbinom_filter_rows", reinterpret_cast<DL_FUNC>(&nbinom_filter_rows), 5},
    {"nbinom_column_summaries",
     reinterpret_cast<DL_FUNC>(&nbinom_column_summaries), 1},
    {"nbinom_tmm_log_factors",
     reinterpret_cast<DL_FUNC>(&nbinom_tmm_log_factors), 5},
    {"nbinom_test_counts_start",
     reinterpret_cast<DL_FUNC>(&nbinom_test_counts_start), 14},
    {"nbinom_scan_counts", reinterpret_cast<DL_FUNC>(&nbinom_scan_counts), 2},
    {"nbinom_test_counts_dealt",
     reinterpret_cast<DL_FUNC>(&nbinom_test_counts_dealt), 15},
    {"nbinom_test_counts_finish",
     reinterpret_cast<DL_FUNC>(&nbinom_test_counts_finish), 1},
    {"nbinom_test_counts_cancel",
     reinterpret_cast<DL_FUNC>(&nbinom_test_counts_cancel), 1},
    {"nbinom_table_prepare",
     reinterpret_cast<DL_FUNC>(&nbinom_table_prepare), 4},
    {"nbinom_table_fill", reinterpret_cast<DL_FUNC>(&nbinom_table_fill), 11},
    {nullptr, nullptr, 0},
};

}  // namespace

// R looks this function up by name on loading the library, so the part after R_init_ must match
// the library's name. C linkage keeps the name unmangled, and attribute_visible keeps it exported
// even when other symbols are hidden by default.
extern "C" attribute_visible void R_init_ZarvoEngine(DllInfo* dll) {
  // The tables are taken in the order .C, .Call, .Fortran, .External; only .Call has routines.
  R_registerRoutines(dll, nullptr, engine_call_methods, nullptr, nullptr);
  // A name missing from the table now fails instead of being searched for among the library's
  // exports.
  R_useDynamicSymbols(dll, FALSE);
  // With this set, .Call needs the registered symbol object; a routine's name given as a character
  // string is refused.
  R_forceSymbols(dll, TRUE);
}
