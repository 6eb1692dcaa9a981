// The whole null distribution of group A's count given a total, in log
// space, for the tests that need every split at once: the blocked test,
// which convolves one such distribution per block, and the model in which
// each group's sum is the convolution of its samples' negative binomials.

#ifndef ZARVO_ENGINE_SPLIT_DISTRIBUTION_H
#define ZARVO_ENGINE_SPLIT_DISTRIBUTION_H

#include <cstdint>

#include "buffer.h"
#include "group_moments.h"

namespace zarvo {
namespace engine {

// How a group's summed count is modelled.
enum class SumModel {
  moments = 0,  // one negative binomial with the sum's mean and variance
  samples = 1,  // the convolution of its samples' negative binomials
};

// log P(K_a = k | K_a + K_b = k_sum) for k = 0 ... k_sum under the moments
// model, normalised so that the values' log-sum is 0. False where a log
// density is not finite (moments at the edge of the model).
bool moments_split_log_distribution(std::int64_t k_sum, const GroupMoments& a,
                                    const GroupMoments& b,
                                    Buffer<double>* log_p);

// log P(X_1 + ... + X_n = x) for x = 0 ... x_max, where the X_i are
// independent negative binomials with means `means[i]` (each > 0) and the
// one dispersion (variance m + dispersion m^2; 0 is Poisson).
void sample_sum_log_pmf(std::int64_t x_max, const double* means, int n,
                        double dispersion, double* log_pmf);

// The split distribution under the samples model, normalised as above.
bool samples_split_log_distribution(std::int64_t k_sum,
                                    const Buffer<double>& means_a,
                                    const Buffer<double>& means_b,
                                    double dispersion,
                                    Buffer<double>* log_p);

// log of the sum of exp(v[i]), i in [begin, end), relative to the largest
// term so that it neither overflows nor underflows; -Inf for no term.
double log_sum_exp(const double* v, std::int64_t begin, std::int64_t end);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_SPLIT_DISTRIBUTION_H
