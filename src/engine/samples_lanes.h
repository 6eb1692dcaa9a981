// The samples model's group pmfs for several features at once, one group
// of one feature a vector lane. One feature's recurrence is a short chain of
// dependent operations a step, so alone it waits on the latency of each;
// the lanes of other features fill those waits, and the sums over samples
// stay within a lane instead of across lanes. Each lane takes exactly the
// operations it would take alone (explicit fused multiply-adds, the same
// order), so what one feature gets does not depend on which features share
// its batch.

#ifndef ZARVO_ENGINE_SAMPLES_LANES_H
#define ZARVO_ENGINE_SAMPLES_LANES_H

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "buffer.h"

namespace zarvo {
namespace engine {

// The recurrence's state is brought back by 2^kScaleStep whenever it leaves
// [2^-kScaleStep, 2^kScaleStep]: exact, since it is a power of two.
constexpr int kScaleStep = 400;

// The range a lane's mantissa is kept in, and the factor that brings a lane
// back into it: a power of two, so exact. A lane that is 0 or not finite is
// left as it is (it fails the caller's checks). Every form of the steps
// rescales by this one rule.
struct ScaleRange {
  double upper = std::ldexp(1.0, kScaleStep);
  double lower = std::ldexp(1.0, -kScaleStep);

  double factor(double x, int* scale) const {
    if (x > upper && x < INFINITY) {
      *scale += 1;
      return lower;
    }
    if (x < lower && x > 0.0) {
      *scale -= 1;
      return upper;
    }
    return 1.0;
  }
};

// Where a group's scale changes: from x on (to the next change) it is
// `scale`.
struct Change {
  std::int64_t x;
  int scale;
};

// One feature's two groups to step: each sample's c = t / (1 + t) and
// a = m / (1 + t) (t = dispersion x mean m), up to the lanes' sample count
// and 0 past a group's own samples (such a sample adds exactly 0). Group
// A's mantissa at x goes to a_at_zero[x] and B's to b_at_zero[-x], for x = 0
// ... x_max and beyond, up to the batch's longest x_max: the caller gives
// both arrays room for that. A scale change is recorded only up to x_max.
struct LanePair {
  const double* c[2];
  const double* a[2];
  std::int64_t x_max;
  double* a_at_zero;
  double* b_at_zero;
  Buffer<Change>* changes[2];  // each begins with {0, 0}
};

// The most pairs one call steps together.
constexpr int kMostLanePairs = 8;

// Whether this processor runs the lanes (four-lane vectors with fused
// multiply-adds); where not, the caller steps each feature alone.
bool lane_steps_available();

// Which registers the steps may use: AVX-512's 32 where the processor has
// them (four vectors a step), or AVX2's 16 (two), which the tests compare
// with them. Either way each lane gets the same values.
enum class LaneRegisters { fastest, sixteen };

// The most samples a group the lanes take: beyond it a lane's state no
// longer fits the registers, and such features are stepped alone.
constexpr int kMostLaneSamples = 8;

// Steps `count` pairs (1 ... kMostLanePairs) together, `samples` (4 or 8,
// the constants filled with 0 up to it) a group, x = 0 ... the largest
// x_max. Lanes past their own x_max go on stepping the same recurrence, so
// they neither stop nor slow the others. Only where
// lane_steps_available().
void lane_pmfs(int samples, const LanePair* pairs, int count,
               LaneRegisters registers = LaneRegisters::fastest);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_SAMPLES_LANES_H
