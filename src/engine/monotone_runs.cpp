// Finding the monotone runs: the sign of P(k + 1) - P(k) is that of a
// quadratic in k, so it changes at most once on each side of the vertex.

#include "monotone_runs.h"

#include <cstdint>
#include <utility>

namespace zarvo {
namespace engine {

// On each side of the quadratic's vertex the sign changes at most once,
// found by bisection on the exact comparison.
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
