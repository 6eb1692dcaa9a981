// Every tolerance of the exact engine, and the argument for its value, in one
// place: the methods read them from here, and so do the tests that check a
// method's choice or accuracy against them.

#ifndef ZARVO_ENGINE_TOLERANCES_H
#define ZARVO_ENGINE_TOLERANCES_H

#include <cstdint>

namespace zarvo {
namespace engine {

// --- The tie rule (both methods) ---

// Splits whose probability exceeds the observed one by at most this relative
// amount are ties: they count in the tail, and mid-p counts half of them.
// The published walk compares with p_obs * (1 + kTieTolerance), the exact
// engine with log p_obs + log1p(kTieTolerance).
constexpr double kTieTolerance = 1e-7;
// log1p(kTieTolerance), the tie rule's margin in log space (1e-7 - 5e-15 +
// 1e-21 / 3, rounded): a constant instead of a log1p a feature.
constexpr double kLogTieTolerance = 9.999999500000033e-08;

// The walk method's p-value is reported only where the rounding of its
// prob = mu / var moves every split's ratio to the observed one by at most
// this (the error analysis is in feature_pvalue.cpp): a tenth of the tie
// tolerance, so that ties stay ties and p's relative error stays below it.
constexpr double kWalkPrecision = 0.1 * kTieTolerance;

// --- Summing a run (run_sum.h) ---

// What a run may leave out, relative to what it has summed: runs stop once
// the bound on their rest is below this, so the sums carry a relative error
// of at most a few times it from the cut, far below the recurrence's
// rounding.
constexpr double kNegligible = 1e-16;

// Recurrence steps between two exact anchors. A step rounds at most a few
// ulps, so 1024 of them drift by well under 1e-12. An exact log density is
// itself only as good as about 1e-16 of its size, so where it is large (the
// splits are all far out in both groups' tails) anchors come more rarely:
// one never costs more accuracy than the steps it corrects.
constexpr std::int64_t kReanchorSteps = 1024;

// Splits stepped at once on the fast path: their ratios are independent of
// one another (so they pipeline, and vectorise), and the checks run once a
// block. It divides kBoundEvery, which divides kReanchorSteps.
constexpr int kBlock = 16;

// Steps between two tests of the stopping bound on the fast path.
constexpr std::int64_t kBoundEvery = 64;

// A share of the run's start below which a sum tests its bound at every
// step: further down the recurrence would reach the subnormal doubles, whose
// few digits would blur what the sum compares and hands on.
constexpr double kTinyShare = 1e-250;

// --- The split model (split_model.h) ---

// Where the largest split's exact log density exceeds this in size, its
// rounding would show in p beside the recurrence's: the total is then summed
// with the tails, not taken from a closed form, and the anchors within
// kMaxSteppedSplits of the observed split are stepped to from it (or, for
// sizes beyond the gamma form, integrated; beyond it too where the far forms
// would lose digits, far_form_keeps_digits).
constexpr double kFarLogScale = 1e3;
constexpr std::int64_t kMaxSteppedSplits = 10000000;
// Beyond those, the log values come from the split's gamma ratios (the
// gamma form, SplitModel::gamma_form_log_ratio) where both sizes are at most
// this: the ratios are of the size of size log n, so their rounding stays
// below 1e-16 * 1e4 * 22, some 2e-11 in log P, at the largest size. Larger
// sizes (near the Poisson limit) keep the exact log densities.
constexpr double kMaxGammaFormSize = 1e4;
// Beyond this many splits from the reference, far-out log values come from
// the integral of d log P / dk (integrated_log_ratio.cpp) rather than a step
// a split: below it stepping is as cheap as the integral's few hundred
// digammas.
constexpr std::int64_t kStepsBeforeIntegral = 4096;

// --- Centre or tails (plan.h) ---

// With the centre summed, p = 1 - centre / total carries the relative error
// of centre / total (some 1e-14, from the anchors and the recurrence's
// drift between them) times 1 / p; above this p that stays a factor 100 at
// most, far below 1e-10.
constexpr double kCentreMinP = 0.01;

// The centre is tried first when the tail threshold lies within this many
// log units of the largest split (z = 2.6 for a Gaussian peak): p is then
// likely above kCentreMinP, and the centre shorter than the tails.
constexpr double kCentreMaxDrop = 3.3;

// --- The closed-form total (closed_form_total.h) ---

// Near-equal theta (as rounding of the same formula gives) still has the
// closed-form total, corrected to second order in the tilt delta, where
// |delta| * n stays below this: the third-order rest is below 1e-16.
constexpr double kMaxTilt = 1e-5;

// --- The mixture total (mixture_total.h) ---

// Each side of the mixture's terms stops where the geometric bound on its
// rest is below this share of the sum: far below the rounding of the terms
// themselves (some 1e-16 each), so the cut adds nothing visible.
constexpr double kMixtureFloor = 1e-18;
// The mixture is taken where its terms to kMixtureFloor of the mode's are
// estimated at most this many: a step (its ratio, one division) costs some
// 1/40 of the two log densities of a grid point, so 1,000 steps cost about
// what the grid's 36 points do, and beyond that the grid is cheaper.
constexpr double kMixtureMaxTerms = 1000.0;

// --- The grid total (grid_total.h) ---

// The grid needs a peak at least this wide (its step is sigma / 2, or
// sigma / 3 where that fails), where it costs fewer density calls than
// summing the splits.
constexpr double kGridMinSigma = 150.0;
// The grid's step is sigma over this: for a Gaussian-like peak its half
// grids then agree to some 3e-9 (exp(-2 pi^2 / 4 * 4)), within
// kGridAgreement, and the full grid is good to exp(-79).
constexpr double kGridSigmaPerStep = 2.0;
// The step tried next, where the half grids disagree: exp(-177).
constexpr double kGridSigmaPerFineStep = 3.0;
// The grid (and the tail formula's grid) stops where P is below this share
// of its peak (or of the tail's first split): 1e-18 leaves out far less
// than the 1e-10 the p-values need.
constexpr double kGridFloor = 1e-18;
// The even and the odd half grids must agree to this: the full grid's error
// is at most the square of theirs, so the total is then good to about 1e-16.
constexpr double kGridAgreement = 1e-8;

// --- The tail formula (tail_formula.h) ---

// The formula needs a peak at least this wide, where it costs fewer density
// calls than summing the tails split by split.
constexpr double kEmMinSigma = 300.0;
// Half the centre's length up to which the centre is summed even where the
// tails could be had from the formula: about the formula's cost in splits.
constexpr std::int64_t kEmCentreSplits = 3000;
// The step h is at most this over |d log f / dt| at the tail's first split,
// so the i-th correction is about 2 (h |f'| / 2 pi)^2i of the sum.
constexpr double kEmMaxStepRate = 0.5;
// The first correction left out, estimated from how the last two kept
// shrink, must be below this share of the sum.
constexpr double kEmLastTerm = 1e-15;
// Corrections kept: with twelve, a step of sigma / 2.5 leaves the series'
// first term left out near 1e-17 of the sum for a Gaussian-like tail (its
// i-th term is about 2 sqrt((2i)!) (h / (2 pi sigma))^2i), where six needed
// sigma / 5 and twice the density calls. On the depth sweep's draws the
// p-values agree with those at sigma / 10 to 3e-13.
constexpr int kEmTerms = 12;
// The step h is at most sigma over this.
constexpr double kEmSigmaPerStep = 2.5;
// Corrections are kept (up to kEmTerms) until their estimate, from the
// step, the width and the slope at the ends, falls below this, and one
// more: the check on the last two kept then judges the rest.
constexpr double kEmTermFloor = 1e-18;

// --- The deviance region (split_deviance.h, region_deviance.cpp) ---
// Splits whose deviance lies within this of the observed one, relative to
// it, are ties: they count in the region, and mid-p counts half of them.
// Ties are meant for deviances that are equal but for rounding (a split and
// its mirror image in a symmetric design, whose deviances come out equal to
// the bit where the groups' moments do, and to a few ulps where the moments
// differ by rounding). D's own rounding is some 1e-15 of it, near its
// minimum too, where its terms come from series that keep their digits;
// only where a group's size is tiny beside its mean (theta of 1e5 and more)
// does it grow towards theta ulps, and ties may then be missed. A
// looser rule, or a floor, would sweep in neighbours that are genuinely
// less extreme: near the ends of a total of 2^31 - 1, D is some 3e9 and
// changes by only some 40 a split; where the peak is 1e8 wide, D changes by
// some 1e-8 a split at one sd; and at D = 1e-7, next to the minimum, a
// split eight away differed from the observed one by 8e-5 of it (8e-12 in
// all), which an absolute floor of 1e-10 would have tied.
constexpr double kDevianceTieTolerance = 1e-10;

// --- Interval sums of the two-interval regions (interval_sums.h) ---
// An interval that holds the largest split is taken as the total less its
// complement only where the complement is at most this share of the total:
// the difference then carries at most 10 times the relative error of the
// two sums, some 1e-15. Beyond it the interval is summed itself.
constexpr double kMaxComplementShare = 0.9;
// --- The rest of a long run by the smooth formula (smooth_rest.h,
// smooth_sum.h) ---

// A sum along a run tries the smooth formula once it has stepped this many
// splits, and again at each doubling (so a refusal costs at most what the
// sum has cost), and only where more than kSmoothMinRest splits remain:
// below that, stepping is as cheap.
constexpr std::int64_t kSmoothFirstTry = 4096;
constexpr std::int64_t kSmoothMinRest = 4096;
// A stretch handed to the formula ends where P has fallen below this share
// of its first split: the splits after it on the run are each smaller (the
// run falls) and at most 2^31 of them, together below 3e-18 of the first.
constexpr double kSmoothCut = 1e-27;
// The formula's own conditions: |d log P / dk| at most kSmoothMaxRate at
// both ends of the stretch, and both ends at least kSmoothMinDistance from
// the ends of the range (the poles of the log-gamma functions), so that its
// kSmoothTerms corrections leave a rest below 1e-15 of the sum; the first
// correction left out must be below kSmoothLastTerm of the sum. A panel of
// its integral is accepted where the Kronrod and Gauss values differ by at
// most kSmoothPanelTolerance of the panel, or kSmoothPanelFloor of the
// stretch's first split times the panel's share of the stretch, or
// kSmoothPanelAbsolute of the first split; at most kSmoothMaxPanels panels.
constexpr double kSmoothMaxRate = 0.5;
constexpr double kSmoothMinDistance = 128.0;
constexpr int kSmoothTerms = 6;
constexpr double kSmoothLastTerm = 1e-15;
constexpr double kSmoothPanelTolerance = 1e-12;
constexpr double kSmoothPanelFloor = 1e-15;
constexpr double kSmoothPanelAbsolute = 1e-17;
constexpr int kSmoothMaxPanels = 4000;
// A stretch's quadrature also gives up once it has used one panel for every
// kSmoothSplitsPerPanel of its splits: a panel's 15 nodes, each a few
// log-gamma differences, cost about what stepping that many splits does, so
// beyond it stepping the stretch is cheaper, and exact. (A stretch of 10661
// splits whose quadrature never converged used all 4000 panels first: 12 of
// the 14 ms of one feature.) Accuracy is not at stake: a refused stretch is
// stepped.
constexpr double kSmoothSplitsPerPanel = 256.0;

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_TOLERANCES_H
