// The grid total: the total of a wide single-peaked split distribution from
// its values at every h-th split. By Poisson summation, the sum over the
// integers and h times the sum over a grid of step h both equal the integral
// of the smooth interpolant, up to its Fourier transform at 2 pi and at
// 2 pi m / h. For a Gaussian-like peak of width sigma that decays as
// exp(-2 pi^2 sigma^2 / h^2), about exp(-79) for h = sigma / 2 (tried
// first) and exp(-178) for h = sigma / 3 (where that fails); where the
// peak is skewed or near an end of the range, the transform decays more
// slowly, as exp(-c / h). The interpolant is cut off (smoothly, in the
// argument) where P is below kGridFloor times its peak, inside 0 ... n, so
// the ends of the range never enter. The grid is checked against itself: its
// even and its odd points are two grids of step 2h, whose errors cancel in
// their mean, the full grid. Under either decay the full grid's error is at
// most the square of the half grids' (the exponent doubles, or grows
// fourfold), so a disagreement of at most kGridAgreement leaves the total
// accurate to about 1e-16.
//
// Applies to a single peak (two runs) at least kGridMinSigma wide, away from
// the ends of the range, where the total has no closed form and the splits
// are not far out; the two half grids must agree. Otherwise the total is
// summed split by split.

#ifndef ZARVO_ENGINE_GRID_TOTAL_H
#define ZARVO_ENGINE_GRID_TOTAL_H

#include <cstdint>

#include "split_model.h"

namespace zarvo {
namespace engine {

// The width of a peak inside the range, from the curvature of log P there;
// 0 where it has none.
double peak_width(const SplitModel& model, std::int64_t peak);

// The log total relative to the model's reference, given the peak's split
// and its log P; false where the grid does not apply.
bool grid_log_total(const SplitModel& model, std::int64_t peak,
                    double log_peak, double sigma, double* log_total,
                    double* steps);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_GRID_TOTAL_H
