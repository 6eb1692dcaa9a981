// One feature's test over a design of blocks (patients, litters, batches):
// within each block group A's count given the block's total has its own
// split distribution, from that block's samples alone, and the statistic,
// A's count summed over the blocks, is tested against the convolution of
// those distributions. With one block this is the engine's two-group test,
// and the same model selects how a group's sum is distributed.

#ifndef ZARVO_ENGINE_STRATIFIED_TEST_H
#define ZARVO_ENGINE_STRATIFIED_TEST_H

#include <cstddef>
#include <cstdint>

#include "buffer.h"

#include "feature_pvalue.h"
#include "spectral_convolution.h"
#include "split_distribution.h"
#include "weighted_blocks.h"

namespace zarvo {
namespace engine {

// The samples (columns) of a design. Every block must have samples of both
// groups; the caller leaves out any other.
struct BlockDesign {
  int n_samples;
  const int* group;           // 0 for group A, 1 for group B
  const int* block;           // 0 ... n_blocks - 1
  int n_blocks;
  const double* size_factor;  // > 0 and finite
};

// Where stratified_test is given one, the question it would put to the
// samples model's scaled sums (samples_log_pvalue) instead goes here
// (`deferred`, with the test's result left empty), for the caller to answer
// with several rows' questions at once; where the sums fall short, the row
// is tested again with `skip`, which goes on to the log-space distribution
// as the test would have.
struct ScaledSamples {
  bool skip = false;
  bool deferred = false;
  std::int64_t k_a = 0;
  std::int64_t k_sum = 0;
  Buffer<double> means_a, means_b;
};

// A test's result from its log p: outside the model where that is NaN,
// p on the scale the options ask for.
TestResult from_log_p(double log_p, double terms, const TestOptions& options);

// counts[j * stride] is sample j's count (whole, >= 0, or NaN for missing;
// a feature's total at most 2^31 - 1, which the caller checks). Options as
// for test_feature, method exact only. The deviance region of several
// blocks orders the statistic by its profile deviance (profile_deviance.h),
// which with one block is the two-group test's deviance.
// `statistic` chooses how the blocks' counts of A are summed; with one block
// (or equal weights) every choice is the same test. `tables`, where given,
// are transform tables shared by the call's features (SharedTables).
TestResult stratified_test(const double* counts, std::ptrdiff_t stride,
                           const BlockDesign& design, double dispersion,
                           SumModel model, const TestOptions& options,
                           BlockStatistic statistic = BlockStatistic::sum,
                           ScaledSamples* scaled = nullptr,
                           const SharedTables* tables = nullptr);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_STRATIFIED_TEST_H
