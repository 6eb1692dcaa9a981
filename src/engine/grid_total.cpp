// The grid total and the peak width it is judged by.

#include "grid_total.h"

#include <cmath>
#include <cstdint>

#include "tolerances.h"

namespace zarvo {
namespace engine {

double peak_width(const SplitModel& model, std::int64_t peak) {
  if (peak < 1 || peak >= model.n()) return 0.0;
  const double pd = static_cast<double>(peak);
  // One log of the two steps' ratio: both are near 1 at a peak, so their
  // quotient is as exact as their logs' difference, at half the cost.
  const double curvature =
      std::log(model.step_ratio(pd - 1.0, 1) / model.step_ratio(pd, 1));
  return curvature > 0.0 ? 1.0 / std::sqrt(curvature) : 0.0;
}

namespace {

// Whether P(k) is log-concave in k: a negative binomial count's ratio of
// neighbours, (k + size) q / (k + 1), falls with k where its size is at
// least 1 (a Poisson count's, mu / (k + 1), always), and P is a product of
// one such density in k and one in n - k.
bool split_log_concave(const SplitModel& model) {
  return model.group_a().size >= 1.0 && model.group_b().size >= 1.0;
}

// The grid of step h through the peak; false where its half grids disagree
// or it meets an end of the range.
bool grid_with_step(const SplitModel& model, std::int64_t peak,
                    double log_peak, std::int64_t h, double* log_total,
                    double* steps) {
  const std::int64_t n = model.n();
  const double log_floor = std::log(kGridFloor);
  const bool log_concave = split_log_concave(model);
  double even = 1.0;  // the grid of step 2h through the peak, relative to it
  double odd = 0.0;   // the grid of step 2h between those points
  for (int dir = -1; dir <= 1; dir += 2) {
    double w_before = 1.0;  // the point before, relative to the peak
    for (std::int64_t j = 1;; ++j) {
      const std::int64_t x = peak + dir * j * h;
      if (x < 0 || x > n) return false;  // the peak is too close to an end
      const double rel = model.log_prob(x) - log_peak;
      *steps += 1.0;
      if (!(rel <= 0.0) && j == 1) return false;  // not the peak after all
      const double w = std::exp(rel);
      if (j % 2 == 0) {
        even += w;
      } else {
        odd += w;
      }
      if (rel < log_floor) break;
      // Where P is log-concave, so is its grid, and past the peak each
      // point is at most the one before times r = w / w_before < 1: the
      // points left out sum to at most w r / (1 - r) = w^2 / (w_before - w).
      // Below kGridFloor of the points so far (which are less than the
      // total) that is below 1e-18 of the total, so stopping there leaves
      // the total as good as stopping at the first point below the floor
      // (some 2 points a side fewer, of 19, for a Gaussian-like peak).
      if (log_concave && w < w_before &&
          w * w <= kGridFloor * (even + odd) * (w_before - w)) {
        break;
      }
      w_before = w;
    }
  }
  const double hd = static_cast<double>(h);
  const double fine = hd * (even + odd);
  if (!(std::fabs(even - odd) <= kGridAgreement * (even + odd))) return false;
  *log_total = log_peak + std::log(fine);
  return true;
}

}  // namespace

bool grid_log_total(const SplitModel& model, std::int64_t peak,
                    double log_peak, double sigma, double* log_total,
                    double* steps) {
  if (!(sigma >= kGridMinSigma)) return false;
  // The coarse step first; where its half grids (step 2 sigma /
  // kGridSigmaPerStep, about exp(-20) apart for a Gaussian-like peak at
  // sigma / 2) disagree, as for a skewed peak, the finer one.
  for (double per_step : {kGridSigmaPerStep, kGridSigmaPerFineStep}) {
    const auto h = static_cast<std::int64_t>(sigma / per_step);
    if (grid_with_step(model, peak, log_peak, h, log_total, steps)) {
      return true;
    }
  }
  return false;
}

}  // namespace engine
}  // namespace zarvo
