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

#include "split_distribution.h"
#include "tolerances.h"

namespace zarvo {
namespace engine {
namespace {

constexpr int kMaxTilts = 5;
// How far the untilted bound's likely size must be below what its p needs
// for the untilted sum to be tried first (small-p region only). Set where
// the work of the blocked benchmark's features is least: a wrong guess
// either way costs a transform more (one tilt too many where the untilted
// fails, its mirror where the untilted would have done).
constexpr double kUntiltedMargin = 1.0;
constexpr double kLog2 = 0.693147180559945309417232121458;
// The observed value must be known to this (relative) before its
// neighbours are compared with it.
constexpr double kObservedError = 1e-9;

// Values and error bounds in units of e^ref, ref the log of the observed
// value's estimate: linear numbers, so that reading a point of the untilted
// sum costs no exp or log.
struct Point {
  double value;     // the estimate (may be <= 0)
  double error;     // the bound on its absolute error (+Inf: unknown)
  int tilt;
  double spectral;  // the part of it from its tilt's 2-norm bound
};

// A value's estimate is its tilt's output times a factor formed from an
// exp or two and a multiply or a division: within some 4u of the exact
// factor, so the estimate's own rounding is within this share of it. Each
// value's bound takes it on, and a sum's, linearly.
constexpr double kFactorRounding = 8.0 * 1.1102230246251565e-16;

Point bounded(double value, double spectral, int tilt) {
  return Point{value, spectral + kFactorRounding * std::fabs(value), tilt,
               spectral};
}

// Per tilt, the log of its error bound at s = 0 in units of e^ref, and the
// factor e^(log_scale - ref) for the untilted ones.
struct Frames {
  const TiltedSum* tilts;
  int count;
  double log_error0[kMaxTilts];
  double flat_factor[kMaxTilts];

  Frames(const TiltedSum* t, int n, double ref) : tilts(t), count(n) {
    for (int i = 0; i < n; ++i) {
      log_error0[i] = std::log(t[i].error) + t[i].log_scale - ref;
      flat_factor[i] = std::exp(t[i].log_scale - ref);
    }
  }

  // The estimate from the tilt with the smallest bound at s.
  Point at(std::size_t s) const {
    const double x = static_cast<double>(s);
    int best = 0;
    double best_log = INFINITY;
    for (int i = 0; i < count; ++i) {
      const double e = log_error0[i] - tilts[i].lambda * x;
      if (e < best_log) {
        best_log = e;
        best = i;
      }
    }
    const TiltedSum& t = tilts[best];
    if (t.lambda == 0.0) {
      return bounded(t.value[s] * flat_factor[best],
                     t.error * flat_factor[best], best);
    }
    if (!(best_log < 700.0)) return Point{0.0, INFINITY, best, INFINITY};
    const double factor = std::exp(best_log) / t.error;
    return bounded(t.value[s] * factor, std::exp(best_log), best);
  }
};

// Frames::at(s) for every s, each run of kRun values formed when one of
// them is first read, so that a tilt that fails on the first values it is
// read at costs little. A tilt's factor e^(log_scale - ref - lambda s)
// comes from one exp a run times a table of e^(-lambda j), j < kRun: two
// roundings more than one exp a value (a few units in the last place, as
// the exp's own), at a fraction of the cost. Runs whose first factor is
// near the ends of the double range take the exps one by one.
class PointReader {
 public:
  static constexpr std::size_t kRun = 64;

  PointReader(const Frames& frames, std::size_t size, std::size_t at,
              const Point& observed)
      : frames_(frames), size_(size), at_(at), observed_(observed) {
    points_.resize_for_overwrite(size);
    formed_.assign((size + kRun - 1) / kRun, 0);
    for (int i = 0; i < frames.count; ++i) {
      log_factor0_[i] =
          frames.log_error0[i] - std::log(frames.tilts[i].error);
      for (std::size_t j = 0; j < kRun; ++j) {
        step_[i][j] =
            std::exp(-frames.tilts[i].lambda * static_cast<double>(j));
      }
    }
  }

  const Point& operator[](std::size_t s) {
    const std::size_t run = s / kRun;
    if (!formed_[run]) form(run);
    return points_[s];
  }

 private:
  void form(std::size_t run) {
    const Frames& f = frames_;
    const std::size_t from = run * kRun;
    const std::size_t to = std::min(size_, from + kRun);
    formed_[run] = 1;
    double base[kMaxTilts];
    bool tabled = true;
    for (int i = 0; i < f.count; ++i) {
      const double lambda = f.tilts[i].lambda;
      base[i] = lambda == 0.0
                    ? f.flat_factor[i]
                    : std::exp(log_factor0_[i] -
                               lambda * static_cast<double>(from));
      // Within the run the factor moves by at most e^(|lambda| kRun).
      const double reach = std::fabs(lambda) * static_cast<double>(kRun);
      if (!(std::fabs(std::log(base[i])) + reach < 600.0)) tabled = false;
    }
    for (std::size_t s = from; s < to; ++s) {
      if (s == at_) {
        points_[s] = observed_;
        continue;
      }
      if (!tabled) {
        points_[s] = f.at(s);
        continue;
      }
      const double x = static_cast<double>(s);
      int best = 0;
      double best_log = INFINITY;
      for (int i = 0; i < f.count; ++i) {
        const double e = f.log_error0[i] - f.tilts[i].lambda * x;
        if (e < best_log) {
          best_log = e;
          best = i;
        }
      }
      const TiltedSum& t = f.tilts[best];
      if (t.lambda == 0.0) {
        points_[s] = bounded(t.value[s] * f.flat_factor[best],
                             t.error * f.flat_factor[best], best);
      } else if (!(best_log < 700.0)) {
        points_[s] = Point{0.0, INFINITY, best, INFINITY};
      } else {
        const double factor = base[best] * step_[best][s - from];
        points_[s] = bounded(t.value[s] * factor, t.error * factor, best);
      }
    }
  }

  const Frames& frames_;
  std::size_t size_;
  std::size_t at_;
  Point observed_;
  Buffer<Point> points_;
  Buffer<unsigned char> formed_;
  double step_[kMaxTilts][kRun];
  double log_factor0_[kMaxTilts];
};


// The untilted sum alone, the one tilt most features need: every value's
// point formed where it is read, as PointReader forms it (the same numbers),
// without a table of points to write and read back.
class UntiltedPoints {
 public:
  UntiltedPoints(const TiltedSum& t, double factor)
      : value_(t.value.data()), factor_(factor), spectral_(t.error * factor) {}
  Point operator[](std::size_t s) const {
    return bounded(value_[s] * factor_, spectral_, 0);
  }

 private:
  const double* value_;
  double factor_;
  double spectral_;
};

// A sum of estimates with its error bound: per tilt, the errors' squares
// (a sum over a set S of one tilt's outputs is off by at most that tilt's
// bound times the root of the summed squared weights, Cauchy-Schwarz).
// `Tilts` is how many tilts its points may come from: with fewer than all,
// the other tilts' sums, which would only take zeros, are left out.
template <int Tilts>
struct BoundedSum {
  static_assert(Tilts == 1 || Tilts == 2 || Tilts == kMaxTilts,
                "one tilt, two or all");
  double value = 0.0;
  double squared[kMaxTilts] = {0.0, 0.0, 0.0, 0.0, 0.0};
  double rounding = 0.0;  // the estimates' own, summed
  // Every tilt's sum takes a term (0 but for the point's own): the same
  // sums, bit for bit, but in registers rather than through the memory of
  // an indexed one, which costs a store and a load on every value read.
  void add(const Point& p) {
    value += p.value;
    rounding += kFactorRounding * std::fabs(p.value);
    const double e2 = p.spectral * p.spectral;
    static_assert(kMaxTilts == 5, "one line a tilt");
    if (Tilts == 1) {
      squared[0] += e2;
      return;
    }
    if (Tilts == 2) {
      squared[0] += p.tilt == 0 ? e2 : 0.0;
      squared[1] += p.tilt == 1 ? e2 : 0.0;
      return;
    }
    squared[0] += p.tilt == 0 ? e2 : 0.0;
    squared[1] += p.tilt == 1 ? e2 : 0.0;
    squared[2] += p.tilt == 2 ? e2 : 0.0;
    squared[3] += p.tilt == 3 ? e2 : 0.0;
    squared[4] += p.tilt == 4 ? e2 : 0.0;
  }
  double error(int tilts) const {
    double total = 0.0;
    for (int t = 0; t < tilts; ++t) total += std::sqrt(squared[t]);
    return total + rounding * (1.0 + 1e-9);
  }
};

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

// The region's sums over `points` (PointReader or UntiltedPoints, whose
// BoundedSum takes `Tilts`), obs the observed value's point; as decide().
template <int Tilts, class Points>
bool decide_from(Points& points, const TiltedSum* tilts, int count,
                 std::size_t at, std::int64_t first,
                 const DevianceRegion* deviance, double log_total, double ref,
                 const Point& obs, const TestOptions& options,
                 double* log_tail) {
  using BoundedSum = zarvo::engine::BoundedSum<Tilts>;
  const std::size_t size = tilts[0].value.size();
  const double r = obs.error / obs.value;
  const double accept = kSpectralRelativeError;

  if (deviance != nullptr) {
    // The region is known beforehand, value by value: only its sum's error
    // is left to bound.
    BoundedSum region;
    BoundedSum tied;
    for (std::size_t s = 0; s < size; ++s) {
      const std::int64_t v = first + static_cast<std::int64_t>(s);
      if (!deviance->everything && v > deviance->last_left &&
          v < deviance->first_right) {
        continue;
      }
      const Point& p = points[s];
      region.add(p);
      if (options.mid_p &&
          ((v >= deviance->tie_left_from && v <= deviance->last_left) ||
           (v >= deviance->tie_right_from && v <= deviance->tie_right_to))) {
        tied.add(p);
      }
    }
    double numerator = region.value;
    double error = region.error(count);
    if (options.mid_p) {
      numerator -= 0.5 * tied.value;
      error += tied.error(count);
    }
    if (!(numerator > 0.0 && std::isfinite(numerator) &&
          error <= accept * numerator)) {
      return false;
    }
    *log_tail = ref + std::log(numerator);
    return true;
  }

  if (options.region == Region::smallp) {
    // The exact edge is z(obs) (1 + tol), within (1 -+ r) of the estimate's.
    const double edge_in = obs.value * (1.0 + kTieTolerance) * (1.0 - r);
    const double edge_out = obs.value * (1.0 + kTieTolerance) * (1.0 + r);
    const double tie_in = obs.value / (1.0 + kTieTolerance) * (1.0 + r);
    const double tie_out = obs.value / (1.0 + kTieTolerance) * (1.0 - r);
    BoundedSum region;
    BoundedSum tied;
    for (std::size_t s = 0; s < size; ++s) {
      const Point& p = points[s];
      if (s != at) {
        if (p.value - p.error > edge_out) continue;  // outside, surely
        if (!(p.value + p.error <= edge_in)) return false;
      }
      region.add(p);
      if (options.mid_p) {
        if (s == at || p.value - p.error >= tie_in) {
          tied.add(p);
        } else if (!(p.value + p.error < tie_out)) {
          return false;
        }
      }
    }
    double numerator = region.value;
    double error = region.error(count);
    if (options.mid_p) {
      numerator -= 0.5 * tied.value;
      error += tied.error(count);
    }
    if (!(numerator > 0.0 && error <= accept * numerator)) return false;
    *log_tail = ref + std::log(numerator);
    return true;
  }

  // One tail known is the smaller one where it is surely at most half the
  // total, since the two tails sum to the total and the observed value (the
  // tilts toward a tail leave the other, the bulk, unknown). The tail the
  // last tilt leans toward is summed first: where it settles p, the other,
  // mostly the larger part of the support, is never read.
  const double half_total = 0.5 * std::exp(std::min(log_total - ref, 700.0));
  const double lean = tilts[count - 1].lambda;
  if (lean != 0.0) {
    const std::size_t from = lean > 0.0 ? at : 0;
    const std::size_t to = lean > 0.0 ? size : at + 1;
    BoundedSum near;
    for (std::size_t s = from; s < to; ++s) {
      near.add(points[s]);
    }
    const double tail =
        options.mid_p ? near.value - 0.5 * obs.value : near.value;
    if (tail > 0.0 && std::isfinite(tail) &&
        near.error(count) <= accept * tail &&
        near.value + near.error(count) <= half_total) {
      *log_tail = kLog2 + ref + std::log(tail);
      return true;
    }
  }

  BoundedSum lower;
  BoundedSum upper;
  for (std::size_t s = 0; s < size; ++s) {
    const Point& p = points[s];
    if (s <= at) lower.add(p);
    if (s >= at) upper.add(p);
  }
  double low = lower.value;
  double high = upper.value;
  if (options.mid_p) {
    low -= 0.5 * obs.value;
    high -= 0.5 * obs.value;
  }
  const bool low_known = low > 0.0 && std::isfinite(low) &&
                         lower.error(count) <= accept * low;
  const bool high_known = high > 0.0 && std::isfinite(high) &&
                          upper.error(count) <= accept * high;
  if (low_known && high_known) {
    *log_tail = kLog2 + ref + std::log(std::min(low, high));
    return true;
  }
  if (low_known && lower.value + lower.error(count) <= half_total) {
    *log_tail = kLog2 + ref + std::log(low);
    return true;
  }
  if (high_known && upper.value + upper.error(count) <= half_total) {
    *log_tail = kLog2 + ref + std::log(high);
    return true;
  }
  return false;
}

// The p-value's log numerator from the tilts so far, or false where their
// bounds do not decide it; log_total is the log of the sum's whole mass.
bool decide(const TiltedSum* tilts, int count, std::size_t at,
            std::int64_t first, const DevianceRegion* deviance,
            double log_total, double log_dropped, double log_dropped_share,
            const TestOptions& options, double* log_tail) {
  const std::size_t size = tilts[0].value.size();
  // The observed value first, in its own units.
  const Frames plain(tilts, count, 0.0);
  const Point raw = plain.at(at);
  if (!(raw.value > 0.0) || !(raw.error <= kObservedError * raw.value)) {
    return false;
  }
  const double ref = std::log(raw.value);
  // Against the observed value's lower bound.
  if (!(log_dropped <= ref + std::log1p(-raw.error / raw.value) +
                           log_dropped_share)) {
    return false;
  }
  const Frames frames(tilts, count, ref);
  const Point obs = frames.at(at);
  if (count == 1 && tilts[0].lambda == 0.0) {
    UntiltedPoints points(tilts[0], frames.flat_factor[0]);
    return decide_from<1>(points, tilts, count, at, first, deviance,
                          log_total, ref, obs, options, log_tail);
  }
  PointReader points(frames, size, at, obs);
  if (count == 2) {
    return decide_from<2>(points, tilts, count, at, first, deviance,
                          log_total, ref, obs, options, log_tail);
  }
  return decide_from<kMaxTilts>(points, tilts, count, at, first, deviance,
                                log_total, ref, obs, options, log_tail);
}

}  // namespace

SpectralOutcome spectral_log_pvalue(WindowSet* windows, std::int64_t first,
                                    std::int64_t observed, double log_dropped,
                                    double log_dropped_share,
                                    const TestOptions& options, double* log_p,
                                    double* terms,
                                    const DevianceRegion* deviance,
                                    const SharedTables* shared) {
  if (options.region == Region::deviance && deviance == nullptr) {
    return SpectralOutcome::undecided;
  }
  WindowSet& set = *windows;
  set.linear.resize_for_overwrite(set.log_p.size());
  set.linear_top.resize_for_overwrite(set.count());
  // The windows' masses, exactly (the sum's total), and their means and
  // variances, which only choose the tilts.
  std::size_t support = 1;
  double log_total = 0.0;
  double mean = 0.0;
  double var = 0.0;
  double norms = 0.0;  // the windows' 2-norms, normalised to sum 1
  for (std::size_t i = 0; i < set.count(); ++i) {
    const double* v = set.window(i);
    const std::size_t size = set.size(i);
    const double step = static_cast<double>(set.lattice(i));
    support += set.span(i) - 1;
    double top = -INFINITY;
    for (std::size_t k = 0; k < size; ++k) top = std::max(top, v[k]);
    if (!(top > -INFINITY)) return SpectralOutcome::undecided;
    set.linear_top[i] = top;
    const double middle = 0.5 * static_cast<double>(size - 1);
    double m0 = 0.0, m1 = 0.0, m2 = 0.0, squares = 0.0;
    double* linear = set.linear.data() + set.offset[i];
    for (std::size_t k = 0; k < size; ++k) {
      const double e = std::exp(v[k] - top);
      linear[k] = e;
      const double x = static_cast<double>(k) - middle;
      m0 += e;
      m1 += e * x;
      m2 += e * x * x;
      squares += e * e;
    }
    norms += std::sqrt(squares) / m0;
    log_total += top + std::log(m0);
    const double centre = m1 / m0;
    mean += step * (middle + centre);
    var += step * step * std::max(m2 / m0 - centre * centre, 0.0);
  }
  var = std::max(var, 0.25);
  const std::int64_t at = observed - first;
  if (at < 0 || at >= static_cast<std::int64_t>(support)) {
    return SpectralOutcome::undecided;
  }
  const std::size_t n = any_transform_size_for(support);
  TiltedSum tilts[kMaxTilts];
  TransformTables tables;  // built by the first tilt, at the size it takes
  const std::size_t here = static_cast<std::size_t>(at);

  // The tilts in turn: for the small-p region none, where a normal
  // approximation's p is large enough for the untilted bound (about its
  // leading term, the windows' norms times the transform's rounding per
  // level, over the root of the points summed) to decide it; the one that
  // centres a normal approximation of the sum on the observed value; for
  // the small-p region its mirror, toward the other tail's edge; then the
  // first refined from its own moments, and its mirror. The doubled tail
  // needs only the observed value's tail, where the tilt toward it is
  // accurate: on the blocked benchmark's features that tilt decided every
  // one by itself, and an untilted try first only added a transform.
  const double offset = static_cast<double>(at) - mean;
  const double levels = std::log2(static_cast<double>(n));
  const double likely_error = 2.0 * std::sqrt(2.0) * levels * 1.2e-15 *
                              norms * std::sqrt(static_cast<double>(support));
  const double normal_p = std::erfc(std::fabs(offset) / std::sqrt(2.0 * var));
  // The small-p and deviance regions have a tail on either side of the
  // bulk, the doubled tail only the observed value's.
  const bool mirrors = options.region != Region::doubletail;
  const bool untilted =
      mirrors &&
      kUntiltedMargin * likely_error <= kSpectralRelativeError * normal_p;
  double schedule[kMaxTilts];
  int planned = 0;
  if (untilted) schedule[planned++] = 0.0;
  const double toward = offset / var;
  schedule[planned++] = toward;
  if (mirrors) schedule[planned++] = -toward;
  // The tilt toward the observed value that the next refinement starts
  // from, and whether the next one is the mirror of the last refinement.
  int refine_from = planned - (mirrors ? 2 : 1);
  bool mirror_next = false;
  int count = 0;
  while (count < kMaxTilts) {
    double lambda = 0.0;
    if (count < planned) {
      lambda = schedule[count];
    } else if (mirror_next) {
      lambda = -tilts[count - 1].lambda;
      mirror_next = false;
    } else {
      double m = 0.0;
      double v = 0.0;
      tilted_moments(tilts[refine_from], &m, &v);
      lambda = tilts[refine_from].lambda + (static_cast<double>(at) - m) / v;
      if (!std::isfinite(lambda)) break;
      refine_from = count;
      mirror_next = mirrors;
    }
    if (!tilted_convolution(set, lambda, n, &tilts[count], options.cancel,
                            terms, &tables, shared)) {
      return SpectralOutcome::interrupted;
    }
    ++count;
    // Both tails of the region against the tilt toward one of them alone
    // (no untilted sum before it): its bounds on the far tail are far too
    // loose to decide (on the blocked benchmark's features they never
    // did), so the mirror comes first and the region is read once.
    if (count == 1 && mirrors && !untilted) continue;
    double log_tail = NAN;
    if (decide(tilts, count, here, first, deviance, log_total, log_dropped,
               log_dropped_share, options, &log_tail)) {
      *log_p = std::min(0.0, log_tail - log_total);
      return SpectralOutcome::decided;
    }
  }
  return SpectralOutcome::undecided;
}

}  // namespace engine
}  // namespace zarvo
