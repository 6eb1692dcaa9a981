// p-values from tilted transform convolutions.
//
// Every value z(s) of the sum's distribution is read from whichever tilted
// convolution bounds its absolute error most tightly; a value whose bound
// leaves open which side of the region's edge (or of the tie band's) it
// lies on, or a sum whose bound is too loose, sends the feature on to the
// next tilt: first none, then tilts that centre the sum on the observed
// value (refined from the last one's own mean and variance), and for the
// small-p region also on the far side, where the other tail's edge lies.
// Past the last one the caller convolves directly.

#include "buffer.h"
#include "spectral_pvalue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "log_add.h"
#include "split_distribution.h"
#include "tolerances.h"

namespace zarvo {
namespace engine {
namespace {

constexpr int kMaxTilts = 5;
constexpr double kLog2 = 0.693147180559945309417232121458;
// The observed value must be known to this (relative, log) before its
// neighbours are compared with it.
constexpr double kLogObservedError = -20.7;  // log(1e-9)

// A log-sum built one term at a time.
struct LogSum {
  double top = -INFINITY;
  double sum = 0.0;
  void add(double x) {
    if (!(x > -INFINITY)) return;
    if (x <= top) {
      sum += std::exp(x - top);
    } else {
      sum = sum * std::exp(top - x) + 1.0;
      top = x;
    }
  }
  double log() const { return top > -INFINITY ? top + std::log(sum) : -INFINITY; }
};

// Sums of values and of their error bounds over one set of points: the
// errors per tilt as the log-sum of squared weights (Cauchy-Schwarz).
struct BoundedSum {
  LogSum value;
  LogSum squared[kMaxTilts];
  void add(double log_value, int tilt, double log_error) {
    value.add(log_value);
    squared[tilt].add(2.0 * log_error);
  }
  double log_error(int tilts) const {
    LogSum total;
    for (int t = 0; t < tilts; ++t) total.add(0.5 * squared[t].log());
    return total.log();
  }
};

// log(exp(a) - exp(b) / 2), b <= a.
double less_half(double a, double b) {
  if (!(b > -INFINITY)) return a;
  return a + std::log1p(-0.5 * std::exp(b - a));
}

struct Point {
  double value;  // log of the estimate (-Inf where it is not positive)
  double error;  // log of the bound on its absolute error
  int tilt;
};

Point best_point(const TiltedSum* tilts, int count, std::size_t s) {
  Point best{-INFINITY, INFINITY, 0};
  const double x = static_cast<double>(s);
  for (int t = 0; t < count; ++t) {
    const double shift = tilts[t].log_scale - tilts[t].lambda * x;
    const double error = std::log(tilts[t].error) + shift;
    if (error < best.error) {
      const double v = tilts[t].value[s];
      best = Point{v > 0.0 ? std::log(v) + shift : -INFINITY, error, t};
    }
  }
  return best;
}

double upper_bound(const Point& p) { return log_add(p.value, p.error); }

double lower_bound(const Point& p) {
  if (!(p.error < p.value)) return -INFINITY;
  return p.value + std::log1p(-std::exp(p.error - p.value));
}

// The tilted sum's mean and variance of s, from its own values.
void tilted_moments(const TiltedSum& t, double* mean, double* var) {
  double m0 = 0.0;
  double m1 = 0.0;
  for (std::size_t s = 0; s < t.value.size(); ++s) {
    const double v = std::max(t.value[s], 0.0);
    m0 += v;
    m1 += v * static_cast<double>(s);
  }
  *mean = m1 / m0;
  double m2 = 0.0;
  for (std::size_t s = 0; s < t.value.size(); ++s) {
    const double v = std::max(t.value[s], 0.0);
    const double d = static_cast<double>(s) - *mean;
    m2 += v * d * d;
  }
  *var = std::max(m2 / m0, 0.25);
}

// The p-value's log numerator from the tilts so far, or false where their
// bounds do not decide it.
bool decide(const TiltedSum* tilts, int count, std::size_t at,
            double log_dropped, double log_dropped_share,
            const TestOptions& options, double* log_tail) {
  const std::size_t size = tilts[0].value.size();
  const Point obs = best_point(tilts, count, at);
  const double log_obs_error = obs.error - obs.value;
  if (!(log_obs_error <= kLogObservedError)) return false;
  if (!(log_dropped <= obs.value + log_dropped_share)) return false;
  const double r = std::exp(log_obs_error);
  const double log_in = std::log1p(-r);
  const double log_out = std::log1p(r);
  const double log_accept = std::log(kSpectralRelativeError);

  if (options.region == Region::smallp) {
    const double log_tie = std::log1p(kTieTolerance);
    const double threshold = obs.value + log_tie;
    const double tie_floor = obs.value - log_tie;
    BoundedSum region;
    BoundedSum tied;
    for (std::size_t s = 0; s < size; ++s) {
      const Point p = s == at ? obs : best_point(tilts, count, s);
      const double high = upper_bound(p);
      const double low = lower_bound(p);
      if (s != at) {
        if (low > threshold + log_out) continue;     // outside, surely
        if (!(high <= threshold + log_in)) return false;
      }
      region.add(p.value, p.tilt, p.error);
      if (options.mid_p) {
        if (s == at || low >= tie_floor + log_out) {
          tied.add(p.value, p.tilt, p.error);
        } else if (!(high < tie_floor + log_in)) {
          return false;
        }
      }
    }
    double numerator = region.value.log();
    double error = region.log_error(count);
    if (options.mid_p) {
      numerator = less_half(numerator, tied.value.log());
      error = log_add(error, tied.log_error(count));
    }
    if (!(error <= numerator + log_accept)) return false;
    *log_tail = numerator;
    return true;
  }

  BoundedSum lower;
  BoundedSum upper;
  for (std::size_t s = 0; s < size; ++s) {
    const Point p = s == at ? obs : best_point(tilts, count, s);
    if (s <= at) lower.add(p.value, p.tilt, p.error);
    if (s >= at) upper.add(p.value, p.tilt, p.error);
  }
  double low = lower.value.log();
  double high = upper.value.log();
  if (options.mid_p) {
    low = less_half(low, obs.value);
    high = less_half(high, obs.value);
  }
  if (!(lower.log_error(count) <= low + log_accept) ||
      !(upper.log_error(count) <= high + log_accept)) {
    return false;
  }
  *log_tail = kLog2 + std::min(low, high);
  return true;
}

}  // namespace

SpectralOutcome spectral_log_pvalue(const WindowSet& set, std::int64_t first,
                                    std::int64_t observed, double log_dropped,
                                    double log_dropped_share,
                                    const TestOptions& options, double* log_p,
                                    double* terms) {
  if (options.region == Region::deviance) return SpectralOutcome::undecided;
  std::size_t support = 1;
  double log_total = 0.0;
  for (std::size_t i = 0; i < set.count(); ++i) {
    support += set.size(i) - 1;
    log_total += log_sum_exp(set.window(i), 0,
                             static_cast<std::int64_t>(set.size(i)));
  }
  const std::int64_t at = observed - first;
  if (at < 0 || at >= static_cast<std::int64_t>(support)) {
    return SpectralOutcome::undecided;
  }
  const std::size_t n = transform_size_for(support);
  TiltedSum tilts[kMaxTilts];
  const std::size_t here = static_cast<std::size_t>(at);
  // Tilts toward the observed value, refined from each one's moments, then
  // (small p only) the mirror of the last toward the other tail.
  int count = 0;
  double lambda = 0.0;
  double toward_observed = 0.0;
  const int observed_tilts = options.region == Region::smallp ? 3 : 4;
  while (count < kMaxTilts) {
    if (!tilted_convolution(set, lambda, n, &tilts[count], options.cancel,
                            terms)) {
      return SpectralOutcome::interrupted;
    }
    ++count;
    double log_tail = NAN;
    if (decide(tilts, count, here, log_dropped, log_dropped_share, options,
               &log_tail)) {
      *log_p = std::min(0.0, log_tail - log_total);
      return SpectralOutcome::decided;
    }
    if (count < observed_tilts) {
      double mean = 0.0;
      double var = 0.0;
      tilted_moments(tilts[count - 1], &mean, &var);
      const double step = (static_cast<double>(at) - mean) / var;
      if (!std::isfinite(step)) break;
      lambda += step;
      toward_observed = lambda;
    } else if (options.region == Region::smallp && count == observed_tilts) {
      lambda = -toward_observed;
    } else {
      break;
    }
  }
  return SpectralOutcome::undecided;
}

}  // namespace engine
}  // namespace zarvo
