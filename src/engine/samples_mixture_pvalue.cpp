// The samples model's p-value from the groups' mixtures.

#include "samples_mixture_pvalue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "gauss_kronrod.h"
#include "log_add.h"
#include "samples_mixture.h"
#include "tolerances.h"

namespace zarvo {
namespace engine {
namespace {

// Intervals this short are summed split by split.
constexpr std::int64_t kShortPiece = 48;
// Above this |log P(k) - log P(k + 1)| at an interval's end that falls away
// from the mode, the interval is walked from that end, not integrated:
// Gregory's corrections fall about as this rate to the power of their order.
constexpr double kGregoryRate = 0.15;
// Gregory's corrections kept; one more is the error estimate, which must be
// below kGregoryEstimate of the interval's sum.
constexpr int kGregoryTerms = 12;
constexpr double kGregoryEstimate = 1e-12;
// The most splits a walk takes before the method declines.
constexpr std::int64_t kLongestWalk = 4096;
// A walk stops where the geometric bound on its rest is below this share
// of its sum. An end of an interval whose P is below exp(-kNegligibleLog)
// of the interval's largest takes no correction.
constexpr double kWalkRest = 1e-17;
constexpr double kNegligibleLog = 50.0;
// The tanh-sinh rule: nodes out to |v| = kTanhSinhReach, whose weights are
// then below kTanhSinhFloor of the half-width (and those below it are left
// out: at most that times the integrand's largest, the unit); steps from
// 1/2 halved up to kTanhSinhLevels times, until two agree to
// kTanhSinhAgreement: the rule's error falls about as its square with each
// halving, so the finer is then good to some 1e-14.
constexpr double kTanhSinhReach = 3.6;
constexpr double kTanhSinhFloor = 1e-21;
constexpr int kTanhSinhLevels = 6;
constexpr double kTanhSinhAgreement = 1e-7;
// Toward a negligible end, the nodes beyond the first step's last above
// kTanhSinhCut of its sum are left out of the finer steps.
constexpr double kTanhSinhCut = 1e-24;
// The least share of the total that a region is taken from the total less
// its complement.
constexpr double kFromCentre = 0.01;
// Kronrod's rule on an interval and its halves: their agreement, and the
// most halvings.
constexpr double kHalvesAgreement = 1e-9;
constexpr int kHalvesDepth = 6;

// |G_(k+1)|, Gregory's coefficients (those of x / log(1 + x)), k = 1 ... 13.
constexpr double kGregory[kGregoryTerms + 1] = {
    1.0 / 12.0,
    1.0 / 24.0,
    19.0 / 720.0,
    3.0 / 160.0,
    863.0 / 60480.0,
    275.0 / 24192.0,
    33953.0 / 3628800.0,
    8183.0 / 1036800.0,
    3250433.0 / 479001600.0,
    4671.0 / 788480.0,
    13695779093.0 / 2615348736000.0,
    2224234463.0 / 475517952000.0,
    132282840127.0 / 31384184832000.0};

class SplitSums {
 public:
  explicit SplitSums(const MixtureSplit& split)
      : split_(split), n_(split.total()) {}

  bool failed() const { return failed_; }

  double at(double k) {
    double v = -INFINITY;
    if (!split_.log_split(k, &v)) failed_ = true;
    return v;
  }
  double at(std::int64_t k) { return at(static_cast<double>(k)); }
  // log P at k[0 ... count) into out.
  void at_many(const double* k, int count, double* out) {
    if (!split_.log_splits(k, count, out)) failed_ = true;
  }

  // The mode: the first k with P(k + 1) <= P(k) (n if none), from a
  // guess, by a bracket and regula falsi on the slope (Illinois' form),
  // which is smooth and falling.
  std::int64_t mode(std::int64_t guess) {
    auto slope = [&](std::int64_t k) {
      const double ks[2] = {static_cast<double>(k), static_cast<double>(k + 1)};
      double vs[2];
      at_many(ks, 2, vs);
      return vs[1] - vs[0];
    };
    if (n_ < 2) return 0;
    std::int64_t k0 = std::min(std::max<std::int64_t>(guess, 0), n_ - 1);
    const double f0 = slope(k0);
    std::int64_t a, b;
    double fa, fb;
    std::int64_t stride = std::max<std::int64_t>(1, n_ / 64);
    if (f0 > 0.0) {
      a = k0;
      fa = f0;
      for (;;) {
        b = std::min(n_ - 1, a + stride);
        fb = slope(b);
        if (failed_) return 0;
        if (!(fb > 0.0)) break;
        if (b == n_ - 1) return n_;
        a = b;
        fa = fb;
        stride *= 2;
      }
    } else {
      b = k0;
      fb = f0;
      for (;;) {
        if (b == 0) return 0;
        a = std::max<std::int64_t>(0, b - stride);
        fa = slope(a);
        if (failed_) return 0;
        if (fa > 0.0) break;
        b = a;
        fb = fa;
        stride *= 2;
      }
    }
    // fa > 0 >= fb: the first k with slope <= 0 lies in (a, b].
    return falling_root(a, fa, b, fb, slope);
  }

  // The first k in (a, b] with f(k) <= 0, f falling, f(a) > 0 >= f(b).
  template <class F>
  std::int64_t falling_root(std::int64_t a, double fa, std::int64_t b,
                            double fb, F f) {
    int side = 0;
    while (b - a > 1 && !failed_) {
      // The secant's point, kept one split inside the bracket; every third
      // step a bisection, so that the bracket at least halves.
      double x = static_cast<double>(a) +
                 (fa / (fa - fb)) * static_cast<double>(b - a);
      std::int64_t k = static_cast<std::int64_t>(std::floor(x + 0.5));
      if (!(k > a)) k = a + 1;
      if (!(k < b)) k = b - 1;
      const double fk = f(k);
      if (fk > 0.0) {
        a = k;
        fa = fk;
        if (side == 1) fb *= 0.5;
        side = 1;
      } else {
        b = k;
        fb = fk;
        if (side == -1) fa *= 0.5;
        side = -1;
      }
    }
    return b;
  }

  // The first k in [lo, hi] with log P(k) > level, P rising on [lo, hi]
  // and above the level at hi (log_hi), from a guess of it.
  std::int64_t first_above(std::int64_t lo, std::int64_t hi, double log_hi,
                           double level, std::int64_t guess) {
    // level - log P: falling; the first k where it is below 0 (a split at
    // the level is not above it).
    auto f = [&](std::int64_t k) {
      const double v = level - at(k);
      return v >= 0.0 ? v + 1e-300 : v;
    };
    return first_falling(lo, hi, level - log_hi, guess, f);
  }
  // The last k in [lo, hi] with log P(k) > level, P falling on [lo, hi]
  // and above the level at lo (log_lo), from a guess of the first below it.
  std::int64_t last_above(std::int64_t lo, std::int64_t hi, double log_lo,
                          double level, std::int64_t guess) {
    auto f = [&](std::int64_t k) { return at(k) - level; };
    if (guess <= lo || guess > hi) guess = hi;
    const double f_guess = f(guess);
    if (f_guess > 0.0) {
      if (guess == hi) return hi;
      const double f_hi = f(hi);
      if (f_hi > 0.0) return hi;
      return falling_root(guess, f_guess, hi, f_hi, f) - 1;
    }
    return falling_root(lo, log_lo - level, guess, f_guess, f) - 1;
  }
  // The first k in [lo, hi] with f(k) <= 0, f falling and f(hi) = f_hi <=
  // 0, bracketed from a guess.
  template <class F>
  std::int64_t first_falling(std::int64_t lo, std::int64_t hi, double f_hi,
                             std::int64_t guess, F f) {
    if (guess < lo || guess >= hi) guess = lo;
    const double f_guess = f(guess);
    if (!(f_guess > 0.0)) {
      if (guess == lo) return lo;
      const double f_lo = f(lo);
      if (!(f_lo > 0.0)) return lo;
      return falling_root(lo, f_lo, guess, f_guess, f);
    }
    return falling_root(guess, f_guess, hi, f_hi, f);
  }

  // log of the sum of P(k), k = a ... b (-Inf if a > b), P's mode at top
  // with log P(top) = log_top.
  double range(std::int64_t a, std::int64_t b, std::int64_t top,
               double log_top) {
    // (a and b move in where an end is negligible.)
    if (a > b || failed_) return -INFINITY;
    const std::int64_t length = b - a + 1;
    if (length <= kShortPiece) return direct(a, b);
    // Both ends and their inner neighbours in one batch.
    const double ks[4] = {static_cast<double>(a), static_cast<double>(b),
                          static_cast<double>(a + 1),
                          static_cast<double>(b - 1)};
    double vs[4];
    at_many(ks, 4, vs);
    if (failed_) return NAN;
    const double log_a = vs[0];
    const double log_b = vs[1];
    // The interval's largest P, the unit of its sums.
    const double log_unit =
        a <= top && top <= b ? log_top : std::fmax(log_a, log_b);
    const bool a_counts = log_a > log_unit - kNegligibleLog;
    const bool b_counts = log_b > log_unit - kNegligibleLog;
    // An end whose splits fall fast away from the mode is walked: the tails
    // far out, where the integral's corrections would not converge.
    if (b <= top && log_b - vs[3] >= kGregoryRate) {
      return walk(b, -1, length, log_b);
    }
    if (a >= top && log_a - vs[2] >= kGregoryRate) {
      return walk(a, 1, length, log_a);
    }
    // A negligible end of a tail is brought in to where P becomes
    // negligible, so that the rule's nodes fall where the sum lies; what
    // lies beyond is below a geometric bound (the ratios of neighbours
    // fall away from the mode).
    if (!a_counts && b <= top) {
      a = reach(b, -1, a, log_unit);
    } else if (!b_counts && a >= top) {
      b = reach(a, 1, b, log_unit);
    }
    if (failed_) return NAN;
    double sum = 0.0;
    double estimate = 0.0;
    if (a_counts) {
      sum += 0.5 * std::exp(log_a - log_unit);
      if (!gregory(a, 1, log_a, log_unit, &sum, &estimate)) return NAN;
    }
    if (b_counts) {
      sum += 0.5 * std::exp(log_b - log_unit);
      if (!gregory(b, -1, log_b, log_unit, &sum, &estimate)) return NAN;
    }
    double integral = 0.0;
    const double from = static_cast<double>(a);
    const double to = static_cast<double>(b);
    const bool integrated =
        a_counts && b_counts
            ? kronrod_halves(from, to, log_unit, 0, &integral)
            : tanh_sinh(from, to, log_unit, !a_counts, !b_counts, &integral);
    if (!integrated) {
      failed_ = true;
      return NAN;
    }
    sum += integral;
    if (!(sum > 0.0) || !(estimate <= kGregoryEstimate * sum)) {
      failed_ = true;
      return NAN;
    }
    return log_unit + std::log(sum);
  }

 private:
  // From s along dir, doubling the distance until P is negligible beside
  // the unit (or `end` is reached): that split, with the rest past it
  // checked against its geometric bound.
  std::int64_t reach(std::int64_t s, int dir, std::int64_t end,
                     double log_unit) {
    const std::int64_t most = (end - s) * dir;
    for (std::int64_t d = 64; d < most; d *= 2) {
      const std::int64_t k = s + dir * d;
      const double ks[2] = {static_cast<double>(k),
                            static_cast<double>(k + dir)};
      double vs[2];
      at_many(ks, 2, vs);
      if (failed_) return end;
      if (vs[0] > log_unit - kNegligibleLog) continue;
      const double rho = std::exp(vs[1] - vs[0]);
      if (rho < 1.0 && std::exp(vs[0] - log_unit) * rho <=
                           kWalkRest * (1.0 - rho)) {
        return k;
      }
    }
    return end;
  }

  double direct(std::int64_t a, std::int64_t b) {
    double ks[kShortPiece];
    double vs[kShortPiece];
    const int count = static_cast<int>(b - a + 1);
    for (int i = 0; i < count; ++i) ks[i] = static_cast<double>(a + i);
    at_many(ks, count, vs);
    if (failed_) return NAN;
    double log_unit = vs[0];
    double sum = 1.0;
    for (int i = 1; i < count; ++i) {
      const double v = vs[i];
      if (v > log_unit) {
        sum = sum * std::exp(log_unit - v) + 1.0;
        log_unit = v;
      } else {
        sum += std::exp(v - log_unit);
      }
    }
    return log_unit + std::log(sum);
  }

  // Split by split from s, relative to its P, until `length` splits or a
  // negligible rest (the ratios of neighbours fall along dir).
  double walk(std::int64_t s, int dir, std::int64_t length, double log_first) {
    double sum = 1.0;
    double last = 1.0;
    double ks[8];
    double vs[8];
    for (std::int64_t i = 1; i < length; i += 8) {
      if (i > kLongestWalk) {
        failed_ = true;
        return NAN;
      }
      const int count = static_cast<int>(std::min<std::int64_t>(8, length - i));
      for (int m = 0; m < count; ++m) {
        ks[m] = static_cast<double>(s + dir * (i + m));
      }
      at_many(ks, count, vs);
      if (failed_) return NAN;
      for (int m = 0; m < count; ++m) {
        const double v = std::exp(vs[m] - log_first);
        const double rho = v / last;
        sum += v;
        last = v;
        if (rho < 1.0 && v * rho <= kWalkRest * sum * (1.0 - rho)) {
          return log_first + std::log(sum);
        }
      }
    }
    return log_first + std::log(sum);
  }

  // Adds sum_k c_k D_k (D_k the k-th differences of P(end + inward i),
  // i = 0 ... k, relative to exp(log_unit)) to *sum, and the first left out
  // to *estimate: Gregory's correction at one end of the sum, the
  // Euler-Maclaurin formula's with differences in place of derivatives.
  bool gregory(std::int64_t end, int inward, double log_end, double log_unit,
               double* sum, double* estimate) {
    double h[kGregoryTerms + 2];
    double ks[kGregoryTerms + 1];
    h[0] = std::exp(log_end - log_unit);
    for (int i = 1; i <= kGregoryTerms + 1; ++i) {
      ks[i - 1] = static_cast<double>(end + inward * i);
    }
    at_many(ks, kGregoryTerms + 1, h + 1);
    if (failed_) return false;
    for (int i = 1; i <= kGregoryTerms + 1; ++i) {
      h[i] = std::exp(h[i] - log_unit);
    }
    // After round k, h[0] holds D_k = sum_i (-1)^i C(k, i) h_i.
    double correction = 0.0;
    for (int k = 1; k <= kGregoryTerms + 1; ++k) {
      for (int i = 0; i + k <= kGregoryTerms + 1; ++i) h[i] = h[i] - h[i + 1];
      if (k <= kGregoryTerms) {
        correction += kGregory[k - 1] * h[0];
      } else {
        *estimate += kGregory[k - 1] * std::fabs(h[0]);
      }
    }
    *sum += correction;
    return true;
  }

  // The integral of P(x) / exp(log_unit) over [a, b] where P counts at
  // both ends (a smooth bump or slope, nothing to resolve at an end): the
  // 15-point Kronrod rule on [a, b] and on its halves, which must agree to
  // kHalvesAgreement (the halves' error then some 2^-30 of that and less),
  // or each half the same way, at most kHalvesDepth deep.
  bool kronrod_halves(double a, double b, double log_unit, int depth,
                      double* out) {
    const double m = 0.5 * (a + b);
    const double ends[3][2] = {{a, b}, {a, m}, {m, b}};
    double xs[45];
    for (int p = 0; p < 3; ++p) {
      const double centre = 0.5 * (ends[p][0] + ends[p][1]);
      const double half = 0.5 * (ends[p][1] - ends[p][0]);
      for (int i = 0; i < 7; ++i) {
        xs[15 * p + i] = centre - half * kKronrodNode[i];
        xs[15 * p + 14 - i] = centre + half * kKronrodNode[i];
      }
      xs[15 * p + 7] = centre;
    }
    double ls[45];
    at_many(xs, 45, ls);
    if (failed_) return false;
    double k[3];
    for (int p = 0; p < 3; ++p) {
      const double half = 0.5 * (ends[p][1] - ends[p][0]);
      double sum = kKronrodWeight[7] * std::exp(ls[15 * p + 7] - log_unit);
      for (int i = 0; i < 7; ++i) {
        sum += kKronrodWeight[i] * (std::exp(ls[15 * p + i] - log_unit) +
                                    std::exp(ls[15 * p + 14 - i] - log_unit));
      }
      k[p] = sum * half;
    }
    const double halves = k[1] + k[2];
    if (std::fabs(k[0] - halves) <= kHalvesAgreement * halves) {
      *out = halves;
      return true;
    }
    if (depth >= kHalvesDepth) return false;
    double left = 0.0;
    double right = 0.0;
    if (!kronrod_halves(a, m, log_unit, depth + 1, &left) ||
        !kronrod_halves(m, b, log_unit, depth + 1, &right)) {
      return false;
    }
    *out = left + right;
    return true;
  }

  // The integral of P(x) / exp(log_unit) over [a, b] (P at most the unit
  // there) by the tanh-sinh rule: x = c + r tanh(pi / 2 sinh v), the
  // trapezoid rule in v, whose error falls about as exp(-c / h) for an
  // integrand analytic inside the interval, whatever it does at the ends;
  // h halves until two steps agree (kTanhSinhAgreement).
  //
  // Toward an end whose P is negligible, P falls all the way (it is
  // log-concave, largest at the other end or inside) and so do the weights
  // (|v| past 1/2), so the nodes past the first step's last that counts
  // (above kTanhSinhCut of its sum) are left out of the finer steps too.
  bool tanh_sinh(double a, double b, double log_unit, bool a_negligible,
                 bool b_negligible, double* out) {
    const double r = 0.5 * (b - a);
    constexpr double half_pi = 1.5707963267948966;
    constexpr int kMostNodes = 2 * (1 << kTanhSinhLevels) * 4 + 1;
    double xs[kMostNodes];
    double ws[kMostNodes];
    double vs[kMostNodes];
    double ls[kMostNodes];
    double v_low = -kTanhSinhReach;
    double v_high = kTanhSinhReach;
    // The nodes of one level, v = first h, (first + stride) h, ... within
    // [v_low, v_high], in the order of x: each node's distance to the
    // nearer end from q = exp(-2 |y|), so that nodes near an end keep their
    // digits; weights below the floor are left out.
    int count = 0;
    auto level_sum = [&](double h, int first, int stride) {
      count = 0;
      const int k_most = static_cast<int>(kTanhSinhReach / h);
      for (int k = -k_most; k <= k_most; ++k) {
        if (((k - first) % stride) != 0) continue;
        const double v = k * h;
        if (v < v_low || v > v_high) continue;
        const double y = half_pi * std::sinh(std::fabs(v));
        const double q = std::exp(-2.0 * y);
        const double weight =
            r * half_pi * std::cosh(v) * 4.0 * q / ((1.0 + q) * (1.0 + q));
        if (!(weight > kTanhSinhFloor * r)) continue;
        const double d = 2.0 * r * q / (1.0 + q);
        xs[count] = v < 0.0 ? a + d : b - d;
        ws[count] = weight;
        vs[count] = v;
        ++count;
      }
      at_many(xs, count, ls);
      double sum = 0.0;
      for (int i = 0; i < count; ++i) {
        ws[i] *= std::exp(ls[i] - log_unit);
        sum += ws[i];
      }
      return sum;
    };
    double h = 0.5;
    double sum = level_sum(h, 0, 1);
    if (failed_) return false;
    // The cuts from the first step's terms (ws[] now): its outermost node
    // that still counts and the one beyond it are kept, with every finer
    // node between them.
    if (a_negligible) {
      for (int i = 0; i < count && vs[i] < -0.5; ++i) {
        if (ws[i] > kTanhSinhCut * sum) break;
        v_low = vs[i];
      }
      v_low = std::fmin(v_low, -0.5);
    }
    if (b_negligible) {
      for (int i = count - 1; i >= 0 && vs[i] > 0.5; --i) {
        if (ws[i] > kTanhSinhCut * sum) break;
        v_high = vs[i];
      }
      v_high = std::fmax(v_high, 0.5);
    }
    double before = h * sum;
    for (int level = 1; level <= kTanhSinhLevels; ++level) {
      h *= 0.5;
      // The new nodes: the odd multiples of the halved step.
      sum += level_sum(h, 1, 2);
      if (failed_) return false;
      const double now = h * sum;
      if (level >= 2 && std::fabs(now - before) <= kTanhSinhAgreement * now) {
        *out = now;
        return true;
      }
      before = now;
    }
    return false;
  }

  const MixtureSplit& split_;
  std::int64_t n_;
  bool failed_ = false;
};

}  // namespace

bool mixture_log_pvalue(const SamplesQuery& q, Region region, bool mid_p,
                        const DevianceRegion& by_deviance, double* log_p) {
  const std::int64_t n = q.k_sum;
  const std::int64_t k_a = q.k_a;
  if (n < 2 * kShortPiece || k_a < 0 || k_a > n) return false;
  MixtureSplit split;
  if (!split.build(*q.means_a, *q.means_b, q.dispersion, n)) return false;
  SplitSums sums(split);
  double mean_a = 0.0;
  double mean_b = 0.0;
  for (double m : *q.means_a) mean_a += m;
  for (double m : *q.means_b) mean_b += m;
  const std::int64_t guess = static_cast<std::int64_t>(
      static_cast<double>(n) * (mean_a / (mean_a + mean_b)));
  const std::int64_t top = sums.mode(guess);
  const double log_top = sums.at(top);
  const double log_total = split.log_total();
  if (sums.failed()) return false;
  // The splits outside [lo, hi]: the total less [lo, hi] where that
  // leaves at least kFromCentre of the total (one sum instead of two, and
  // the centre's error grows at most 1 / kFromCentre times in the rest),
  // else both tails directly.
  auto outside = [&](std::int64_t lo, std::int64_t hi) {
    if (lo > hi) return log_total;
    const double log_centre = sums.range(lo, hi, top, log_top);
    const double share = -std::expm1(log_centre - log_total);
    if (share >= kFromCentre) return log_total + std::log(share);
    return log_add(sums.range(0, lo - 1, top, log_top),
                   sums.range(hi + 1, n, top, log_top));
  };
  double log_tail = -INFINITY;
  if (region == Region::smallp) {
    const double log_obs = sums.at(k_a);
    const double threshold = log_obs + kLogTieTolerance;
    const double floor = log_obs - kLogTieTolerance;
    if (!(log_top > threshold)) {
      // Nothing above the observed split: every split is in the tail, and
      // ties could be anywhere along a flat top; the recurrence takes it.
      if (mid_p) return false;
      log_tail = log_total;
    } else {
      // The splits above the threshold, [lo, hi] around the mode.
      // The observed split is just outside the band on its side (ties
      // aside), and the band's other end near its mirror about the mode.
      const std::int64_t mirror = 2 * top - k_a;
      const std::int64_t lo = sums.first_above(
          0, top, log_top, threshold, k_a < top ? k_a : 2 * top - k_a);
      const std::int64_t hi = sums.last_above(top, n, log_top, threshold,
                                              k_a > top ? k_a : mirror);
      log_tail = outside(lo, hi);
      if (mid_p) {
        // The ties: the splits next to the band whose P is within the
        // tolerance of the observed one.
        double tied = -INFINITY;
        for (int side = 0; side < 2; ++side) {
          std::int64_t k = side == 0 ? lo - 1 : hi + 1;
          const int dir = side == 0 ? -1 : 1;
          for (int steps = 0; k >= 0 && k <= n; ++steps, k += dir) {
            if (steps > 64) return false;
            const double v = sums.at(k);
            if (!(v >= floor)) break;
            tied = log_add(tied, v);
          }
        }
        if (std::isfinite(tied)) {
          log_tail += std::log1p(-0.5 * std::exp(tied - log_tail));
        }
      }
    }
  } else if (region == Region::deviance) {
    const DevianceRegion& r = by_deviance;
    if (r.everything) {
      log_tail = log_total;
    } else {
      log_tail = outside(r.last_left + 1, r.first_right - 1);
    }
    if (mid_p) {
      const double tied =
          log_add(sums.range(r.tie_left_from, r.last_left, top, log_top),
                  sums.range(r.tie_right_from, r.tie_right_to, top, log_top));
      if (std::isfinite(tied)) {
        log_tail += std::log1p(-0.5 * std::exp(tied - log_tail));
      }
    }
  } else {
    const double log_obs = sums.at(k_a);
    // The tail away from the mode directly, the other from the total.
    double log_lower, log_upper;
    if (k_a <= top) {
      log_lower = sums.range(0, k_a - 1, top, log_top);
      const double rest = 1.0 - std::exp(log_lower - log_total) -
                          std::exp(log_obs - log_total);
      log_upper = log_total + std::log(std::fmax(rest, 0.0));
    } else {
      log_upper = sums.range(k_a + 1, n, top, log_top);
      const double rest = 1.0 - std::exp(log_upper - log_total) -
                          std::exp(log_obs - log_total);
      log_lower = log_total + std::log(std::fmax(rest, 0.0));
    }
    const double log_half = mid_p ? log_obs - std::log(2.0) : log_obs;
    log_tail = std::log(2.0) + std::min(log_add(log_lower, log_half),
                                        log_add(log_upper, log_half));
  }
  if (sums.failed() || std::isnan(log_tail)) return false;
  *log_p = std::min(0.0, log_tail - log_total);
  return std::isfinite(*log_p) || log_tail == -INFINITY;
}

}  // namespace engine
}  // namespace zarvo
