// A brute-force reference for the exact engine: every split of a window of
// the total, its log probability from the densities themselves (no
// recurrence, no cut-off), and the tail, ties and total accumulated in long
// double, each sum relative to its own largest term so that nothing
// underflows however small p is.

#ifndef ZARVO_TESTS_BRUTE_FORCE_H
#define ZARVO_TESTS_BRUTE_FORCE_H

#include <cstdint>

namespace zarvo_test {

// One group's log density at a whole x: Rf_dpois where var == mu, otherwise
// negative binomial with size = mu / theta, theta = (var - mu) / mu: R's
// Rf_dnbinom_mu for sizes below 1e4, and for larger ones, where R's density
// loses digits, a long-double form exact for whole x (brute_force.cpp),
// which far from the Poisson limit leaves out the density at 0, a constant.
double log_group_density(double x, double mu, double var);

// log P(k of k_sum go to group A), up to that constant.
double log_split_prob(std::int64_t k, std::int64_t k_sum, double mu_a,
                      double var_a, double mu_b, double var_b);

struct BruteForce {
  // log p with every split classified by its own log probability l: in the
  // tail where l <= l_obs + log1p(1e-7); with mid-p, half of the splits with
  // |l - l_obs| <= log1p(1e-7) taken off again. min(0, log tail - log total).
  double log_p;
  // The same with each split within `slack` (in log units) of a band edge
  // counted in the way that makes p smallest and largest: the range a
  // correct engine's p may take when its own rounding of l, a few ulps of a
  // recurrence, puts such a split on the other side of the edge.
  double log_p_low;
  double log_p_high;
  // An upper bound on log of the total outside the window, relative to the
  // window's total (-Inf when the window is the whole range): from the step
  // ratio at each end of the window, valid where the splits are
  // log-concave, which the caller asserts.
  double log_outside;
  std::int64_t n_near_edge;  // splits within slack of a band edge
  // The largest |log P| over the window: each log density is rounded
  // relative to its size, so the comparison of two splits whose log P is
  // huge (a total far from the means) carries an error of a few ulps of it,
  // in the brute force as in anything that anchors on the densities.
  double max_abs_log;
};

// Sums the splits lo ... hi of k_sum (0 <= lo <= k_a <= hi <= k_sum).
BruteForce brute_force(std::int64_t k_a, std::int64_t k_sum, double mu_a,
                       double var_a, double mu_b, double var_b, bool mid_p,
                       double slack, std::int64_t lo, std::int64_t hi);

inline BruteForce brute_force(std::int64_t k_a, std::int64_t k_sum,
                              double mu_a, double var_a, double mu_b,
                              double var_b, bool mid_p, double slack = 0.0) {
  return brute_force(k_a, k_sum, mu_a, var_a, mu_b, var_b, mid_p, slack, 0,
                     k_sum);
}

// The two-sided binomial test of k_a successes in k_sum trials with success
// probability prob, by the same tie rule, from the binomial density itself:
// the split of two Poisson counts given their total.
double binomial_log_p(std::int64_t k_a, std::int64_t k_sum, double prob,
                      bool mid_p);

// The other rejection regions, every split classified from its own
// long-double values: region 1 is the double tail, min(0, log 2 + log of
// the smaller of P(K <= k_a) and P(K >= k_a) - log total), with mid-p
// P(K = k_a) taken off the doubled tail once; region 2 is the deviance
// region, the splits whose deviance D (the groups' negative binomial unit
// deviances at k and k_sum - k, from their definition) is at least
// D(k_a) (1 - t), t the engine's deviance tie tolerance, with
// mid-p half of those within that of D(k_a) taken off again.
struct RegionBruteForce {
  double log_p;
  // Deviance region: splits whose D lies within 1e-12 D(k_a) of an
  // edge of the tie band, which rounding could put on either side.
  std::int64_t n_near_edge;
  // The largest |log P| over the splits, as for BruteForce.
  double max_abs_log;
};
RegionBruteForce brute_force_region(std::int64_t k_a, std::int64_t k_sum,
                                    double mu_a, double var_a, double mu_b,
                                    double var_b, int region, bool mid_p);

}  // namespace zarvo_test

#endif  // ZARVO_TESTS_BRUTE_FORCE_H
