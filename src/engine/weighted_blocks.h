// The weighted statistic of the blocked test. A block's count of group A
// carries less information about the fold change the more it is dominated by
// the dispersion: the conditional score for a common log fold change is, in
// each block, linear in group A's count with the coefficient
//   mu_a / var_a + mu_b / var_b  =  1 / (1 + phi q S2_a / S_a) + (same for B)
// (q the block's level, S and S2 the groups' summed size factors and their
// squares). The plain sum gives every count the same weight, so a block with
// many counts drowns the others far beyond what it knows. Weighting each
// block by that coefficient, rounded to a small integer, keeps the test exact
// (the weights depend only on what the test conditions on: the block's total,
// its size factors and the dispersion) and its null distribution a
// convolution, of each block's split distribution placed on the lattice
// weight * k.

#ifndef ZARVO_ENGINE_WEIGHTED_BLOCKS_H
#define ZARVO_ENGINE_WEIGHTED_BLOCKS_H

#include <cstddef>
#include <cstdint>

namespace zarvo {
namespace engine {

enum class BlockStatistic {
  sum = 0,       // group A's count summed over the blocks
  weighted = 1,  // summed with the integer weights below
};

// What a block's weight may depend on: never the split of its total.
struct BlockScale {
  double total;       // the block's count over both groups, > 0
  double s_a, s_b;    // each group's summed size factors
  double s2_a, s2_b;  // and their squares
};

// The largest weight: rounded to 1 ... 8, every block's weight is within
// 1/16 of the largest from the score's coefficient, and the power measured
// at 8 is that of the unrounded weights. The convolution's support, and its
// cost, grow with the weights, so a feature takes the coarsest resolution
// that keeps this share of the score's efficiency (the squared correlation
// of the weighted statistic with the score, from the blocks' conditional
// variances): where the blocks' coefficients are nearly equal that is the
// plain sum.
constexpr std::int64_t kWeightResolution = 8;
constexpr double kWeightEfficiency = 0.99;

// weights[j] for each of the n blocks: 1 for the sum; for the weighted
// statistic the score's coefficient scaled so that the largest is the
// resolution, rounded, at least 1, and divided by the weights' greatest
// common divisor, so that blocks with (nearly) equal coefficients, and in
// particular a single block, get weight 1 and the plain sum's test.
void block_weights(const BlockScale* blocks, std::size_t n, double dispersion,
                   BlockStatistic statistic, std::int64_t* weights);

// order[0 ... n) numbers the blocks by ascending weight, ties in their own
// order (so that equal weights, the sum's, keep the order as it is). A
// convolution step costs the running distribution's length times the next
// block's support, and adding block j lengthens it by about weight_j times
// that support: convolving the lightest blocks first costs least.
void lightest_first(const std::int64_t* weights, std::size_t n,
                    std::size_t* order);

// Spreads log_p[0 ... size) (a distribution of k = 0 ... size - 1) onto the
// lattice weight * k: out gets (size - 1) * weight + 1 values, -Inf between
// the lattice points. out must not alias log_p.
void spread_on_lattice(const double* log_p, std::size_t size,
                       std::int64_t weight, double* out);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_WEIGHTED_BLOCKS_H
