// The tail formula: a tail of a wide peak by the Euler-Maclaurin formula,
// from every h-th split and the derivatives of log P at the tail's first
// split b. With f(t) = P(b + dir t) / P(b) and its interpolant through the
// log-gamma functions, the formula for the sum over the integers and the
// same formula for step h give, for t = 0, 1, ... and t = 0, h, 2h, ...,
//   sum f(t) = h sum f(jh) + (1 - h) / 2
//              - sum_i B_2i / (2i)! (1 - h^2i) f^(2i-1)(0) + R - R_h,
// where the rests R, R_h are the interpolant's Fourier transform at 2 pi and
// 2 pi / h: about exp(-2 pi^2 sigma^2 / h^2) < 1e-50 for h <= sigma /
// kEmSigmaPerStep. The step is also at most kEmMaxStepRate / |d log f / dt|
// at t = 0, so the i-th correction is about 2 (h |f'| / 2 pi)^2i of the sum.
// kEmTerms are kept; the derivatives of log f up to order 2 kEmTerms - 1
// come from the polygamma functions, all orders at once (polygammas), and
// the first from split_log_slope, which keeps its digits where the groups'
// slopes nearly cancel.
//
// Applies to the tails of a single peak at least kEmMinSigma wide whose
// total is known (closed form, mixture or grid), where the step is at least
// 8 splits, the first correction left out (estimated from how the last two
// kept shrink) is below kEmLastTerm of the sum, and no point with a share
// above kGridFloor lies within 3h of either end of the range (where the
// interpolant is not smooth at the grid's scale). Otherwise the tail is
// summed split by split.

#ifndef ZARVO_ENGINE_TAIL_FORMULA_H
#define ZARVO_ENGINE_TAIL_FORMULA_H

#include <cstdint>

#include "group_moments.h"
#include "monotone_runs.h"
#include "split_model.h"

namespace zarvo {
namespace engine {

// psi(z) - log(z), and 0 at z = infinity.
double digamma_minus_log(double z);

// psi^(m)(z), m >= 1.
double polygamma(int m, double z);

// The highest order polygammas() hands out.
constexpr int kMaxPolygammaOrder = 24;

// psi^(m)(z) for m = 1 ... orders (orders <= kMaxPolygammaOrder) into
// out[0 ... orders - 1], as polygamma() gives each.
void polygammas(double z, int orders, double* out);

// d^m/dy^m of log(Gamma(y + size) / Gamma(y + 1) q^y), one group's log
// density in its count y up to a constant, for m = 1 ... orders, into d[0 ...
// orders - 1].
void group_log_derivatives(const GroupMoments& g, double y, int orders,
                           double* d);

// d log P / dx at a real x in [0, n] (the interpolant through the log-gamma
// functions), good to a few ulps of itself even where the groups' own
// slopes nearly cancel (near a wide peak's mode).
double split_log_slope(const SplitModel& model, double x);

// The same for m = 2 ... orders only (d[0] left alone): for callers that
// have the first from split_log_slope.
void group_higher_log_derivatives(const GroupMoments& g, double y, int orders,
                                  double* d);

// log of the sum of P over the run's splits from b on, relative to the
// model's reference, with log_b = log P(b); false where the formula does
// not apply (the caller then sums split by split).
bool em_tail_log_sum(const SplitModel& model, const Run& run, std::int64_t b,
                     double log_b, double sigma, double* log_sum,
                     double* steps);

// The centre of a wide peak by the same formula on a finite stretch: log of
// the sum of P over the splits lo ... hi (lo < hi, on either side of the
// mode), relative to the model's reference, with log_lo = log P(lo) and
// log_hi = log P(hi) so relative. The grid has N + 1 points, N a power of
// two, with a real step h = (hi - lo) / N at most sigma / kEmSigmaPerStep
// and kEmMaxStepRate over the larger slope of the two ends (or up to three
// halvings finer, where the corrections saved cost more than the nodes
// added); the rest, each end's first correction left out, as for a tail. With S(t) = sum over the
// integers 0 ... T of f(t) = P(lo + t) / P(lo), T = hi - lo,
//   S = h (sum_j f(jh) - (f(0) + f(T)) / 2) + (f(0) + f(T)) / 2
//       + sum_i B_2i / (2i)! (1 - h^2i) (f^(2i-1)(T) - f^(2i-1)(0)).
// False where it does not apply (the caller then takes the tails).
bool em_centre_log_sum(const SplitModel& model, std::int64_t lo,
                       std::int64_t hi, double log_lo, double log_hi,
                       double sigma, double* log_sum, double* steps);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_TAIL_FORMULA_H
