// The deviance region: every split whose deviance (split_deviance.h) is at
// least the observed split's.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "interval_sums.h"
#include "log_add.h"
#include "region_pvalue.h"
#include "first_true.h"
#include "split_deviance.h"
#include "tolerances.h"

namespace zarvo {
namespace engine {

DevianceRegion deviance_region(std::int64_t k_a, std::int64_t n,
                               const GroupMoments& a, const GroupMoments& b,
                               bool with_ties) {
  // The searches below come back to the same splits and their neighbours
  // (a minimum's test needs D at k and k + 1, the observed split bounds its
  // own side), so the last deviances are kept by split.
  constexpr int kCached = 16;
  std::int64_t cached_k[kCached];
  double cached_d[kCached];
  for (std::int64_t& k : cached_k) k = -1;
  DevianceRegion region;
  auto deviance = [&](std::int64_t k) {
    const int slot = static_cast<int>(k & (kCached - 1));
    if (cached_k[slot] != k) {
      cached_k[slot] = k;
      cached_d[slot] = split_deviance(a, b, n, k);
      region.evaluations += 1.0;
    }
    return cached_d[slot];
  };

  // D's minimum: the first k at which D stops falling. Where the means add
  // up to the total, the continuous minimum is at mu_a exactly (each
  // group's deviance is least at its mean), and in the Poisson limit it is
  // at n mu_a / (mu_a + mu_b) whatever the means add up to: the guess.
  const double share_a = 1.0 / (1.0 + b.mu / a.mu);
  const std::int64_t guess = static_cast<std::int64_t>(
      std::llround(std::min(static_cast<double>(n), n * share_a)));
  const std::int64_t k_min = first_true(0, n - 1, guess, [&](std::int64_t k) {
    return deviance(k + 1) >= deviance(k);
  });

  const double d_obs = deviance(k_a);
  const double tie = kDevianceTieTolerance * std::fabs(d_obs);
  const double d_low = d_obs - tie;   // at least this: in the region
  const double d_high = d_obs + tie;  // at most this as well: a tie

  // D falls up to k_min and rises after it (up to rounding on the flat
  // floor near k_min, where D is far below any observed value but the
  // smallest, and those splits are ties or in the region either way). The
  // region is [0, L] and [R, n]: L the last split up to k_min with D at
  // least d_low, R the first from k_min on. The observed split bounds its
  // own side; the other side's bound starts from its mirror image.
  const std::int64_t mirror =
      std::min(std::max<std::int64_t>(2 * k_min - k_a, 0), n);
  const bool obs_left = k_a <= k_min;
  std::int64_t last_left =
      first_true(0, k_min, obs_left ? k_a : mirror,
                 [&](std::int64_t k) { return deviance(k) < d_low; }) -
      1;
  std::int64_t first_right =
      first_true(k_min, n, obs_left ? mirror : k_a,
                 [&](std::int64_t k) { return deviance(k) >= d_low; });
  // Whatever rounding does on the floor, the observed split is in.
  if (obs_left) last_left = std::max(last_left, k_a);
  if (!obs_left) first_right = std::min(first_right, k_a);
  region.last_left = last_left;
  region.first_right = first_right;
  region.everything = last_left + 1 >= first_right;
  if (!with_ties) return region;

  // The ties are the inner ends of the two intervals: from the first split
  // up to k_min with D at most d_high to L, and from R to the last split
  // from k_min on with D at most d_high.
  region.tie_left_from =
      first_true(0, last_left, last_left,
                 [&](std::int64_t k) { return deviance(k) <= d_high; });
  region.tie_right_to =
      first_true(first_right, n, first_right,
                 [&](std::int64_t k) { return deviance(k) > d_high; }) -
      1;
  // Where the two intervals meet, the right one starts after the left.
  region.tie_right_from =
      region.everything ? std::max(first_right, last_left + 1) : first_right;
  return region;
}

ExactPvalue deviance_log_pvalue(std::int64_t k_a, std::int64_t k_sum,
                                const GroupMoments& a, const GroupMoments& b,
                                bool mid_p, const std::atomic<bool>* cancel) {
  ExactPvalue result{0.0, 0.0};
  if (k_sum <= 0) return result;
  IntervalSums sums(k_a, k_sum, a, b, cancel);
  if (!sums.valid()) {
    result.log_p = NAN;
    return result;
  }
  const std::int64_t n = k_sum;
  const DevianceRegion region = deviance_region(k_a, n, a, b, mid_p);
  const std::int64_t last_left = region.last_left;
  const std::int64_t first_right = region.first_right;
  const bool everything = region.everything;

  // Where the total is known and the splits outside the region are few (at
  // most kEmCentreSplits, about what the tail formula costs), they are
  // summed instead of the two tails, which then hold most of the total:
  // p = 1 - centre / total, as the small-p region does, kept where p is at
  // least kCentreMinP so that the difference keeps its digits.
  // Without a known total, the region's two tails and the centre between
  // them, each summed once, give it.
  double log_region = NAN;
  double log_total = sums.known_total() ? sums.log_total() : NAN;
  if (everything) {
    log_total = sums.log_total();
    log_region = log_total;
  } else if (sums.known_total() &&
             first_right - last_left - 1 <= kEmCentreSplits) {
    const double centre_share =
        std::exp(sums.log_sum(last_left + 1, first_right - 1) - log_total);
    if (1.0 - centre_share >= kCentreMinP) {
      log_region = log_total + std::log1p(-centre_share);
    }
  }
  if (std::isnan(log_region)) {
    log_region = log_add(sums.log_sum(0, last_left),
                         sums.log_sum(first_right, n));
  }
  if (std::isnan(log_total)) {
    log_total =
        log_add(log_region, sums.log_sum(last_left + 1, first_right - 1));
  }
  double log_p = log_region - log_total;

  if (mid_p) {
    const double log_tied =
        log_add(sums.log_sum(region.tie_left_from, last_left),
                sums.log_sum(region.tie_right_from, region.tie_right_to));
    // region - tied / 2, in log space: the ties are part of the region.
    log_p += std::log1p(-0.5 * std::exp(log_tied - log_region));
  }
  result.log_p = std::min(0.0, log_p);
  result.terms = sums.terms() + region.evaluations;
  return result;
}

}  // namespace engine
}  // namespace zarvo
