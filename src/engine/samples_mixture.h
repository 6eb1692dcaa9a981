// One group's summed count under the samples model as a short mixture, so
// that its log density at any count costs a few hundred operations however
// deep the feature.
//
// The sum of negative binomials of one size r (r = 1 / dispersion) and
// probabilities c_i = t_i / (1 + t_i) (t_i = dispersion x mean) is exactly
//
//   f(x) = sum_j w_j NB(x; R + j, c0),   R = n r,  c0 = the smallest c_i,
//
// with w_j the distribution of a sum of negative binomials of size r and
// probabilities d_i = 1 - t0 / t_i (write each sample's generating function
// in terms of c0's): every weight is positive, and they fall about as
// d_max^j whatever the depth, so the terms that matter at one x are a few
// hundred around the mode of j's share, wherever x lies. The weights come
// from the same positive recurrence as the samples' own pmf, over j instead
// of x, so they keep their digits.
//
// For r >= 1 the weights are log-concave (each d_i's negative binomial
// is), and so are NB(x; R + j, c0) in j, so the terms' ratio falls with j:
// the sum starts at its largest term and stops on each side where a
// geometric bound on what is left is below 1e-17 of the sum. Where that
// bound is not reached inside the weights computed, the value is declined.

#ifndef ZARVO_ENGINE_SAMPLES_MIXTURE_H
#define ZARVO_ENGINE_SAMPLES_MIXTURE_H

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "buffer.h"

namespace zarvo {
namespace engine {

class GroupMixture {
 public:
  // The mixture for the group's means (all positive) and the dispersion
  // (in (0, 1]), with weights enough for counts up to x_max; false where it
  // does not apply or would need more than kMostTerms weights.
  bool build(const Buffer<double>& means, double dispersion, double x_max);

  // log f(x) at a real x >= 0 (the interpolant of the counts' pmf through
  // the gamma function, smooth in x); false where the terms' bound fails.
  bool log_density(double x, double* out) const;

  // The most weights a group may need.
  static constexpr std::size_t kMostTerms = 200000;

 private:
  double t0_ = 0.0;    // the smallest dispersion x mean
  double size_ = 0.0;  // R
  // log w_j, and the terms' ratio at x, t_(j+1)(x) / t_j(x) = (w_(j+1) /
  // w_j) (1 - c0) (1 + x / (R + j)), as base_[j] + x step_[j].
  Buffer<double> log_w_;
  Buffer<double> base_;
  Buffer<double> step_;
};

// The split of a total n between two groups, each a mixture: log f_A(k) +
// log f_B(n - k), whose sum over k is the density of all the samples' sum
// at n, itself a mixture of the same form: the split distribution's total
// at the cost of one density.
class MixtureSplit {
 public:
  bool build(const Buffer<double>& means_a, const Buffer<double>& means_b,
             double dispersion, std::int64_t total);
  // log f_A(k) + log f_B(n - k) at a real k in [0, n].
  bool log_split(double k, double* out) const;
  // log of the sum of exp(log_split(k)) over k = 0 ... n.
  double log_total() const { return log_total_; }
  std::int64_t total() const { return total_; }

 private:
  GroupMixture a_, b_;
  std::int64_t total_ = 0;
  double log_total_ = NAN;
};

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_SAMPLES_MIXTURE_H
