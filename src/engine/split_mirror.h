// Whether a feature's split distribution is its own mirror image,
// P(k) = P(n - k) for every k: both groups have the same mean and the same
// size (equal designs with equal size factors under the null's common
// mean). There log P(k) and log P(n - k) are the same two log densities
// added in the other order, so they agree to the last bit, and a tail, a
// tail's first split and the centre formula's nodes and derivatives on one
// side give the other side's without being formed again. Far out the model
// takes its log ratios from forms that start at the observed split, which
// are not symmetric in rounding: no mirror there.

#ifndef ZARVO_ENGINE_SPLIT_MIRROR_H
#define ZARVO_ENGINE_SPLIT_MIRROR_H

#include "split_model.h"

namespace zarvo {
namespace engine {

inline bool splits_mirror(const SplitModel& model) {
  const GroupMoments& a = model.group_a();
  const GroupMoments& b = model.group_b();
  return !model.far_out() && a.mu == b.mu && a.theta == b.theta &&
         a.size == b.size;
}

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_SPLIT_MIRROR_H
