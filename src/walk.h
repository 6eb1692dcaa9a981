// The two-ended walk over a range of splits, independent of any density.
//
// The walk is a template over the split probability so that tests can inject a
// density that makes one rule visible, a fuzzer can drive it, and a benchmark
// can count evaluations; the library itself instantiates it once, with the
// negative binomial split probability (nbinom_split.h).
//
// Positions and the stride are 64-bit: every range with ends in the 32-bit
// range walks without signed overflow, and wherever the 32-bit arithmetic
// would not overflow the results are identical to it.

#ifndef ZARVO_WALK_H
#define ZARVO_WALK_H

#include <cmath>
#include <cstdint>

namespace zarvo {

// The two sums over one range of splits.
struct ProbSums {
  double total;  // approximate sum of P over the range
  double tail;   // approximate sum of P over the splits with P <= p_obs
};

// A recent relative change above this hands the next move to the other end.
// It is fixed on purpose: it steers the walk, while `eps` sets its accuracy.
constexpr double kHandOverChange = 0.01;

// |base - other| / base. Ordered comparisons against it are false when it is
// NaN (0/0, both values underflowed), and x/0 = +Inf always counts as large.
inline double relative_change(double base, double other) {
  return std::fabs(base - other) / base;
}

// The stride after a move whose values changed by less than eps:
// max(step + 1, floor(1.5 * step)), so 1, 2, 3, 4, 6, 9, 13, 19, ...
inline std::int64_t grown_stride(std::int64_t step) {
  const double widened = 1.5 * static_cast<double>(step);
  if (static_cast<double>(step + 1) > widened) return step + 1;
  return static_cast<std::int64_t>(widened);
}

// Credits `count` splits between the evaluated point `cur` (where the moving
// end was) and `p` (where it lands). The total takes the smaller value, the
// tail the larger one, or, when p_obs lies between them, cur's share of the
// move that linear interpolation puts at or below p_obs. A NaN p picks cur in
// both min and max, and never lets anything into the tail.
inline void credit_long_move(double p, double cur, double count, double p_obs,
                             ProbSums& sums) {
  sums.total += (p < cur ? p : cur) * count;
  if (p_obs >= p) {
    if (p_obs >= cur) {
      sums.tail += (p > cur ? p : cur) * count;
    } else {
      sums.tail += (count * cur) * std::fabs((p_obs - p) / (cur - p));
    }
  }
}

// Sums split_prob(k) over k_lo ... k_hi, walking from both ends towards each
// other with a shared stride that grows while P changes by less than eps.
// Every split of the range is counted once: a range with k_lo > k_hi is empty
// and evaluates nothing, and the move that closes the gap credits only the
// splits strictly between the two ends, since the other end already counted
// the split it stands on.
template <class SplitProb>
ProbSums walk_from_both_ends(std::int64_t k_lo, std::int64_t k_hi, double p_obs,
                             double eps, SplitProb&& split_prob) {
  ProbSums sums{0.0, 0.0};
  if (k_lo > k_hi) return sums;
  if (k_lo == k_hi) {
    const double p = split_prob(k_lo);
    sums.total += p;
    if (p_obs >= p) sums.tail += p;
    return sums;
  }

  double cur_lo = split_prob(k_lo);
  double cur_hi = split_prob(k_hi);
  sums.total = cur_lo + cur_hi;
  if (p_obs >= cur_lo) sums.tail += cur_lo;
  if (p_obs >= cur_hi) sums.tail += cur_hi;

  double prev_lo = cur_lo;
  double prev_hi = cur_hi;
  std::int64_t lo = k_lo;
  std::int64_t hi = k_hi;
  std::int64_t step = 1;

  while (lo < hi) {
    // A large recent change at one end gives the move to the other end;
    // otherwise the end with the larger probability moves, high on ties.
    bool move_low;
    if (relative_change(prev_hi, cur_hi) > kHandOverChange) {
      move_low = true;
    } else if (relative_change(prev_lo, cur_lo) > kHandOverChange) {
      move_low = false;
    } else {
      move_low = cur_lo > cur_hi;
    }

    const double cur = move_low ? cur_lo : cur_hi;
    if (move_low) {
      if (lo + step <= hi) {
        lo += step;
      } else {
        step = hi - lo;
        lo = hi;
      }
    } else {
      if (hi - step >= lo) {
        hi -= step;
      } else {
        step = hi - lo;
        hi = lo;
      }
    }

    if (lo >= hi) {
      // Landed on the other end: its split is counted already, and its value
      // stands in for p, so only the splits in between are credited.
      const double p = move_low ? cur_hi : cur_lo;
      const std::int64_t between = step - 1;
      if (between >= 1) {
        credit_long_move(p, cur, static_cast<double>(between), p_obs, sums);
      }
      break;
    }

    const double p = split_prob(move_low ? lo : hi);
    if (step == 1) {
      sums.total += p;
      if (p_obs >= p) sums.tail += p;
    } else {
      credit_long_move(p, cur, static_cast<double>(step), p_obs, sums);
    }

    if (eps > relative_change(cur, p)) step = grown_stride(step);

    if (move_low) {
      prev_lo = cur;
      cur_lo = p;
    } else {
      prev_hi = cur;
      cur_hi = p;
    }
  }
  return sums;
}

}  // namespace zarvo

#endif  // ZARVO_WALK_H
