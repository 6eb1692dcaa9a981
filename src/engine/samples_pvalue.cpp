// The samples model's p-value in scaled doubles.

#include "buffer.h"
#include "samples_pvalue.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>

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
// Means down to this keep one step's fall (at least the group's mean over
// the step number, below 2^31) inside 2^-140, so a mantissa stays above
// 2^-540 and the product of two above 2^-1080: at worst a few subnormal
// digits in splits far below the observed one, which the check below keeps
// at 2^-960 or more.
constexpr double kSmallestMean = 1e-30;
// Below this (in the scaled units) the observed split's neighbours in the
// tail would lose digits to subnormal doubles.
const double kSmallestObserved = std::ldexp(1.0, -960);  // 2^-1022 * 2^62
// Above this many steps a double state's roundings (a few ulps a step)
// could pass 1e-11; the long double one's stay 2^11 times smaller.
constexpr std::int64_t kLongestDoubleRun = 1 << 17;
// Groups of more samples take the log-space path.
constexpr std::size_t kMostSamples = 64;

// Each group's pmf at x = 0 ... x_max is mantissa[x] * 2^(kScaleStep *
// scale[x]) times a constant (the same for every x), by the positive
// recurrence of sample_sum_log_pmf (split_distribution.cpp).
struct ScaledPmf {
  double* mantissa;
  int* scale;
};

// The recurrence, with u_i(x) = c_i u_i(x - 1) + a_i p(x) and
// (x + 1) p(x + 1) = sum_i u_i(x), is taken in the order
//   v_i = c_i u_i(x - 1),  V = sum_i v_i,  p(x + 1) = (V + A p(x)) / (x + 1),
//   u_i(x) = v_i + a_i p(x),  with A = sum_i a_i,
// so that from one p to the next lie only a multiply, an add and a multiply;
// the samples' products and their sum wait on the step before. Every term
// is still positive, so nothing cancels and each step rounds a few ulps as
// before.

// Two doubles as one value, group A's in lane 0 and B's in lane 1: both
// groups step in one instruction per operation where the processor has
// two-lane vectors, and as two independent chains where it has not.
#if defined(__GNUC__) || defined(__clang__)
typedef double Lanes __attribute__((vector_size(2 * sizeof(double))));
inline Lanes lanes(double a, double b) { return Lanes{a, b}; }
#else
struct Lanes {
  double v[2];
  double operator[](int i) const { return v[i]; }
  double& operator[](int i) { return v[i]; }
};
inline Lanes lanes(double a, double b) { return Lanes{{a, b}}; }
inline Lanes operator+(Lanes x, Lanes y) { return lanes(x[0] + y[0], x[1] + y[1]); }
inline Lanes operator*(Lanes x, Lanes y) { return lanes(x[0] * y[0], x[1] * y[1]); }
#endif

// A pairwise sum of v[I...], log2(N) adds deep instead of N.
template <int N>
struct PairwiseSum {
  static Lanes of(const Lanes* v) {
    return PairwiseSum<N / 2>::of(v) + PairwiseSum<N - N / 2>::of(v + N / 2);
  }
};
template <>
struct PairwiseSum<1> {
  static Lanes of(const Lanes* v) { return v[0]; }
};

// The state of both groups' recurrences, N samples a lane. A group short
// of N samples is filled with samples of c = a = 0, whose state stays
// exactly 0 and adds exactly 0 to every sum: the result does not depend on
// N. The steps are spelled out over the samples (the folds below), so that
// the state can live in registers.
template <int N>
struct PairedState {
  Lanes u[N], c[N], a[N];
  Lanes total_a;
  Lanes p;

  template <std::size_t... I>
  void step(Lanes r, std::index_sequence<I...>) {
    Lanes v[N];
    ((v[I] = c[I] * u[I]), ...);
    const Lanes next = (PairwiseSum<N>::of(v) + total_a * p) * r;
    ((u[I] = v[I] + a[I] * p), ...);
    p = next;
  }

  template <std::size_t... I>
  void rescale(Lanes factor, std::index_sequence<I...>) {
    p = p * factor;
    ((u[I] = u[I] * factor), ...);
  }
};

template <int N>
void paired_scaled_pmfs(std::int64_t x_max, const Buffer<double>& means_a,
                        const Buffer<double>& means_b, double dispersion,
                        ScaledPmf out_a, ScaledPmf out_b) {
  PairedState<N> state;
  double sum_a[2] = {0.0, 0.0};
  const Buffer<double>* means[2] = {&means_a, &means_b};
  for (int i = 0; i < N; ++i) {
    double ci[2] = {0.0, 0.0};
    double ai[2] = {0.0, 0.0};
    for (int g = 0; g < 2; ++g) {
      if (static_cast<std::size_t>(i) >= means[g]->size()) continue;
      const double m = (*means[g])[static_cast<std::size_t>(i)];
      const double t = dispersion * m;
      ci[g] = t / (1.0 + t);
      ai[g] = m / (1.0 + t);
      sum_a[g] += ai[g];
    }
    state.u[i] = lanes(0.0, 0.0);
    state.c[i] = lanes(ci[0], ci[1]);
    state.a[i] = lanes(ai[0], ai[1]);
  }
  state.total_a = lanes(sum_a[0], sum_a[1]);
  state.p = lanes(1.0, 1.0);
  const auto samples = std::make_index_sequence<N>();
  const double upper = std::ldexp(1.0, kScaleStep);
  const double lower = std::ldexp(1.0, -kScaleStep);
  int scale[2] = {0, 0};
  out_a.mantissa[0] = out_b.mantissa[0] = 1.0;
  out_a.scale[0] = out_b.scale[0] = 0;
  for (std::int64_t x = 0; x < x_max; ++x) {
    // The reciprocal does not depend on the state, so its division runs
    // beside the chain instead of lengthening it.
    const double r = 1.0 / static_cast<double>(x + 1);
    state.step(lanes(r, r), samples);
    const double p_a = state.p[0];
    const double p_b = state.p[1];
    if (!(p_a <= upper && p_a >= lower && p_b <= upper && p_b >= lower)) {
      // Each lane on its own: a power of two, so exact. A lane that is 0
      // or not finite is left as it is (it fails the caller's checks).
      for (;;) {
        double factor[2] = {1.0, 1.0};
        bool moved = false;
        for (int g = 0; g < 2; ++g) {
          const double p = state.p[g];
          if (p > upper && p < INFINITY) {
            factor[g] = lower;
            scale[g] += 1;
            moved = true;
          } else if (p < lower && p > 0.0) {
            factor[g] = upper;
            scale[g] -= 1;
            moved = true;
          }
        }
        if (!moved) break;
        state.rescale(lanes(factor[0], factor[1]), samples);
      }
    }
    out_a.mantissa[x + 1] = state.p[0];
    out_a.scale[x + 1] = scale[0];
    out_b.mantissa[x + 1] = state.p[1];
    out_b.scale[x + 1] = scale[1];
  }
}

// The same recurrence in long double, for runs too long for a double
// state; the two groups' chains are independent, so the processor overlaps
// them.
struct LongGroup {
  long double u[kMostSamples], c[kMostSamples], a[kMostSamples];
  long double v[kMostSamples];
  long double total_a = 0.0L;
  long double p = 1.0L;
  std::size_t n = 0;
  int scale = 0;
  long double upper = std::ldexp(1.0L, kScaleStep);
  long double lower = std::ldexp(1.0L, -kScaleStep);

  LongGroup(const Buffer<double>& means, double dispersion) : n(means.size()) {
    for (std::size_t i = 0; i < n; ++i) {
      const long double t = static_cast<long double>(dispersion) * means[i];
      u[i] = 0.0L;
      c[i] = t / (1.0L + t);
      a[i] = static_cast<long double>(means[i]) / (1.0L + t);
      total_a += a[i];
    }
  }

  void step(long double r) {
    long double sum = 0.0L;
    for (std::size_t i = 0; i < n; ++i) {
      v[i] = c[i] * u[i];
      sum += v[i];
    }
    const long double next = (sum + total_a * p) * r;
    for (std::size_t i = 0; i < n; ++i) u[i] = v[i] + a[i] * p;
    p = next;
    while (p > upper || (p < lower && p > 0.0L)) {
      const long double factor = p > upper ? lower : upper;
      scale += p > upper ? 1 : -1;
      p *= factor;
      for (std::size_t i = 0; i < n; ++i) u[i] *= factor;
    }
  }
};

void long_scaled_pmfs(std::int64_t x_max, const Buffer<double>& means_a,
                      const Buffer<double>& means_b, double dispersion,
                      ScaledPmf out_a, ScaledPmf out_b) {
  LongGroup a(means_a, dispersion);
  LongGroup b(means_b, dispersion);
  out_a.mantissa[0] = out_b.mantissa[0] = 1.0;
  out_a.scale[0] = out_b.scale[0] = 0;
  for (std::int64_t x = 0; x < x_max; ++x) {
    const long double r = 1.0L / static_cast<long double>(x + 1);
    a.step(r);
    b.step(r);
    out_a.mantissa[x + 1] = static_cast<double>(a.p);
    out_a.scale[x + 1] = a.scale;
    out_b.mantissa[x + 1] = static_cast<double>(b.p);
    out_b.scale[x + 1] = b.scale;
  }
}

void scaled_pmfs(std::int64_t x_max, const Buffer<double>& means_a,
                 const Buffer<double>& means_b, double dispersion,
                 ScaledPmf out_a, ScaledPmf out_b) {
  if (x_max > kLongestDoubleRun) {
    long_scaled_pmfs(x_max, means_a, means_b, dispersion, out_a, out_b);
    return;
  }
  const std::size_t n = std::max(means_a.size(), means_b.size());
  if (n <= 2) {
    paired_scaled_pmfs<2>(x_max, means_a, means_b, dispersion, out_a, out_b);
  } else if (n <= 4) {
    paired_scaled_pmfs<4>(x_max, means_a, means_b, dispersion, out_a, out_b);
  } else if (n <= 8) {
    paired_scaled_pmfs<8>(x_max, means_a, means_b, dispersion, out_a, out_b);
  } else if (n <= 16) {
    paired_scaled_pmfs<16>(x_max, means_a, means_b, dispersion, out_a, out_b);
  } else if (n <= 32) {
    paired_scaled_pmfs<32>(x_max, means_a, means_b, dispersion, out_a, out_b);
  } else {
    paired_scaled_pmfs<64>(x_max, means_a, means_b, dispersion, out_a, out_b);
  }
}

}  // namespace

bool samples_log_pvalue(std::int64_t k_a, std::int64_t k_sum,
                        const Buffer<double>& means_a,
                        const Buffer<double>& means_b, double dispersion,
                        Region region, bool mid_p, double* log_p) {
  if (region != Region::smallp && region != Region::doubletail) return false;
  if (means_a.size() > kMostSamples || means_b.size() > kMostSamples) {
    return false;
  }
  for (const auto* means : {&means_a, &means_b}) {
    for (double m : *means) {
      if (!(m <= kLargestMean && m >= kSmallestMean)) return false;
    }
  }
  const std::size_t size = static_cast<std::size_t>(k_sum + 1);
  Buffer<double> mantissa_a, mantissa_b;
  Buffer<int> scale_a, scale_b;
  mantissa_a.resize_for_overwrite(size);
  mantissa_b.resize_for_overwrite(size);
  scale_a.resize_for_overwrite(size);
  scale_b.resize_for_overwrite(size);
  scaled_pmfs(k_sum, means_a, means_b, dispersion,
              ScaledPmf{mantissa_a.data(), scale_a.data()},
              ScaledPmf{mantissa_b.data(), scale_b.data()});

  // Split k's probability is, up to a constant, mantissa_a[k] *
  // mantissa_b[k_sum - k] * 2^(kScaleStep * (scale_a[k] + scale_b[k_sum -
  // k] - top)), with top the largest sum of scales. The mantissas' product
  // lies within 2^+-1080 and the power is at most 1, so no split
  // overflows; the power is taken as two factors that are normal doubles,
  // so a split that falls below the smallest double loses at most 2^-1074
  // (in these units) to the underflow. Six scale steps or more below the
  // top a split is below 2^-1400 and rounds to 0 whatever the order.
  const double* m_a = mantissa_a.data();
  const double* m_b = mantissa_b.data();
  const int* s_a = scale_a.data();
  const int* s_b = scale_b.data();
  int top = INT_MIN;
  for (std::int64_t k = 0; k <= k_sum; ++k) {
    top = std::max(top, s_a[k] + s_b[k_sum - k]);
  }
  const double f_first[7] = {1.0,
                             std::ldexp(1.0, -kScaleStep),
                             std::ldexp(1.0, -2 * kScaleStep),
                             std::ldexp(1.0, -3 * kScaleStep / 2),
                             std::ldexp(1.0, -2 * kScaleStep),
                             std::ldexp(1.0, -5 * kScaleStep / 2),
                             0.0};
  const double f_second[7] = {1.0,
                              1.0,
                              1.0,
                              std::ldexp(1.0, -3 * kScaleStep / 2),
                              std::ldexp(1.0, -2 * kScaleStep),
                              std::ldexp(1.0, -5 * kScaleStep / 2),
                              0.0};
  auto split = [&](std::int64_t k) {
    const int steps = std::min(top - s_a[k] - s_b[k_sum - k], 6);
    return m_a[k] * m_b[k_sum - k] * f_first[steps] * f_second[steps];
  };
  // Every term of the sums that is within 2^-60 of the observed split's is
  // then a normal double, and all that underflow lose together less than
  // 2^-80 of the observed split, so the sums keep their digits.
  const double w_obs = split(k_a);
  if (!(w_obs >= kSmallestObserved)) return false;

  double total = 0.0;
  double tail = 0.0;
  if (region == Region::smallp) {
    const double threshold = w_obs * (1.0 + kTieTolerance);
    const double tie_floor = w_obs / (1.0 + kTieTolerance);
    double tied = 0.0;
    for (std::int64_t k = 0; k <= k_sum; ++k) {
      const double v = split(k);
      total += v;
      if (v <= threshold) {
        tail += v;
        if (v >= tie_floor) tied += v;
      }
    }
    if (mid_p) tail -= 0.5 * tied;
  } else {
    double lower = 0.0;
    for (std::int64_t k = 0; k < k_a; ++k) lower += split(k);
    double upper = 0.0;
    for (std::int64_t k = k_a + 1; k <= k_sum; ++k) upper += split(k);
    total = lower + w_obs + upper;
    const double half = mid_p ? 0.5 * w_obs : w_obs;
    tail = 2.0 * std::min(lower + half, upper + half);
  }
  *log_p = std::min(0.0, std::log(tail) - std::log(total));
  return true;
}

}  // namespace engine
}  // namespace zarvo
