// The double tail: twice the smaller of the two one-sided tails.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "interval_sums.h"
#include "log_add.h"
#include "region_pvalue.h"

namespace zarvo {
namespace engine {

ExactPvalue doubletail_log_pvalue(std::int64_t k_a, std::int64_t k_sum,
                                  const GroupMoments& a,
                                  const GroupMoments& b, bool mid_p,
                                  const std::atomic<bool>* cancel) {
  ExactPvalue result{0.0, 0.0};
  if (k_sum <= 0) return result;
  IntervalSums sums(k_a, k_sum, a, b, cancel);
  if (!sums.valid()) {
    result.log_p = NAN;
    return result;
  }
  // The tails are [0, k_a] and [k_a, k_sum], sharing the observed split,
  // whose log P is 0 on the sums' scale. The tail away from the largest
  // split holds only tails of runs and is summed; the other one, where the
  // total is known without summing, is the total less it plus the observed
  // split, so one feature sums no more than one tail. Where the observed
  // split is the largest, both tails hold it and both are summed.
  const std::int64_t top = sums.top_split();
  double log_lower;
  double log_upper;
  if (top != k_a) {
    const bool lower_is_far = k_a < top;
    const double log_far =
        lower_is_far ? sums.log_sum(0, k_a) : sums.log_sum(k_a, k_sum);
    double log_near = sums.log_sum_beside(log_far, 0.0);
    if (std::isnan(log_near)) {
      log_near = lower_is_far ? sums.log_sum(k_a, k_sum) : sums.log_sum(0, k_a);
    }
    log_lower = lower_is_far ? log_far : log_near;
    log_upper = lower_is_far ? log_near : log_far;
  } else {
    log_lower = sums.log_sum(0, k_a);
    log_upper = sums.log_sum(k_a, k_sum);
  }
  // Without a known total the two tails, summed anyway, give it: they
  // share the observed split, P = 1 here, and each holds it, so their sum
  // less 1 loses no digits.
  double log_total;
  if (sums.known_total()) {
    log_total = sums.log_total();
  } else {
    const double log_both = log_add(log_lower, log_upper);
    log_total = log_both + std::log1p(-std::exp(-log_both));
  }
  const double log_smaller = std::min(log_lower, log_upper);
  // With mid-p, 2 S - P(k_a) = S (2 - P(k_a) / S), and S >= P(k_a) = 1 here.
  const double log_tails =
      mid_p ? log_smaller + std::log(2.0 - std::exp(-log_smaller))
            : std::log(2.0) + log_smaller;
  result.log_p = std::min(0.0, log_tails - log_total);
  result.terms = sums.terms();
  return result;
}

}  // namespace engine
}  // namespace zarvo
