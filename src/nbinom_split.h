// The split probability of two independent negative binomial counts with a
// fixed total, parametrised by each group's mean and variance.

#ifndef ZARVO_NBINOM_SPLIT_H
#define ZARVO_NBINOM_SPLIT_H

#include <cstdint>

// After the standard headers: Rmath.h defines function-like macros (beta,
// gamma, ...) that would otherwise clash with <cmath>.
#include <Rmath.h>

namespace zarvo {

// P(k) = dnbinom(k; A) * dnbinom(k_sum - k; B). Invalid moments are not
// checked: whatever the density gives for them (NaN) flows into the sums.
class NbinomSplit {
 public:
  NbinomSplit(std::int64_t k_sum, double mu_a, double var_a, double mu_b,
              double var_b)
      : k_sum_(k_sum),
        size_a_((mu_a * mu_a) / (var_a - mu_a)),
        prob_a_(mu_a / var_a),
        size_b_((mu_b * mu_b) / (var_b - mu_b)),
        prob_b_(mu_b / var_b) {}

  double operator()(std::int64_t k) const {
    // Group A first: the two calls are kept in a fixed order, since operands
    // of * may be evaluated in either.
    const double density_a =
        Rf_dnbinom(static_cast<double>(k), size_a_, prob_a_, 0);
    return density_a *
           Rf_dnbinom(static_cast<double>(k_sum_ - k), size_b_, prob_b_, 0);
  }

 private:
  std::int64_t k_sum_;
  double size_a_;
  double prob_a_;
  double size_b_;
  double prob_b_;
};

}  // namespace zarvo

#endif  // ZARVO_NBINOM_SPLIT_H
