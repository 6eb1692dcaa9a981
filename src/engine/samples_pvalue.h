// The samples model's p-value for one block, summed in scaled doubles: the
// fast path of the samples model, with the log-space distribution
// (split_distribution.h) where its digits would not suffice.

#ifndef ZARVO_ENGINE_SAMPLES_PVALUE_H
#define ZARVO_ENGINE_SAMPLES_PVALUE_H

#include <cstddef>
#include <cstdint>

#include "buffer.h"
#include "feature_pvalue.h"

namespace zarvo {
namespace engine {

// Which form of the recurrence's steps to take: the fastest the processor
// runs (several features a step in four-lane fused multiply-adds, with
// AVX-512's registers where it has them), the same lanes with AVX2's
// sixteen registers only (as on processors without AVX-512, which must give
// the same values), or the two-lane steps every processor runs, one
// feature at a time, which the tests compare them with.
enum class SampleSteps { fastest, sixteen_registers, portable };

// log p for k_a of k_sum under the samples model (means per sample, one
// dispersion), in the region with mid_p. For smallp and doubletail, false
// where the scaled sums cannot give it to full accuracy (the observed split
// below about 1e-289 of the largest scale's, means so large or so small
// that one step of the recurrence leaves the scaled range, or more than 64
// samples a group): the caller then sums in log space. The deviance region
// orders the splits by the deviance of split_deviance.h, each group's sum
// taken with its mean and variance as the moments model takes them, and is
// summed in log space here where the scaled sums fall short: false only
// where a group's moments are outside the model.
bool samples_log_pvalue(std::int64_t k_a, std::int64_t k_sum,
                        const Buffer<double>& means_a,
                        const Buffer<double>& means_b, double dispersion,
                        Region region, bool mid_p, double* log_p,
                        SampleSteps steps = SampleSteps::fastest,
                        bool mixtures = true);

// One feature's question to samples_log_pvalues: the means are the
// caller's and must outlive the call.
struct SamplesQuery {
  std::int64_t k_a;
  std::int64_t k_sum;
  const Buffer<double>* means_a;
  const Buffer<double>* means_b;
  double dispersion;
};

// samples_log_pvalue for each of n queries, into log_p[i] and ok[i] (its
// return value): the same values as one query at a time, bit for bit,
// however the queries are grouped, but several features' recurrences
// stepped together where the processor allows (samples_lanes.h).
// With `mixtures`, a query whose total is at least kMixtureFromTotal takes
// the groups' mixtures first (samples_mixture_pvalue.h), whose cost does
// not grow with the total, and the recurrence only where they decline;
// without, the recurrence always, which the tests compare them with.
void samples_log_pvalues(const SamplesQuery* queries, std::size_t n,
                         Region region, bool mid_p, double* log_p, bool* ok,
                         SampleSteps steps = SampleSteps::fastest,
                         bool mixtures = true);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_SAMPLES_PVALUE_H
