// The closed-form total: where both groups share theta, the sum of two
// negative binomial counts with one prob is negative binomial with the sizes
// added, so the total over every split is one density.
//
// Applies where both groups share theta, or their thetas differ by a tilt
// delta small enough for a second-order correction (|delta| n <= kMaxTilt),
// and where the splits are not far out (the one large log density would
// then be rounded beside the tails' stepped values).

#ifndef ZARVO_ENGINE_CLOSED_FORM_TOTAL_H
#define ZARVO_ENGINE_CLOSED_FORM_TOTAL_H

#include <cstdint>

#include "group_moments.h"

namespace zarvo {
namespace engine {

// The log of the total over every split of n, on the densities' absolute
// scale; false where the thetas are too far apart.
bool closed_form_log_total(std::int64_t n, const GroupMoments& a,
                           const GroupMoments& b, double* log_total);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_CLOSED_FORM_TOTAL_H
