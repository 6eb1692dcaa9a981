// p-values from a whole distribution in log space.

#include "distribution_pvalue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "log_add.h"
#include "split_distribution.h"
#include "tolerances.h"

namespace zarvo {
namespace engine {
namespace {

// Sums the log probabilities of a rejection region, takes off half of the tied mass for a mid
// p-value, then subtracts the log of the whole window's sum and caps the result at 0. One entry
// point finds the region by comparing probabilities or splitting at the observed index, the other
// is handed it as ranges of values. Everything stays in logs, so a tail too small for a double
// still has a finite result.
constexpr double kLog2 = 0.693147180559945309417232121458;

// log(exp(a) - exp(b) / 2) for b <= a: the tail less half of a part of it.
double less_half(double log_whole, double log_part) {
  // An empty part leaves the tail as it is; with both at -INFINITY the difference below would be
  // NaN.
  if (!(log_part > -INFINITY)) return log_whole;
  return log_whole + std::log1p(-0.5 * std::exp(log_part - log_whole));
}

// Two-pass log-sum of the values that `keep` selects.
template <class Keep>
double log_sum_where(const double* v, std::int64_t size, Keep keep) {
  double top = -INFINITY;
  for (std::int64_t i = 0; i < size; ++i) {
    if (keep(v[i])) top = std::max(top, v[i]);
  }
  // Nothing selected, or only zero probabilities: v - top would be NaN below.
  if (!(top > -INFINITY)) return -INFINITY;
  double sum = 0.0;
  for (std::int64_t i = 0; i < size; ++i) {
    // Scaling by the largest term keeps exp() from underflowing: two values of -1000 sum to 2 here
    // and give -1000 + log(2).
    if (keep(v[i])) sum += std::exp(v[i] - top);
  }
  return top + std::log(sum);
}

}  // namespace

double log_pvalue_of_distribution(const double* log_p, std::int64_t size,
                                  std::int64_t observed, Region region,
                                  bool mid_p) {
  const double log_total = log_sum_exp(log_p, 0, size);
  const double log_obs = log_p[observed];
  double log_tail = NAN;
  switch (region) {
    case Region::smallp: {
      const double log_tie = std::log1p(kTieTolerance);
      const double threshold = log_obs + log_tie;
      // The tied band reaches both ways from the observed value but stays under the threshold, so
      // its mass is part of the tail, as less_half() needs.
      const double tie_floor = log_obs - log_tie;
      log_tail = log_sum_where(log_p, size,
                               [&](double v) { return v <= threshold; });
      if (mid_p) {
        const double log_tied = log_sum_where(log_p, size, [&](double v) {
          return v <= threshold && v >= tie_floor;
        });
        log_tail = less_half(log_tail, log_tied);
      }
      break;
    }
    case Region::doubletail: {
      // Both tails include the observed index, so each can give up half of it.
      double lower = log_sum_exp(log_p, 0, observed + 1);
      double upper = log_sum_exp(log_p, observed, size);
      if (mid_p) {
        lower = less_half(lower, log_obs);
        upper = less_half(upper, log_obs);
      }
      // Doubling can pass the total: for 0.25, 0.5, 0.25 observed in the middle, both tails are
      // 0.75 and the cap below turns 1.5 into 1.
      log_tail = kLog2 + std::min(lower, upper);
      break;
    }
    case Region::deviance:
      return NAN;
  }
  return std::min(0.0, log_tail - log_total);
}

double log_pvalue_in_region(const double* log_p, std::int64_t size,
                            std::int64_t first, const DevianceRegion& region,
                            bool mid_p) {
  const double log_total = log_sum_exp(log_p, 0, size);
  // The values from..to (inclusive), as indices clipped to the window.
  auto log_sum = [&](std::int64_t from, std::int64_t to) {
    // With first = 10 and size = 5, values 8 to 12 become indices [0, 3); a range wholly outside
    // gives begin >= end and no mass.
    const std::int64_t begin = std::max<std::int64_t>(from - first, 0);
    const std::int64_t end = std::min<std::int64_t>(to - first + 1, size);
    return begin < end ? log_sum_exp(log_p, begin, end) : -INFINITY;
  };
  const std::int64_t last = first + size - 1;
  // The two sides are added separately, so they must not overlap, or shared values would count
  // twice.
  const double log_region =
      region.everything ? log_total
                        : log_add(log_sum(first, region.last_left),
                                  log_sum(region.first_right, last));
  double log_tail = log_region;
  if (mid_p) {
    const double log_tied =
        log_add(log_sum(region.tie_left_from, region.last_left),
                log_sum(region.tie_right_from, region.tie_right_to));
    log_tail = less_half(log_region, log_tied);
  }
  return std::min(0.0, log_tail - log_total);
}

}  // namespace engine
}  // namespace zarvo
