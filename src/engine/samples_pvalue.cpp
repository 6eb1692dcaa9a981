// The samples model's p-value in scaled doubles.

#include "buffer.h"
#include "samples_pvalue.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "tolerances.h"

namespace zarvo {
namespace engine {
namespace {

// The recurrence's state is brought back by 2^kScaleStep whenever it leaves
// [2^-kScaleStep, 2^kScaleStep]: exact, since it is a power of two.
constexpr int kScaleStep = 400;
// Means up to this keep one step's growth (about mean / x) far inside the
// room left above 2^kScaleStep, so the product of two groups' mantissas
// stays a finite double.
constexpr double kLargestMean = 1e25;
// Below this (in the scaled units) the observed split's neighbours in the
// tail would lose digits to subnormal doubles.
const double kSmallestObserved = std::ldexp(1.0, -960);  // 2^-1022 * 2^62
// Above this many steps a double state's roundings (a few ulps a step)
// could pass 1e-11; the long double one's stay 2^11 times smaller.
constexpr std::int64_t kLongestDoubleRun = 1 << 17;
// Groups of more samples take the log-space path.
constexpr std::size_t kMostSamples = 64;

// Each group's pmf at x = 0 ... x_max as mantissa[x] * 2^scale[x] times a
// constant (the same for every x), by the positive recurrence of
// sample_sum_log_pmf (split_distribution.cpp). The two groups step side by
// side: their chains of multiply-adds are independent, so the processor
// overlaps them.
struct ScaledPmf {
  double* mantissa;
  int* scale;
};

template <class Real>
struct GroupState {
  // Local arrays, which the compiler may keep in registers: nothing
  // written to the outputs can alias them.
  Real u[kMostSamples], c[kMostSamples], a[kMostSamples];
  std::size_t n = 0;
  Real p = 1;
  int exponent = 0;

  GroupState(const Buffer<double>& means, double dispersion) {
    n = means.size();
    for (std::size_t i = 0; i < n; ++i) {
      const double t = dispersion * means[i];
      u[i] = 0;
      c[i] = static_cast<Real>(t) / (Real(1) + static_cast<Real>(t));
      a[i] = static_cast<Real>(means[i]) / (Real(1) + static_cast<Real>(t));
    }
  }

  void step(Real reciprocal) {
    Real next = 0;
    for (std::size_t i = 0; i < n; ++i) {
      u[i] = c[i] * u[i] + a[i] * p;
      next += u[i];
    }
    p = next * reciprocal;
    const Real upper = std::ldexp(Real(1), kScaleStep);
    const Real lower = std::ldexp(Real(1), -kScaleStep);
    while (p > upper || (p < lower && p > Real(0))) {
      const int shift = p > upper ? kScaleStep : -kScaleStep;
      p = std::ldexp(p, -shift);
      for (std::size_t i = 0; i < n; ++i) u[i] = std::ldexp(u[i], -shift);
      exponent += shift;
    }
  }
};

template <class Real>
void scaled_pmfs(std::int64_t x_max, const Buffer<double>& means_a,
                 const Buffer<double>& means_b, double dispersion,
                 ScaledPmf out_a, ScaledPmf out_b) {
  GroupState<Real> a(means_a, dispersion);
  GroupState<Real> b(means_b, dispersion);
  out_a.mantissa[0] = out_b.mantissa[0] = 1.0;
  out_a.scale[0] = out_b.scale[0] = 0;
  for (std::int64_t x = 0; x < x_max; ++x) {
    // The reciprocal does not depend on the state, so its division runs
    // beside the chains instead of lengthening them.
    const Real reciprocal = Real(1) / static_cast<Real>(x + 1);
    a.step(reciprocal);
    b.step(reciprocal);
    out_a.mantissa[x + 1] = static_cast<double>(a.p);
    out_a.scale[x + 1] = a.exponent;
    out_b.mantissa[x + 1] = static_cast<double>(b.p);
    out_b.scale[x + 1] = b.exponent;
  }
}

}  // namespace

bool samples_log_pvalue(std::int64_t k_a, std::int64_t k_sum,
                        const Buffer<double>& means_a,
                        const Buffer<double>& means_b, double dispersion,
                        Region region, bool mid_p, double* log_p) {
  if (means_a.size() > kMostSamples || means_b.size() > kMostSamples) {
    return false;
  }
  for (const auto* means : {&means_a, &means_b}) {
    for (double m : *means) {
      if (!(m <= kLargestMean)) return false;
    }
  }
  const std::size_t size = static_cast<std::size_t>(k_sum + 1);
  Buffer<double> mantissa_a, mantissa_b, w;
  Buffer<int> scale_a, scale_b;
  mantissa_a.resize_for_overwrite(size);
  mantissa_b.resize_for_overwrite(size);
  scale_a.resize_for_overwrite(size);
  scale_b.resize_for_overwrite(size);
  w.resize_for_overwrite(size);
  const ScaledPmf out_a{mantissa_a.data(), scale_a.data()};
  const ScaledPmf out_b{mantissa_b.data(), scale_b.data()};
  if (k_sum > kLongestDoubleRun) {
    scaled_pmfs<long double>(k_sum, means_a, means_b, dispersion, out_a, out_b);
  } else {
    scaled_pmfs<double>(k_sum, means_a, means_b, dispersion, out_a, out_b);
  }

  // Split k's probability is product[k] * 2^(scale_a[k] + scale_b[k_sum - k]),
  // up to a constant: each mantissa lies within 2^+-(kScaleStep + a step's
  // growth), so the product times 2^(shift), shift a multiple of kScaleStep
  // from the largest scale, is a finite double, and those more than two
  // steps below it are below 2^-1200 of every split at the largest scale.
  int top = INT_MIN;
  for (std::int64_t k = 0; k <= k_sum; ++k) {
    top = std::max(top, scale_a[k] + scale_b[k_sum - k]);
  }
  const double factor[3] = {1.0, std::ldexp(1.0, -kScaleStep),
                            std::ldexp(1.0, -2 * kScaleStep)};
  for (std::int64_t k = 0; k <= k_sum; ++k) {
    const int steps = (top - scale_a[k] - scale_b[k_sum - k]) / kScaleStep;
    w[k] = steps > 2 ? 0.0
                     : mantissa_a[k] * mantissa_b[k_sum - k] * factor[steps];
  }
  // Every term of the sums that is within 2^-60 of the observed split's is
  // then a normal double, so the sums keep their digits.
  const double w_obs = w[k_a];
  if (!(w_obs >= kSmallestObserved)) return false;

  double total = 0.0;
  double tail = 0.0;
  if (region == Region::smallp) {
    const double threshold = w_obs * (1.0 + kTieTolerance);
    const double tie_floor = w_obs / (1.0 + kTieTolerance);
    double tied = 0.0;
    for (double v : w) {
      total += v;
      if (v <= threshold) {
        tail += v;
        if (v >= tie_floor) tied += v;
      }
    }
    if (mid_p) tail -= 0.5 * tied;
  } else if (region == Region::doubletail) {
    double lower = 0.0;
    for (std::int64_t k = 0; k <= k_sum; ++k) {
      total += w[k];
      if (k <= k_a) lower += w[k];
    }
    double upper = 0.0;
    for (std::int64_t k = k_a; k <= k_sum; ++k) upper += w[k];
    if (mid_p) {
      lower -= 0.5 * w_obs;
      upper -= 0.5 * w_obs;
    }
    tail = 2.0 * std::min(lower, upper);
  } else {
    return false;
  }
  *log_p = std::min(0.0, std::log(tail) - std::log(total));
  return true;
}

}  // namespace engine
}  // namespace zarvo
