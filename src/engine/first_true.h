// The first t in lo ... hi at which a predicate that is false and then true
// along the range holds, or hi + 1 where it never does. A gallop from a
// guess brackets the change in a number of tests of the order of the log
// of its distance from the guess, and bisection closes the bracket: at most
// some 2 log2(hi - lo + 1) tests, and a few where the guess is good. The
// deviance regions of one block and of several search their edges with it.

#ifndef ZARVO_ENGINE_FIRST_TRUE_H
#define ZARVO_ENGINE_FIRST_TRUE_H

#include <algorithm>
#include <cstdint>

namespace zarvo {
namespace engine {

template <typename Predicate>
std::int64_t first_true(std::int64_t lo, std::int64_t hi, std::int64_t guess,
                        Predicate holds) {
  if (lo > hi) return hi + 1;
  guess = std::min(std::max(guess, lo), hi);
  std::int64_t last_false = lo - 1;  // lo - 1 and hi + 1 stand for the
  std::int64_t found = hi + 1;       // ends, never tested
  if (holds(guess)) {
    found = guess;
    for (std::int64_t step = 1;; step *= 2) {
      const std::int64_t t = guess - step;
      if (t < lo) break;
      if (!holds(t)) {
        last_false = t;
        break;
      }
      found = t;
    }
  } else {
    last_false = guess;
    for (std::int64_t step = 1;; step *= 2) {
      const std::int64_t t = guess + step;
      if (t > hi) break;
      if (holds(t)) {
        found = t;
        break;
      }
      last_false = t;
    }
  }
  while (found - last_false > 1) {
    const std::int64_t mid = last_false + (found - last_false) / 2;
    if (holds(mid)) {
      found = mid;
    } else {
      last_false = mid;
    }
  }
  return found;
}

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_FIRST_TRUE_H
