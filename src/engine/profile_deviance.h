// The deviance of the blocked statistic S = sum_j w_j K_j (K_j block j's
// count of group A given its total n_j, w_j its whole weight). A value s of
// S is reached by many sets of block splits, each with its own summed
// deviance; S is ordered by the least of them, the profile deviance
//   D*(s) = min { sum_j D_j(k_j) : k_j real in [0, n_j], sum_j w_j k_j = s },
// D_j block j's split deviance (split_deviance.h). The order depends on s
// and on what the test conditions on (the blocks' totals, moments and
// weights) alone, so the test stays exact; with one block (weight 1) it is
// that block's deviance, D*(s) = D_1(s).
//
// Each D_j is convex with D_j' running from -Inf at 0 to +Inf at n_j, so
// the minimum is where every D_j'(k_j) = lambda w_j for one multiplier
// lambda, and each k_j is an increasing function of lambda: one root in
// lambda gives D*(s) for a given s. D* is convex in s with D*'(s) = lambda,
// so its region, like one block's, is two tails found by bisection.

#ifndef ZARVO_ENGINE_PROFILE_DEVIANCE_H
#define ZARVO_ENGINE_PROFILE_DEVIANCE_H

#include <cstddef>
#include <cstdint>

#include "buffer.h"
#include "group_moments.h"
#include "split_deviance.h"

namespace zarvo {
namespace engine {

// One block as the deviance sees it: each group's summed count with the
// moments model's mean and size, the block's total (> 0) and its weight
// (>= 1).
struct DevianceBlock {
  GroupMoments a;
  GroupMoments b;
  std::int64_t total;
  std::int64_t weight;
};

class ProfileDeviance {
 public:
  ProfileDeviance(const DevianceBlock* blocks, std::size_t count);

  // The largest value of S, sum_j w_j n_j.
  std::int64_t top() const { return top_; }
  // The real s at which D* is least (lambda = 0: every block at its own
  // minimum).
  double centre();
  // D*(s) for a whole s in [0, top()].
  double at(std::int64_t s) { return at_real(static_cast<double>(s), nullptr); }
  // D*(s) for a real s in [0, top()], and where `slope` is given, D*'(s)
  // (2 mu, the multiplier; 0 at the ends of the range).
  double at_real(double s, double* slope);
  // How many block deviances the evaluations took.
  double evaluations() const { return evaluations_; }

 private:
  // Each block's split at multiplier mu (half of lambda) into k_, with
  // sum_j w_j k_j in *s, its derivative in mu in *slope and half the summed
  // deviance in *half.
  void solve(double mu, double* s, double* slope, double* half);

  const DevianceBlock* blocks_;
  std::size_t count_;
  std::int64_t top_ = 0;
  double evaluations_ = 0.0;
  // The last solve's multiplier, the sum of splits it reached and that
  // sum's slope in the multiplier.
  double last_mu_ = 0.0;
  double last_sum_ = 0.0;
  double last_slope_ = 0.0;
  // Per block: log(k / (n - k)) at the last multiplier, the t = mu w it
  // solved for and dx/dt there (the next solve's start), and its split k
  // and n - k.
  Buffer<double> x_;
  Buffer<double> t_;
  Buffer<double> slope_;
  Buffer<double> k_;
  Buffer<double> rest_;
};

// The values of S in the deviance region of the observed value: every s
// with D*(s) at least D*(observed) less kDevianceTieTolerance of it,
// [0, last_left] and [first_right, top]; with_ties, also the tied ones, as
// DevianceRegion describes for one block's splits. Values that no set of
// splits reaches (between a weighted lattice's points) may be in it: they
// have no probability.
DevianceRegion profile_deviance_region(const DevianceBlock* blocks,
                                       std::size_t count,
                                       std::int64_t observed, bool with_ties);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_PROFILE_DEVIANCE_H
