// Finding the monotone runs: the sign of P(k + 1) - P(k) is that of a
// quadratic in k, so it changes at most once on each side of the vertex.

#include "monotone_runs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace zarvo {
namespace engine {

// On each side of the quadratic's vertex the sign changes at most once,
// found by bisection on the exact comparison.
namespace {

// The root of c2 k^2 + c1 k + c0 in [lo, hi], rounded down (lo where
// there is none, or it is not a number): by the stable form of the
// quadratic formula.
std::int64_t root_near(double c2, double c1, double c0, std::int64_t lo,
                       std::int64_t hi) {
  const double lo_d = static_cast<double>(lo);
  const double hi_d = static_cast<double>(hi);
  double roots[2] = {NAN, NAN};
  if (c2 == 0.0) {
    if (c1 != 0.0) roots[0] = -c0 / c1;
  } else {
    const double disc = c1 * c1 - 4.0 * c2 * c0;
    if (disc >= 0.0) {
      const double q = -0.5 * (c1 + std::copysign(std::sqrt(disc), c1));
      roots[0] = q / c2;
      if (q != 0.0) roots[1] = c0 / q;
    }
  }
  for (double r : roots) {
    if (r >= lo_d && r <= hi_d) return static_cast<std::int64_t>(r);
  }
  return lo;
}

}  // namespace

int monotone_runs(const SplitModel& model, Run runs[kMaxRuns]) {
  const std::int64_t n = model.n();
  if (n == 0) {
    runs[0] = Run{0, 0, 1};
    return 1;
  }
  // Points where rises() changes, within (0, n): rises(c - 1) != rises(c).
  std::int64_t changes[2];
  int n_changes = 0;
  double c2, c1, c0;
  model.rise_quadratic(&c2, &c1, &c0);
  std::int64_t cuts[3] = {0, n - 1, n - 1};
  int n_segments = 1;
  if (c2 != 0.0) {
    const double vertex = -c1 / (2.0 * c2);
    if (vertex > 0.0 && vertex < static_cast<double>(n - 1)) {
      cuts[1] = static_cast<std::int64_t>(vertex);
      n_segments = 2;
    }
  }
  // Segments [cuts[0], cuts[1]] and [cuts[1] + 1, n - 1] (or just one).
  for (int s = 0; s < n_segments; ++s) {
    std::int64_t lo = s == 0 ? 0 : cuts[1] + 1;
    std::int64_t hi = n_segments == 1 ? n - 1 : (s == 0 ? cuts[1] : n - 1);
    if (lo > hi) continue;
    const bool at_lo = model.rises(lo);
    // A change at the seam between the two segments.
    if (s == 1 && n_changes < 2 && model.rises(lo - 1) != at_lo) {
      changes[n_changes++] = lo;
    }
    if (model.rises(hi) == at_lo) continue;
    // rises(lo) == at_lo != rises(hi): the first k with rises(k) != at_lo.
    // Each segment is monotone in the quadratic, so its one sign change is
    // the root there: tried first, a few splits either side of it (the
    // quadratic's rounding against rises()'s), before bisecting.
    // Each comparison is made once: the window's k - 1 is the previous k.
    const std::int64_t near = root_near(c2, c1, c0, lo, hi);
    const std::int64_t first = std::max(near - 2, lo + 1);
    const std::int64_t last = std::min(near + 3, hi);
    bool before = first <= last && model.rises(first - 1);
    for (std::int64_t k = first; k <= last; ++k) {
      const bool here = model.rises(k);
      if (before == at_lo && here != at_lo) {
        lo = k - 1;
        hi = k;
        break;
      }
      before = here;
    }
    while (hi - lo > 1) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (model.rises(mid) == at_lo) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    if (n_changes < 2) changes[n_changes++] = hi;
  }
  if (n_changes == 2 && changes[1] < changes[0]) std::swap(changes[0], changes[1]);

  // Stretches of constant direction over the splits 0 ... n: a stretch of
  // rises() over k in [s, e] covers the splits s ... e + 1.
  int n_runs = 0;
  std::int64_t first_free = 0;  // splits below this belong to earlier runs
  std::int64_t seg_start = 0;
  for (int c = 0; c <= n_changes; ++c) {
    const std::int64_t seg_end = c < n_changes ? changes[c] - 1 : n - 1;
    const bool rising = model.rises(seg_start);
    const std::int64_t lo = first_free;
    const std::int64_t hi = seg_end + 1;
    if (lo <= hi) {
      runs[n_runs++] = rising ? Run{hi, lo, -1} : Run{lo, hi, 1};
      first_free = hi + 1;
    }
    seg_start = seg_end + 1;
  }
  return n_runs;
}

}  // namespace engine
}  // namespace zarvo
