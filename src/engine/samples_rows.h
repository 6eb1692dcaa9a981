// The blocked test's rows under the samples model, several at a time: each
// row as stratified_test tests it, but the rows that take the samples
// model's scaled sums are answered together (samples_log_pvalues), so that
// their recurrences share the vector lanes. The results are those of
// stratified_test row by row, bit for bit.

#ifndef ZARVO_ENGINE_SAMPLES_ROWS_H
#define ZARVO_ENGINE_SAMPLES_ROWS_H

#include <cstddef>

#include "feature_pvalue.h"
#include "feature_threads.h"
#include "stratified_test.h"

namespace zarvo {
namespace engine {

// Rows [begin, end) of a count matrix stored by column (`rows` a column),
// with dispersion[i] for row i (dispersion[0] for all where
// one_dispersion), into `out` at the rows' indices. The counts are as
// stratified_test takes them.
void samples_test_rows(const double* counts, std::ptrdiff_t rows,
                       std::ptrdiff_t begin, std::ptrdiff_t end,
                       const BlockDesign& design, const double* dispersion,
                       bool one_dispersion, const TestOptions& options,
                       BlockStatistic statistic, const FeatureOutputs& out);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_SAMPLES_ROWS_H
