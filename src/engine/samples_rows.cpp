// The blocked test's rows under the samples model, several at a time.

#include "samples_rows.h"

#include <cstdint>
#include <memory>

#include "buffer.h"
#include "samples_pvalue.h"

namespace zarvo {
namespace engine {
// Works in two passes: the first runs stratified_test on each row and writes the rows it settles,
// while deferred rows become queries; the second answers those queries in one call and writes them
// at their own indices. Rows therefore do not reach out in row order.
void samples_test_rows(const double* counts, std::ptrdiff_t rows,
                       std::ptrdiff_t begin, std::ptrdiff_t end,
                       const BlockDesign& design, const double* dispersion,
                       bool one_dispersion, const TestOptions& options,
                       BlockStatistic statistic, const FeatureOutputs& out) {
  if (end <= begin) return;
  const std::size_t n = static_cast<std::size_t>(end - begin);
  auto dispersion_of = [&](std::ptrdiff_t i) {
    return dispersion[one_dispersion ? 0 : i];
  };
  // Sized once and never regrown, because the queries hold pointers to the means inside these
  // elements until samples_log_pvalues returns. Slots count from begin: with begin 100, row 103
  // uses slot 3 but still reads counts + 103.
  std::unique_ptr<ScaledSamples[]> scaled(new ScaledSamples[n]);
  Buffer<SamplesQuery> queries;
  Buffer<std::ptrdiff_t> asked;  // each query's row
  for (std::ptrdiff_t i = begin; i < end; ++i) {
    ScaledSamples& s = scaled[static_cast<std::size_t>(i - begin)];
    const TestResult r =
        stratified_test(counts + i, rows, design, dispersion_of(i),
                        SumModel::samples, options, statistic, &s);
    // For a deferred row r is not the answer and is dropped.
    if (!s.deferred) {
      out.put(i, r);
      continue;
    }
    queries.push_back(
        SamplesQuery{s.k_a, s.k_sum, &s.means_a, &s.means_b, dispersion_of(i)});
    // Pushed in step with queries, so asked[q] is the row of queries[q], log_p[q] and ok[q].
    asked.push_back(i);
  }
  if (queries.size() == 0) return;
  Buffer<double> log_p(queries.size());
  std::unique_ptr<bool[]> ok(new bool[queries.size()]);
  samples_log_pvalues(queries.data(), queries.size(), options.region,
                      options.mid_p, log_p.data(), ok.get());
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const std::ptrdiff_t i = asked[q];
    if (!ok[q]) {
      // Where the scaled sums fall short, the row's own test goes on to
      // the log-space distribution.
      ScaledSamples skip;
      skip.skip = true;
      out.put(i, stratified_test(counts + i, rows, design, dispersion_of(i),
                                 SumModel::samples, options, statistic,
                                 &skip));
      continue;
    }
    // A total of k_sum splits k_sum + 1 ways, as k_a runs from 0 to k_sum: a total of 9 gives 10.
    out.put(i, from_log_p(log_p[q], static_cast<double>(queries[q].k_sum + 1),
                          options));
  }
}

}  // namespace engine
}  // namespace zarvo
