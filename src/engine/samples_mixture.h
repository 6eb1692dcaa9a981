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
  // estimate_reach: whether log_densities will be asked (it then takes
  // log_density's reach at a few counts).
  bool build(const Buffer<double>& means, double dispersion, double x_max,
             bool estimate_reach = true);

  // log f(x) at a real x >= 0 (the interpolant of the counts' pmf through
  // the gamma function, smooth in x); false where the terms' bound fails.
  bool log_density(double x, double* out) const;

  // log f at x[0 ... count) into out[]: several points' sums stepped
  // together over one range of j that holds each point's terms (checked by
  // the same bounds, point by point, after the steps; a point that fails
  // them is summed alone as log_density sums it).
  bool log_densities(const double* x, int count, double* out) const;

  // The weights computed.
  std::size_t terms() const { return weight_.size(); }

  // The most weights a group may need.
  static constexpr std::size_t kMostTerms = 200000;

 private:
  double t0_ = 0.0;    // the smallest dispersion x mean
  double size_ = 0.0;  // R
  // w_j as weight_[j] 2^(600 scale_[j]) exp(log_w0_) (a mantissa and a
  // scale), and the terms' ratio at x, t_(j+1)(x) / t_j(x) = (w_(j+1) /
  // w_j) (1 - c0) (1 + x / (R + j)), as base_[j] + x step_[j].
  double log_w0_ = 0.0;
  Buffer<double> weight_;
  Buffer<int> scale_;
  Buffer<double> base_;
  Buffer<double> step_;
  // How far below and above the largest term the batched sums start and
  // stop: from the terms log_density needed at a few counts up to x_max.
  std::size_t below_ = 0;
  std::size_t above_ = 0;

  double log_weight(std::size_t j) const {
    return std::log(weight_[j]) + log_w0_ +
           static_cast<double>(scale_[j]) * 415.88830833596718;  // 600 log 2
  }
  std::size_t largest_term(double x) const;
  bool evaluate(double x, double* out, std::size_t* below,
                std::size_t* above) const;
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
  // The same at k[0 ... count), by GroupMixture::log_densities.
  bool log_splits(const double* k, int count, double* out) const;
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
