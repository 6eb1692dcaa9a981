// The samples model's p-value in scaled doubles.

#include "buffer.h"
#include "samples_pvalue.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "double_double_lanes.h"
#include "group_moments.h"
#include "samples_lanes.h"
#include "samples_mixture_pvalue.h"
#include "log_add.h"
#include "split_deviance.h"
#include "split_distribution.h"
#include "tolerances.h"

namespace zarvo {
namespace engine {
namespace {

// Means up to this keep one step's growth (about mean / x) far inside the
// room left above 2^kScaleStep, so the product of two groups' mantissas
// stays a finite double.
constexpr double kLargestMean = 1e25;
// A step multiplies p by at least A / (x + 1), A = sum_i m_i / (1 + t_i);
// every m_i / (1 + t_i) down to this keeps that fall (x below 2^31) inside
// 2^-140, so a mantissa stays above 2^-540 and the product of two above
// 2^-1080: at worst a few subnormal digits in splits far below the observed
// one, which the check below keeps at 2^-960 or more.
constexpr double kSmallestStep = 1e-30;
// Below this (in the scaled units) the observed split's neighbours in the
// tail would lose digits to subnormal doubles.
const double kSmallestObserved = std::ldexp(1.0, -960);  // 2^-1022 * 2^62
// Above this many steps a double state's roundings (a few ulps a step)
// could pass 1e-11; the steps beyond it are taken in long double, whose
// roundings are 2^11 times smaller.
constexpr std::int64_t kLongestDoubleRun = 1 << 17;
// Groups of more samples take the log-space path.
constexpr std::size_t kMostSamples = 64;

// Each group's pmf at x = 0 ... x_max is mantissa[x * stride] *
// 2^(kScaleStep * scale(x)) times a constant (the same for every x), by the
// positive recurrence of sample_sum_log_pmf (split_distribution.cpp), with
// scale(x) kept as its changes, which are few (a scale step spans hundreds
// of x or more but where means are huge). Group B's mantissas are written
// backwards (stride -1 from its last element), so that split k reads both
// groups at index k.
struct ScaledPmf {
  double* mantissa;
  std::ptrdiff_t stride;
  Buffer<Change>* changes;  // begins with {0, 0}

  void put(std::int64_t x, double m) const { mantissa[x * stride] = m; }
  void changed(std::int64_t x, int scale) const {
    changes->push_back(Change{x, scale});
  }
};

// The recurrence, with u_i(x) = c_i u_i(x - 1) + a_i p(x) and
// (x + 1) p(x + 1) = sum_i u_i(x) = V(x) + A p(x), where A = sum_i a_i and
// V(x) = sum_i c_i u_i(x - 1), is taken one step ahead for V:
//   V(x + 1) = sum_i c_i^2 u_i(x - 1) + M p(x),  M = sum_i c_i a_i,
// so that from one p to the next lie only a multiply and an add (the
// reciprocal of x + 1 multiplies A and V beside the chain), and the samples'
// products and their sum wait on the step before. Every term is still
// positive, so nothing cancels and each step rounds a few ulps as before.

// Two doubles as one value, group A's in lane 0 and B's in lane 1: both
// groups step in one instruction per operation where the processor has
// two-lane vectors, and as two independent chains where it has not.
#if defined(__GNUC__) || defined(__clang__)
typedef double Lanes __attribute__((vector_size(2 * sizeof(double))));
typedef long long Mask __attribute__((vector_size(2 * sizeof(double))));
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

// The state of both recurrences where a run turns from double to long
// double.
struct Handoff {
  double u[2][kMostSamples];
  double p[2], v[2];
  int scale[2];
};

// Both groups' recurrences, N samples a lane, x = 0 ... x_max. A group
// short of N samples is filled with samples of c = a = 0, whose state is
// finite and is weighed by 0, so it adds exactly 0 to every sum: the result
// does not depend on N. The steps are spelled out over the samples (the
// folds below), so that the state can live in registers. The state at x_max
// goes to `handoff` where one is given.
template <int N>
struct PairedRun {
  // One step of the samples' state, spelled out over the samples so that
  // it can live in registers: sum_i c_i^2 a_i u_i, and then u_i = c_i u_i
  // + p.
  template <std::size_t... I>
  static inline Lanes advance(Lanes* u, const Lanes* c, const Lanes* c2a,
                              Lanes p, std::index_sequence<I...>) {
    Lanes q[N];
    ((q[I] = c2a[I] * u[I]), ...);
    ((u[I] = c[I] * u[I] + p), ...);
    return PairwiseSum<N>::of(q);
  }
  template <std::size_t... I>
  static inline void rescale(Lanes* u, Lanes f, std::index_sequence<I...>) {
    ((u[I] = u[I] * f), ...);
  }

  static void run(std::int64_t x_max, const Buffer<double>& means_a,
                  const Buffer<double>& means_b, double dispersion,
                  ScaledPmf out_a, ScaledPmf out_b, Handoff* handoff) {
    // The constants of the step: c_i and c_i^2 a_i for each sample (u_i
    // below is u_i / a_i, which steps by c_i alone). They may be read from
    // memory at every step, off the chain from one p to the next, which
    // leaves the registers to the state: with 3 N + 4 two-lane values, the
    // state and constants of four samples alone fill all sixteen, and with
    // all of them kept in one structure the state's u_i went to the stack
    // and back at every step, a store and a load on the chain.
    Lanes constants[2 * N];
    Lanes* c = constants;
    Lanes* c2a = constants + N;
    Lanes u[N];
    double sum_a[2] = {0.0, 0.0};
    double sum_ca[2] = {0.0, 0.0};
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
        sum_ca[g] += ci[g] * ai[g];
      }
      u[i] = lanes(0.0, 0.0);
      c[i] = lanes(ci[0], ci[1]);
      c2a[i] = lanes(ci[0] * ci[0] * ai[0], ci[1] * ci[1] * ai[1]);
    }
#if defined(__GNUC__) || defined(__clang__)
    // An empty asm that may read and write the constants: the compiler
    // must take them from memory where they are used.
    __asm__ volatile("" : : "r"(constants) : "memory");
#endif
    const Lanes total_a = lanes(sum_a[0], sum_a[1]);
    const Lanes cross = lanes(sum_ca[0], sum_ca[1]);
    Lanes p = lanes(1.0, 1.0);
    Lanes v = lanes(0.0, 0.0);
    const auto samples = std::make_index_sequence<N>();
    const ScaleRange range;
    const double upper = range.upper;
    const double lower = range.lower;
    int scale_a = 0;
    int scale_b = 0;
    out_a.put(0, 1.0);
    out_b.put(0, 1.0);
    for (std::int64_t x = 0; x < x_max; ++x) {
      // The reciprocal does not depend on the state, so its division runs
      // beside the chain instead of lengthening it.
      const double r = 1.0 / static_cast<double>(x + 1);
      const Lanes rr = lanes(r, r);
      const Lanes next = (total_a * rr) * p + v * rr;
      v = advance(u, c, c2a, p, samples) + cross * p;
      p = next;
      double p_a = p[0];
      double p_b = p[1];
      if (!(p_a <= upper && p_a >= lower && p_b <= upper && p_b >= lower)) {
        const int was_a = scale_a;
        const int was_b = scale_b;
        for (;;) {
          const Lanes f =
              lanes(range.factor(p_a, &scale_a), range.factor(p_b, &scale_b));
          if (f[0] == 1.0 && f[1] == 1.0) break;
          p = p * f;
          v = v * f;
          rescale(u, f, samples);
          p_a = p[0];
          p_b = p[1];
        }
        if (scale_a != was_a) out_a.changed(x + 1, scale_a);
        if (scale_b != was_b) out_b.changed(x + 1, scale_b);
      }
      out_a.put(x + 1, p_a);
      out_b.put(x + 1, p_b);
    }
    if (handoff == nullptr) return;
    for (int g = 0; g < 2; ++g) {
      for (int i = 0; i < N; ++i) handoff->u[g][i] = u[i][g];
      handoff->p[g] = p[g];
      handoff->v[g] = v[g];
    }
    handoff->scale[0] = scale_a;
    handoff->scale[1] = scale_b;
  }
};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZARVO_WIDE_STEPS 1
// The recurrence in four-lane vectors with fused multiply-adds, for
// processors that have them (asked at run time, so the package builds for
// any x86-64): two samples of both groups a vector, (A_2j, B_2j, A_2j+1,
// B_2j+1), which halves the samples' operations of a step. The two-lane
// steps are bound by how many instructions a step issues, not by the chain
// from one p to the next (taking V several steps ahead, which shortens the
// chain, made them slower), so what counts here is the count: the
// reciprocal of x + 2 is folded into V's constants, V / (x + 1) is kept in
// place of V, and one compare tests both lanes' range. The terms and their
// order are PairedRun's, all positive; a fused multiply-add rounds once
// where a multiply and an add round twice, so a step rounds no more than a
// two-lane one and the bound on a run's roundings behind kLongestDoubleRun
// holds.
#define ZARVO_WIDE_TARGET __attribute__((target("avx2,fma")))
typedef double Quad __attribute__((vector_size(4 * sizeof(double))));

// (p_a, p_b, p_a, p_b), one lane move.
ZARVO_WIDE_TARGET inline Quad twice(Lanes p) {
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(p), p, 1);
}
// Whether both lanes lie in [lower, upper] (false for a NaN), in one mask.
ZARVO_WIDE_TARGET inline bool both_in(Lanes p, Lanes lower, Lanes upper) {
  return _mm_movemask_pd(_mm_and_pd(_mm_cmp_pd(p, upper, _CMP_LE_OQ),
                                    _mm_cmp_pd(p, lower, _CMP_GE_OQ))) == 3;
}

template <int N>
struct PairwiseQuadSum {
  ZARVO_WIDE_TARGET static inline Quad of(const Quad* v) {
    return PairwiseQuadSum<N / 2>::of(v) +
           PairwiseQuadSum<N - N / 2>::of(v + N / 2);
  }
};
template <>
struct PairwiseQuadSum<1> {
  ZARVO_WIDE_TARGET static inline Quad of(const Quad* v) { return v[0]; }
};

template <int N>
struct WideRun {
  static constexpr int kQuads = N / 2;
  static_assert(N % 2 == 0, "two samples a vector");

  // sum_i c_i^2 a_i u_i over the samples, both groups' in two lanes, and
  // then u_i = c_i u_i + p.
  template <std::size_t... I>
  ZARVO_WIDE_TARGET static inline Lanes advance(Quad* u, const Quad* c,
                                                const Quad* c2a, Quad p,
                                                std::index_sequence<I...>) {
    Quad q[kQuads];
    ((q[I] = c2a[I] * u[I]), ...);
    ((u[I] = c[I] * u[I] + p), ...);
    const Quad s = PairwiseQuadSum<kQuads>::of(q);
    return lanes(s[0], s[1]) + lanes(s[2], s[3]);
  }
  template <std::size_t... I>
  ZARVO_WIDE_TARGET static inline void scale_all(Quad* u, Quad f,
                                                 std::index_sequence<I...>) {
    ((u[I] = u[I] * f), ...);
  }
  // The state is touched only at constant indices (these folds), so that
  // it can live in registers: a run-time index, even after the loop, sends
  // it to the stack and back at every step, a store and a load on the
  // chain.
  template <std::size_t... I>
  ZARVO_WIDE_TARGET static inline void copy(Quad* to, const Quad* from,
                                            std::index_sequence<I...>) {
    ((to[I] = from[I]), ...);
  }

  ZARVO_WIDE_TARGET static void run(std::int64_t x_max,
                                    const Buffer<double>& means_a,
                                    const Buffer<double>& means_b,
                                    double dispersion, ScaledPmf out_a,
                                    ScaledPmf out_b, Handoff* handoff) {
    Quad c_init[kQuads], c2a_init[kQuads], zero[kQuads];
    double sum_a[2] = {0.0, 0.0};
    double sum_ca[2] = {0.0, 0.0};
    const Buffer<double>* means[2] = {&means_a, &means_b};
    for (int j = 0; j < kQuads; ++j) {
      for (int lane = 0; lane < 4; ++lane) {
        const int g = lane % 2;
        const std::size_t i = static_cast<std::size_t>(2 * j + lane / 2);
        double ci = 0.0;
        double ai = 0.0;
        if (i < means[g]->size()) {
          const double m = (*means[g])[i];
          const double t = dispersion * m;
          ci = t / (1.0 + t);
          ai = m / (1.0 + t);
          sum_a[g] += ai;
          sum_ca[g] += ci * ai;
        }
        c_init[j][lane] = ci;
        c2a_init[j][lane] = ci * ci * ai;
        zero[j][lane] = 0.0;
      }
    }
    const auto quads = std::make_index_sequence<kQuads>();
    Quad c[kQuads], c2a[kQuads], u[kQuads];
    copy(c, c_init, quads);
    copy(c2a, c2a_init, quads);
    copy(u, zero, quads);
    const Lanes total_a = lanes(sum_a[0], sum_a[1]);
    const Lanes cross = lanes(sum_ca[0], sum_ca[1]);
    Lanes p = lanes(1.0, 1.0);
    Lanes v_r = lanes(0.0, 0.0);  // V(x) / (x + 1); V(0) = 0
    const ScaleRange range;
    const double upper = range.upper;
    const double lower = range.lower;
    const Lanes upper_lanes = lanes(upper, upper);
    const Lanes lower_lanes = lanes(lower, lower);
    int scale_a = 0;
    int scale_b = 0;
    out_a.put(0, 1.0);
    out_b.put(0, 1.0);
    double r = 1.0;  // 1 / (x + 1)
    for (std::int64_t x = 0; x < x_max; ++x) {
      const double r_next = 1.0 / static_cast<double>(x + 2);
      const Lanes next = (total_a * lanes(r, r)) * p + v_r;
      const Lanes rr = lanes(r_next, r_next);
      v_r = (cross * rr) * p + advance(u, c, c2a, twice(p), quads) * rr;
      r = r_next;
      p = next;
      // A NaN fails the test, as it fails the two-lane steps' test, and is
      // left to the caller's checks.
      if (!both_in(p, lower_lanes, upper_lanes)) {
        const int was_a = scale_a;
        const int was_b = scale_b;
        for (;;) {
          const double f_a = range.factor(p[0], &scale_a);
          const double f_b = range.factor(p[1], &scale_b);
          if (f_a == 1.0 && f_b == 1.0) break;
          const Lanes f = lanes(f_a, f_b);
          p = p * f;
          v_r = v_r * f;
          scale_all(u, Quad{f_a, f_b, f_a, f_b}, quads);
        }
        if (scale_a != was_a) out_a.changed(x + 1, scale_a);
        if (scale_b != was_b) out_b.changed(x + 1, scale_b);
      }
      out_a.put(x + 1, p[0]);
      out_b.put(x + 1, p[1]);
    }
    if (handoff == nullptr) return;
    Quad saved[kQuads];
    copy(saved, u, quads);
    for (int g = 0; g < 2; ++g) {
      for (int i = 0; i < N; ++i) {
        handoff->u[g][i] = saved[i / 2][2 * (i % 2) + g];
      }
      handoff->p[g] = p[g];
      // V(x_max), as the long double steps take it.
      handoff->v[g] = v_r[g] * static_cast<double>(x_max + 1);
    }
    handoff->scale[0] = scale_a;
    handoff->scale[1] = scale_b;
  }
};

bool wide_steps_available() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#else
bool wide_steps_available() { return false; }
#endif

// The double recurrence in whichever form the processor runs fastest.
template <int N>
void paired_run(std::int64_t x_max, const Buffer<double>& means_a,
                const Buffer<double>& means_b, double dispersion,
                ScaledPmf out_a, ScaledPmf out_b, Handoff* handoff,
                bool wide) {
#ifdef ZARVO_WIDE_STEPS
  if (wide) {
    WideRun<N>::run(x_max, means_a, means_b, dispersion, out_a, out_b,
                    handoff);
    return;
  }
#endif
  (void)wide;
  PairedRun<N>::run(x_max, means_a, means_b, dispersion, out_a, out_b,
                    handoff);
}

// The same recurrence in long double, from where the double one handed
// over, spelled out over N samples as above; the two groups' chains are
// independent, so the processor overlaps them.
template <int N>
struct LongGroup {
  long double u[N], c[N], c2a[N];
  long double total_a = 0.0L, cross = 0.0L, p, v;
  int scale;

  LongGroup(const Buffer<double>& means, double dispersion,
            const Handoff& handoff, int lane)
      : p(handoff.p[lane]), v(handoff.v[lane]), scale(handoff.scale[lane]) {
    for (int i = 0; i < N; ++i) {
      u[i] = handoff.u[lane][i];
      c[i] = c2a[i] = 0.0L;
      if (static_cast<std::size_t>(i) >= means.size()) continue;
      const long double m = means[static_cast<std::size_t>(i)];
      const long double t = static_cast<long double>(dispersion) * m;
      c[i] = t / (1.0L + t);
      const long double a = m / (1.0L + t);
      c2a[i] = c[i] * c[i] * a;
      total_a += a;
      cross += c[i] * a;
    }
  }

  template <std::size_t... I>
  void step(long double r, std::index_sequence<I...>) {
    long double q = 0.0L;
    ((q += c2a[I] * u[I]), ...);
    const long double next = (total_a * r) * p + v * r;
    v = q + cross * p;
    ((u[I] = c[I] * u[I] + p), ...);
    p = next;
  }

  template <std::size_t... I>
  void rescale(long double upper, long double lower,
               std::index_sequence<I...>) {
    while (p > upper || (p < lower && p > 0.0L)) {
      const long double factor = p > upper ? lower : upper;
      scale += p > upper ? 1 : -1;
      p *= factor;
      v *= factor;
      ((u[I] *= factor), ...);
    }
  }
};

#ifdef ZARVO_DOUBLE_DOUBLE_LANES
// The long double steps in double-double, both groups in two lanes, for
// processors with the wide steps: each value rounds some 2^-104 of itself
// an operation instead of long double's 2^-64, and a step costs a few times
// less than in long double, whose values go to memory and back at every
// operation. The terms and their order are LongGroup's.
template <int N>
struct DoubleDoubleRun {
  template <std::size_t... I>
  ZARVO_DD_TARGET static inline DoubleDouble weighted(
      const DoubleDouble* w, const DoubleDouble* u, std::index_sequence<I...>) {
    DoubleDouble q[N];
    ((q[I] = dd_mul(w[I], u[I])), ...);
    return pairwise<N>(q);
  }
  template <int M>
  ZARVO_DD_TARGET static inline DoubleDouble pairwise(const DoubleDouble* v) {
    if constexpr (M == 1) {
      return v[0];
    } else {
      return dd_add(pairwise<M / 2>(v), pairwise<M - M / 2>(v + M / 2));
    }
  }
  template <std::size_t... I>
  ZARVO_DD_TARGET static inline void advance(DoubleDouble* u,
                                             const DoubleDouble* c,
                                             DoubleDouble p,
                                             std::index_sequence<I...>) {
    ((u[I] = dd_add(dd_mul(c[I], u[I]), p)), ...);
  }
  template <std::size_t... I>
  ZARVO_DD_TARGET static inline void scale_all(DoubleDouble* u, DdLanes f,
                                               std::index_sequence<I...>) {
    ((u[I] = dd_scale(u[I], f)), ...);
  }

  ZARVO_DD_TARGET static void run(std::int64_t x_from, std::int64_t x_max,
                                  const LongGroup<N>& a,
                                  const LongGroup<N>& b, ScaledPmf out_a,
                                  ScaledPmf out_b) {
    DoubleDouble c[N], c2a[N], u[N];
    for (int i = 0; i < N; ++i) {
      c[i] = dd_from(a.c[i], b.c[i]);
      c2a[i] = dd_from(a.c2a[i], b.c2a[i]);
      u[i] = dd_from(a.u[i], b.u[i]);
    }
    const DoubleDouble total_a = dd_from(a.total_a, b.total_a);
    const DoubleDouble cross = dd_from(a.cross, b.cross);
    DoubleDouble p = dd_from(a.p, b.p);
    DoubleDouble v = dd_from(a.v, b.v);
    int scale_a = a.scale;
    int scale_b = b.scale;
    const auto samples = std::make_index_sequence<N>();
    const ScaleRange range;
    const double upper = range.upper;
    const double lower = range.lower;
    for (std::int64_t x = x_from; x < x_max; ++x) {
      const DoubleDouble r = dd_reciprocal(static_cast<double>(x + 1));
      const DoubleDouble q = weighted(c2a, u, samples);
      const DoubleDouble next =
          dd_add(dd_mul(dd_mul(total_a, r), p), dd_mul(v, r));
      v = dd_add(q, dd_mul(cross, p));
      advance(u, c, p, samples);
      p = next;
      const double p_a = p.hi[0];
      const double p_b = p.hi[1];
      if (!(p_a <= upper && p_a >= lower && p_b <= upper && p_b >= lower)) {
        const int was_a = scale_a;
        const int was_b = scale_b;
        for (;;) {
          const double f_a = range.factor(p.hi[0], &scale_a);
          const double f_b = range.factor(p.hi[1], &scale_b);
          if (f_a == 1.0 && f_b == 1.0) break;
          const DdLanes f = {f_a, f_b};
          p = dd_scale(p, f);
          v = dd_scale(v, f);
          scale_all(u, f, samples);
        }
        if (scale_a != was_a) out_a.changed(x + 1, scale_a);
        if (scale_b != was_b) out_b.changed(x + 1, scale_b);
      }
      const DdLanes value = _mm_add_pd(p.hi, p.lo);
      out_a.put(x + 1, value[0]);
      out_b.put(x + 1, value[1]);
    }
  }
};
#endif

// A run longer than kLongestDoubleRun: its first kLongestDoubleRun steps in
// double, which round no more than a run of that length does, and the rest
// in long double (or double-double where the wide steps run), whose steps
// round 2^11 times less (2^51 times), so that up to 2^28 steps the whole
// run rounds at most twice as much as the longest double one.
template <int N>
void long_scaled_pmfs(std::int64_t x_max, const Buffer<double>& means_a,
                      const Buffer<double>& means_b, double dispersion,
                      ScaledPmf out_a, ScaledPmf out_b, bool wide) {
  Handoff handoff;
  paired_run<N>(kLongestDoubleRun, means_a, means_b, dispersion, out_a, out_b,
                &handoff, wide);
  LongGroup<N> a(means_a, dispersion, handoff, 0);
  LongGroup<N> b(means_b, dispersion, handoff, 1);
#ifdef ZARVO_DOUBLE_DOUBLE_LANES
  if (wide) {
    DoubleDoubleRun<N>::run(kLongestDoubleRun, x_max, a, b, out_a, out_b);
    return;
  }
#endif
  const auto samples = std::make_index_sequence<N>();
  const long double upper = std::ldexp(1.0L, kScaleStep);
  const long double lower = std::ldexp(1.0L, -kScaleStep);
  for (std::int64_t x = kLongestDoubleRun; x < x_max; ++x) {
    const long double r = 1.0L / static_cast<long double>(x + 1);
    a.step(r, samples);
    b.step(r, samples);
    for (auto [group, out] : {std::pair<LongGroup<N>*, ScaledPmf>{&a, out_a},
                              std::pair<LongGroup<N>*, ScaledPmf>{&b, out_b}}) {
      if (!(group->p <= upper && group->p >= lower)) {
        const int was = group->scale;
        group->rescale(upper, lower, samples);
        if (group->scale != was) out.changed(x + 1, group->scale);
      }
      out.put(x + 1, static_cast<double>(group->p));
    }
  }
}

// The recurrences for x = 0 ... x_max, with the samples filled up to the
// next power of two from 4.
template <template <int> class Run>
void by_samples(std::size_t n, std::int64_t x_max,
                const Buffer<double>& means_a, const Buffer<double>& means_b,
                double dispersion, ScaledPmf out_a, ScaledPmf out_b,
                bool wide) {
  // Groups of one or two samples take the steps of four: the empty samples
  // add exactly 0 to every sum, and one form fewer keeps the library small.
  if (n <= 4) {
    Run<4>::run(x_max, means_a, means_b, dispersion, out_a, out_b, wide);
  } else if (n <= 8) {
    Run<8>::run(x_max, means_a, means_b, dispersion, out_a, out_b, wide);
  } else if (n <= 16) {
    Run<16>::run(x_max, means_a, means_b, dispersion, out_a, out_b, wide);
  } else if (n <= 32) {
    Run<32>::run(x_max, means_a, means_b, dispersion, out_a, out_b, wide);
  } else {
    Run<64>::run(x_max, means_a, means_b, dispersion, out_a, out_b, wide);
  }
}

template <int N>
struct DoubleRun {
  static void run(std::int64_t x_max, const Buffer<double>& means_a,
                  const Buffer<double>& means_b, double dispersion,
                  ScaledPmf out_a, ScaledPmf out_b, bool wide) {
    paired_run<N>(x_max, means_a, means_b, dispersion, out_a, out_b, nullptr,
                  wide);
  }
};

template <int N>
struct LongRun {
  static void run(std::int64_t x_max, const Buffer<double>& means_a,
                  const Buffer<double>& means_b, double dispersion,
                  ScaledPmf out_a, ScaledPmf out_b, bool wide) {
    long_scaled_pmfs<N>(x_max, means_a, means_b, dispersion, out_a, out_b,
                        wide);
  }
};

void scaled_pmfs(std::int64_t x_max, const Buffer<double>& means_a,
                 const Buffer<double>& means_b, double dispersion,
                 ScaledPmf out_a, ScaledPmf out_b, bool wide) {
  const std::size_t n = std::max(means_a.size(), means_b.size());
  if (x_max > kLongestDoubleRun) {
    by_samples<LongRun>(n, x_max, means_a, means_b, dispersion, out_a, out_b,
                        wide);
  } else {
    by_samples<DoubleRun>(n, x_max, means_a, means_b, dispersion, out_a,
                          out_b, wide);
  }
}

// The splits k = 0 ... n in runs [begin, end) over which both groups'
// scales hold, with the sum of the two (group B's at n - k).
struct Segment {
  std::int64_t begin, end;
  int scale;
};

void split_segments(std::int64_t n, const Buffer<Change>& a,
                    const Buffer<Change>& b, Buffer<Segment>* out) {
  std::size_t ia = 0;             // a[ia] holds at x = k
  std::size_t ib = b.size() - 1;  // b[ib] holds at x = n - k
  for (std::int64_t k = 0; k <= n;) {
    while (ia + 1 < a.size() && a[ia + 1].x <= k) ++ia;
    while (b[ib].x > n - k) --ib;  // b[0].x is 0
    const std::int64_t end_a = ia + 1 < a.size() ? a[ia + 1].x : n + 1;
    const std::int64_t end_b = n - b[ib].x + 1;
    const std::int64_t end = std::min(end_a, end_b);
    out->push_back(Segment{k, end, a[ia].scale + b[ib].scale});
    k = end;
  }
}

// The small-p region's sums over splits: all of them, those at most the
// threshold (the tail), and those of the tail at least the tie floor.
struct SmallpSums {
  double total = 0.0, tail = 0.0, tied = 0.0;
};

// Adds the splits k in [from, to), a[k] b[k] f1 f2 each (f1 and f2 powers
// of two, taken one after the other, as their product may underflow), to
// `sums`. Where the processor has two-lane vectors, two splits a step, the
// region's tests as masks instead of branches: the two lanes' sums are
// added at the end, an order of additions that differs from one lane's by
// roundings of a few ulps, all positive terms.
void add_smallp(const double* a, const double* b, std::int64_t from,
                std::int64_t to, double f1, double f2, double threshold,
                double tie_floor, SmallpSums* sums) {
  std::int64_t k = from;
#if defined(__GNUC__) || defined(__clang__)
  const Lanes factor_1 = lanes(f1, f1);
  const Lanes factor_2 = lanes(f2, f2);
  const Lanes above = lanes(threshold, threshold);
  const Lanes floor = lanes(tie_floor, tie_floor);
  Lanes total = lanes(0.0, 0.0);
  Lanes tail = total;
  Lanes tied = total;
  for (; k + 1 < to; k += 2) {
    Lanes x, y;
    std::memcpy(&x, a + k, sizeof x);
    std::memcpy(&y, b + k, sizeof y);
    const Lanes v = x * y * factor_1 * factor_2;
    total += v;
    // 0 where a split is above the threshold, which the tie floor (above
    // 0) then leaves out of the ties too.
    const Lanes in_tail = (Lanes)((Mask)v & (v <= above));
    tail += in_tail;
    tied += (Lanes)((Mask)in_tail & (in_tail >= floor));
  }
  sums->total += total[0] + total[1];
  sums->tail += tail[0] + tail[1];
  sums->tied += tied[0] + tied[1];
#endif
  for (; k < to; ++k) {
    const double v = a[k] * b[k] * f1 * f2;
    sums->total += v;
    if (v <= threshold) {
      sums->tail += v;
      if (v >= tie_floor) sums->tied += v;
    }
  }
}

// The sum of a[k] b[k] f1 f2 over k in [from, to), as add_smallp takes
// them, in two lanes where the processor has them.
double product_sum(const double* a, const double* b, std::int64_t from,
                   std::int64_t to, double f1, double f2) {
  std::int64_t k = from;
  double sum = 0.0;
#if defined(__GNUC__) || defined(__clang__)
  const Lanes factor_1 = lanes(f1, f1);
  const Lanes factor_2 = lanes(f2, f2);
  Lanes two = lanes(0.0, 0.0);
  for (; k + 1 < to; k += 2) {
    Lanes x, y;
    std::memcpy(&x, a + k, sizeof x);
    std::memcpy(&y, b + k, sizeof y);
    two += x * y * factor_1 * factor_2;
  }
  sum = two[0] + two[1];
#endif
  for (; k < to; ++k) sum += a[k] * b[k] * f1 * f2;
  return sum;
}

#ifdef ZARVO_WIDE_STEPS
typedef long long QuadMask __attribute__((vector_size(4 * sizeof(double))));

// Splits x y f1 f2 four a vector; where f1 and f2 are both 1 (the top
// scale's segments, nearly every split) the factors are left out, which
// changes nothing, as a product by 1 is exact.
template <bool kScaled>
ZARVO_WIDE_TARGET inline Quad split_values(const double* a, const double* b,
                                           Quad factor_1, Quad factor_2) {
  const Quad v = _mm256_mul_pd(_mm256_loadu_pd(a), _mm256_loadu_pd(b));
  if constexpr (kScaled) {
    return _mm256_mul_pd(_mm256_mul_pd(v, factor_1), factor_2);
  } else {
    return v;
  }
}

// One vector of splits into one set of the small-p region's sums.
template <bool kTies>
ZARVO_WIDE_TARGET inline void add_split_values(Quad v, Quad above, Quad floor,
                                               Quad* total, Quad* tail,
                                               Quad* tied) {
  *total = _mm256_add_pd(*total, v);
  // 0 where a split is above the threshold, which the tie floor (above 0)
  // then leaves out of the ties too.
  const Quad in_tail = _mm256_and_pd(v, _mm256_cmp_pd(v, above, _CMP_LE_OQ));
  *tail = _mm256_add_pd(*tail, in_tail);
  if constexpr (kTies) {
    *tied = _mm256_add_pd(
        *tied,
        _mm256_and_pd(in_tail, _mm256_cmp_pd(in_tail, floor, _CMP_GE_OQ)));
  }
}

// add_smallp eight splits a step in two sets of four-lane sums, which the
// processor adds side by side (one set waits on its adds' latency); the
// ties only where they are asked for.
template <bool kScaled, bool kTies>
ZARVO_WIDE_TARGET void add_smallp_quads(const double* a, const double* b,
                                        std::int64_t from, std::int64_t to,
                                        double f1, double f2, double threshold,
                                        double tie_floor, SmallpSums* sums) {
  std::int64_t k = from;
  const Quad factor_1 = {f1, f1, f1, f1};
  const Quad factor_2 = {f2, f2, f2, f2};
  const Quad above = {threshold, threshold, threshold, threshold};
  const Quad floor = {tie_floor, tie_floor, tie_floor, tie_floor};
  const Quad zero = {0.0, 0.0, 0.0, 0.0};
  Quad total[2] = {zero, zero};
  Quad tail[2] = {zero, zero};
  Quad tied[2] = {zero, zero};
  for (; k + 7 < to; k += 8) {
    add_split_values<kTies>(
        split_values<kScaled>(a + k, b + k, factor_1, factor_2), above, floor,
        &total[0], &tail[0], &tied[0]);
    add_split_values<kTies>(
        split_values<kScaled>(a + k + 4, b + k + 4, factor_1, factor_2), above,
        floor, &total[1], &tail[1], &tied[1]);
  }
  for (; k + 3 < to; k += 4) {
    add_split_values<kTies>(
        split_values<kScaled>(a + k, b + k, factor_1, factor_2), above, floor,
        &total[0], &tail[0], &tied[0]);
  }
  const Quad t = _mm256_add_pd(total[0], total[1]);
  const Quad l = _mm256_add_pd(tail[0], tail[1]);
  const Quad d = _mm256_add_pd(tied[0], tied[1]);
  sums->total += (t[0] + t[1]) + (t[2] + t[3]);
  sums->tail += (l[0] + l[1]) + (l[2] + l[3]);
  sums->tied += (d[0] + d[1]) + (d[2] + d[3]);
  for (; k < to; ++k) {
    const double v = a[k] * b[k] * f1 * f2;
    sums->total += v;
    if (v <= threshold) {
      sums->tail += v;
      if (kTies && v >= tie_floor) sums->tied += v;
    }
  }
}

void add_smallp_wide(const double* a, const double* b, std::int64_t from,
                     std::int64_t to, double f1, double f2, double threshold,
                     double tie_floor, bool ties, SmallpSums* sums) {
  const bool scaled = !(f1 == 1.0 && f2 == 1.0);
  // The scaled segments are few and short: they take the ties whether
  // asked or not, so that two forms serve.
  auto* add = scaled ? &add_smallp_quads<true, true>
                     : (ties ? &add_smallp_quads<false, true>
                             : &add_smallp_quads<false, false>);
  add(a, b, from, to, f1, f2, threshold, tie_floor, sums);
}

// product_sum eight splits a step, as add_smallp_quads takes them.
template <bool kScaled>
ZARVO_WIDE_TARGET double product_sum_quads(const double* a, const double* b,
                                           std::int64_t from, std::int64_t to,
                                           double f1, double f2) {
  std::int64_t k = from;
  const Quad factor_1 = {f1, f1, f1, f1};
  const Quad factor_2 = {f2, f2, f2, f2};
  Quad four[2] = {{0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}};
  for (; k + 7 < to; k += 8) {
    four[0] = _mm256_add_pd(
        four[0], split_values<kScaled>(a + k, b + k, factor_1, factor_2));
    four[1] = _mm256_add_pd(four[1], split_values<kScaled>(a + k + 4, b + k + 4,
                                                           factor_1, factor_2));
  }
  for (; k + 3 < to; k += 4) {
    four[0] = _mm256_add_pd(
        four[0], split_values<kScaled>(a + k, b + k, factor_1, factor_2));
  }
  const Quad s = _mm256_add_pd(four[0], four[1]);
  double sum = (s[0] + s[1]) + (s[2] + s[3]);
  for (; k < to; ++k) sum += a[k] * b[k] * f1 * f2;
  return sum;
}

double product_sum_wide(const double* a, const double* b, std::int64_t from,
                        std::int64_t to, double f1, double f2) {
  return f1 == 1.0 && f2 == 1.0
             ? product_sum_quads<false>(a, b, from, to, f1, f2)
             : product_sum_quads<true>(a, b, from, to, f1, f2);
}
#endif

// The two sums in whichever form the processor runs fastest.
void add_smallp_fastest(bool wide, const double* a, const double* b,
                        std::int64_t from, std::int64_t to, double f1,
                        double f2, double threshold, double tie_floor,
                        bool ties, SmallpSums* sums) {
#ifdef ZARVO_WIDE_STEPS
  if (wide) {
    add_smallp_wide(a, b, from, to, f1, f2, threshold, tie_floor, ties, sums);
    return;
  }
#endif
  add_smallp(a, b, from, to, f1, f2, threshold, tie_floor, sums);
}

double product_sum_fastest(bool wide, const double* a, const double* b,
                           std::int64_t from, std::int64_t to, double f1,
                           double f2) {
#ifdef ZARVO_WIDE_STEPS
  if (wide) return product_sum_wide(a, b, from, to, f1, f2);
#endif
  return product_sum(a, b, from, to, f1, f2);
}

// Each group's summed count as the deviance sees it: one negative binomial
// with the sum's mean and variance, the moments model's, whose deviance the
// region orders the splits by (the samples model changes only the splits'
// probabilities).
bool deviance_groups(const Buffer<double>& means_a,
                     const Buffer<double>& means_b, double dispersion,
                     GroupMoments* a, GroupMoments* b) {
  auto group = [&](const Buffer<double>& means, GroupMoments* g) {
    double mu = 0.0;
    double square = 0.0;
    for (double m : means) {
      mu += m;
      square += m * m;
    }
    return group_from_moments(mu, mu + dispersion * square, g);
  };
  return group(means_a, a) && group(means_b, b);
}

// The deviance region's p from the split distribution in log space, for
// where the scaled doubles fall short.
bool deviance_in_log_space(std::int64_t k_sum, const Buffer<double>& means_a,
                           const Buffer<double>& means_b, double dispersion,
                           const DevianceRegion& region, bool mid_p,
                           double* log_p) {
  Buffer<double> log_split;
  if (!samples_split_log_distribution(k_sum, means_a, means_b, dispersion,
                                      &log_split)) {
    return false;
  }
  const double* v = log_split.data();
  const double log_total = log_sum_exp(v, 0, k_sum + 1);
  const double log_region =
      region.everything
          ? log_total
          : log_add(log_sum_exp(v, 0, region.last_left + 1),
                    log_sum_exp(v, region.first_right, k_sum + 1));
  double log_tail = log_region;
  if (mid_p) {
    const double log_tied = log_add(
        log_sum_exp(v, region.tie_left_from, region.last_left + 1),
        log_sum_exp(v, region.tie_right_from, region.tie_right_to + 1));
    log_tail += std::log1p(-0.5 * std::exp(log_tied - log_region));
  }
  *log_p = std::min(0.0, log_tail - log_total);
  return std::isfinite(*log_p);
}

// What a query needs before its steps: whether it is already answered
// (`done`, with `ok` and `log_p`), and the deviance region's splits.
struct Prepared {
  bool done = false;
  bool ok = false;
  double log_p = 0.0;
  DevianceRegion by_deviance;
};

Prepared prepare(const SamplesQuery& q, Region region, bool mid_p) {
  Prepared out;
  const std::int64_t k_a = q.k_a;
  const std::int64_t k_sum = q.k_sum;
  const Buffer<double>& means_a = *q.means_a;
  const Buffer<double>& means_b = *q.means_b;
  const double dispersion = q.dispersion;
  if (k_sum <= 0) {
    out.done = out.ok = true;
    return out;
  }
  const bool deviance = region == Region::deviance;
  if (deviance) {
    GroupMoments a;
    GroupMoments b;
    if (!deviance_groups(means_a, means_b, dispersion, &a, &b)) {
      out.done = true;
      return out;
    }
    out.by_deviance = deviance_region(k_a, k_sum, a, b, mid_p);
  }
  bool in_range =
      means_a.size() <= kMostSamples && means_b.size() <= kMostSamples;
  for (const auto* means : {&means_a, &means_b}) {
    for (double m : *means) {
      if (!(m <= kLargestMean && m / (1.0 + dispersion * m) >= kSmallestStep)) {
        in_range = false;
      }
    }
  }
  if (!in_range) {
    out.done = true;
    out.ok =
        deviance && deviance_in_log_space(k_sum, means_a, means_b, dispersion,
                                          out.by_deviance, mid_p, &out.log_p);
  }
  return out;
}

// log p from both groups' scaled pmfs: m_a[k] is A's mantissa at k and
// m_b[k] B's at k_sum - k, k = 0 ... k_sum.
bool from_pmfs(const SamplesQuery& q, Region region, bool mid_p,
               const DevianceRegion& by_deviance, const double* m_a,
               const double* m_b, const Buffer<Change>& changes_a,
               const Buffer<Change>& changes_b, bool wide, double* log_p) {
  const std::int64_t k_a = q.k_a;
  const std::int64_t k_sum = q.k_sum;
  const Buffer<double>& means_a = *q.means_a;
  const Buffer<double>& means_b = *q.means_b;
  const double dispersion = q.dispersion;
  const bool deviance = region == Region::deviance;
  Buffer<Segment> segments;
  split_segments(k_sum, changes_a, changes_b, &segments);

  // Split k's probability is, up to a constant, mantissa_a[k] *
  // mantissa_b[k] * 2^(kScaleStep * (scale - top)), with scale its
  // segment's and top the largest. The mantissas' product lies within
  // 2^+-1080 and the power is at most 1, so no split overflows; the power is
  // taken as two factors that are normal doubles, so a split that falls
  // below the smallest double loses at most 2^-1074 (in these units) to the
  // underflow. Six scale steps or more below the top a split is below
  // 2^-1400 and would round to 0: such segments are left out.
  const double f_first[6] = {1.0,
                             std::ldexp(1.0, -kScaleStep),
                             std::ldexp(1.0, -2 * kScaleStep),
                             std::ldexp(1.0, -3 * kScaleStep / 2),
                             std::ldexp(1.0, -2 * kScaleStep),
                             std::ldexp(1.0, -5 * kScaleStep / 2)};
  const double f_second[6] = {1.0,
                              1.0,
                              1.0,
                              std::ldexp(1.0, -3 * kScaleStep / 2),
                              std::ldexp(1.0, -2 * kScaleStep),
                              std::ldexp(1.0, -5 * kScaleStep / 2)};
  constexpr int kBeyond = 6;
  int top = INT_MIN;
  for (const Segment& g : segments) top = std::max(top, g.scale);
  double w_obs = 0.0;
  for (const Segment& g : segments) {
    if (k_a < g.begin || k_a >= g.end) continue;
    const int steps = top - g.scale;
    if (steps < kBeyond) {
      w_obs = m_a[k_a] * m_b[k_a] * f_first[steps] * f_second[steps];
    }
  }
  if (!(w_obs >= kSmallestObserved)) {
    return deviance &&
           deviance_in_log_space(k_sum, means_a, means_b, dispersion,
                                 by_deviance, mid_p, log_p);
  }

  // The sum of the splits k in [begin, end) of one segment.
  auto segment_sum = [&](const Segment& g, std::int64_t begin,
                         std::int64_t end) {
    const int steps = top - g.scale;
    if (steps >= kBeyond) return 0.0;
    return product_sum_fastest(wide, m_a, m_b, std::max(begin, g.begin),
                               std::min(end, g.end), f_first[steps],
                               f_second[steps]);
  };
  double total = 0.0;
  double tail = 0.0;
  if (region == Region::smallp) {
    const double threshold = w_obs * (1.0 + kTieTolerance);
    const double tie_floor = w_obs / (1.0 + kTieTolerance);
    SmallpSums sums;
    for (const Segment& g : segments) {
      const int steps = top - g.scale;
      if (steps >= kBeyond) continue;
      add_smallp_fastest(wide, m_a, m_b, g.begin, g.end, f_first[steps],
                         f_second[steps], threshold, tie_floor, mid_p, &sums);
    }
    total = sums.total;
    tail = sums.tail;
    const double tied = sums.tied;
    if (mid_p) tail -= 0.5 * tied;
  } else if (deviance) {
    const DevianceRegion& r = by_deviance;
    double inside = 0.0;
    double tied = 0.0;
    double centre = 0.0;
    for (const Segment& g : segments) {
      if (r.everything) {
        inside += segment_sum(g, 0, k_sum + 1);
      } else {
        inside += segment_sum(g, 0, r.last_left + 1) +
                  segment_sum(g, r.first_right, k_sum + 1);
        centre += segment_sum(g, r.last_left + 1, r.first_right);
      }
      if (mid_p) {
        tied += segment_sum(g, r.tie_left_from, r.last_left + 1) +
                segment_sum(g, r.tie_right_from, r.tie_right_to + 1);
      }
    }
    total = inside + centre;
    tail = inside - (mid_p ? 0.5 * tied : 0.0);
  } else {
    double lower = 0.0;
    double upper = 0.0;
    for (const Segment& g : segments) {
      lower += segment_sum(g, 0, k_a);
      upper += segment_sum(g, k_a + 1, k_sum + 1);
    }
    total = lower + w_obs + upper;
    const double half = mid_p ? 0.5 * w_obs : w_obs;
    tail = 2.0 * std::min(lower + half, upper + half);
  }
  // With the observed split at 2^-960 or more, every term of the sums that
  // is within 2^-60 of it is a normal double, and all that underflow lose
  // together less than 2^-80 of it, so the sums keep their digits.
  *log_p = std::min(0.0, std::log(tail) - std::log(total));
  return true;
}

// One query alone, in the steps `steps` asks for: the two-lane steps, or
// the four-lane ones with the long double (double-double) steps past
// kLongestDoubleRun.
bool alone(const SamplesQuery& q, Region region, bool mid_p,
           const Prepared& prepared, bool wide, double* log_p) {
  const std::size_t size = static_cast<std::size_t>(q.k_sum + 1);
  Buffer<double> mantissa_a, mantissa_b;
  mantissa_a.resize_for_overwrite(size);
  mantissa_b.resize_for_overwrite(size);
  Buffer<Change> changes_a, changes_b;
  changes_a.push_back(Change{0, 0});
  changes_b.push_back(Change{0, 0});
  scaled_pmfs(q.k_sum, *q.means_a, *q.means_b, q.dispersion,
              ScaledPmf{mantissa_a.data(), 1, &changes_a},
              ScaledPmf{mantissa_b.data() + q.k_sum, -1, &changes_b}, wide);
  return from_pmfs(q, region, mid_p, prepared.by_deviance, mantissa_a.data(),
                   mantissa_b.data(), changes_a, changes_b, wide, log_p);
}

// The samples a lane holds for a query: its larger group's, filled up to
// 4 or 8 (the lanes' forms; the empty samples add exactly 0), or beyond
// for groups the lanes do not take.
int lane_samples(const SamplesQuery& q) {
  const std::size_t n = std::max(q.means_a->size(), q.means_b->size());
  int samples = 4;
  while (static_cast<std::size_t>(samples) < n) samples *= 2;
  return samples;
}

// The queries `order[0 ... count)`, all of `samples` a lane, stepped
// together in the lanes, then summed one by one.
// `mantissas` is the caller's, reused from batch to batch: fresh pages for
// every batch cost about as much as the sums over them.
void in_lanes(const SamplesQuery* queries, const std::size_t* order, int count,
              int samples, Region region, bool mid_p, const Prepared* prepared,
              LaneRegisters registers, Buffer<double>* mantissas, double* log_p,
              bool* ok) {
  std::int64_t x_top = 0;
  for (int j = 0; j < count; ++j) {
    x_top = std::max(x_top, queries[order[j]].k_sum);
  }
  const std::size_t span = static_cast<std::size_t>(x_top + 1);
  const std::size_t n_pairs = static_cast<std::size_t>(count);
  if (mantissas->size() < 2 * n_pairs * span) {
    mantissas->resize_for_overwrite(2 * n_pairs * span);
  }
  Buffer<double> constants(4 * n_pairs * static_cast<std::size_t>(samples),
                           0.0);
  Buffer<Change> changes[2 * kMostLanePairs];
  LanePair pairs[kMostLanePairs];
  for (int j = 0; j < count; ++j) {
    const SamplesQuery& q = queries[order[j]];
    LanePair& pair = pairs[j];
    const Buffer<double>* means[2] = {q.means_a, q.means_b};
    for (int g = 0; g < 2; ++g) {
      double* c = constants.data() + (4 * static_cast<std::size_t>(j) + 2 * g) *
                                         static_cast<std::size_t>(samples);
      double* a = c + samples;
      for (std::size_t i = 0; i < means[g]->size(); ++i) {
        const double m = (*means[g])[i];
        const double t = q.dispersion * m;
        c[i] = t / (1.0 + t);
        a[i] = m / (1.0 + t);
      }
      pair.c[g] = c;
      pair.a[g] = a;
      changes[2 * j + g].push_back(Change{0, 0});
      pair.changes[g] = &changes[2 * j + g];
    }
    pair.x_max = q.k_sum;
    double* block = mantissas->data() + 2 * static_cast<std::size_t>(j) * span;
    pair.a_at_zero = block;
    pair.b_at_zero = block + span + (span - 1);
  }
  lane_pmfs(samples, pairs, count, registers);
  for (int j = 0; j < count; ++j) {
    const std::size_t i = order[j];
    const SamplesQuery& q = queries[i];
    // B's mantissa at x is b_at_zero[-x], so at split k (x = k_sum - k)
    // it is b_at_zero[k - k_sum].
    ok[i] = from_pmfs(q, region, mid_p, prepared[i].by_deviance,
                      pairs[j].a_at_zero, pairs[j].b_at_zero - q.k_sum,
                      changes[2 * j], changes[2 * j + 1], true, &log_p[i]);
  }
}

}  // namespace

void samples_log_pvalues(const SamplesQuery* queries, std::size_t n,
                         Region region, bool mid_p, double* log_p, bool* ok,
                         SampleSteps steps, bool mixtures) {
  const bool wide = steps != SampleSteps::portable && wide_steps_available();
  const bool lanes = steps != SampleSteps::portable && lane_steps_available();
  const LaneRegisters registers = steps == SampleSteps::fastest
                                      ? LaneRegisters::fastest
                                      : LaneRegisters::sixteen;
  Buffer<Prepared> prepared(n);
  Buffer<std::size_t> laned;
  for (std::size_t i = 0; i < n; ++i) {
    prepared[i] = prepare(queries[i], region, mid_p);
    log_p[i] = NAN;
    if (prepared[i].done) {
      ok[i] = prepared[i].ok;
      log_p[i] = prepared[i].log_p;
    } else if (mixtures && queries[i].k_sum >= kMixtureFromTotal &&
               mixture_log_pvalue(queries[i], region, mid_p,
                                  prepared[i].by_deviance, &log_p[i])) {
      ok[i] = true;
    } else if (lanes && queries[i].k_sum <= kLongestDoubleRun &&
               lane_samples(queries[i]) <= kMostLaneSamples) {
      laned.push_back(i);
    } else {
      ok[i] = alone(queries[i], region, mid_p, prepared[i], wide, &log_p[i]);
    }
  }
  // Neighbours in total share a batch, so that few steps are taken past a
  // lane's own end.
  std::sort(laned.data(), laned.data() + laned.size(),
            [&](std::size_t x, std::size_t y) {
              const int sx = lane_samples(queries[x]);
              const int sy = lane_samples(queries[y]);
              if (sx != sy) return sx < sy;
              if (queries[x].k_sum != queries[y].k_sum) {
                return queries[x].k_sum < queries[y].k_sum;
              }
              return x < y;
            });
  // Sized once for the longest batch, the last one.
  Buffer<double> mantissas;
  if (laned.size() > 0) {
    const std::size_t longest =
        static_cast<std::size_t>(queries[laned[laned.size() - 1]].k_sum + 1);
    mantissas.resize_for_overwrite(2 * kMostLanePairs * longest);
  }
  for (std::size_t from = 0; from < laned.size();) {
    const int samples = lane_samples(queries[laned[from]]);
    std::size_t to = from + 1;
    // A batch steps to its longest total: one far longer than the first
    // (as among the few rows of a chunk on many threads) starts a batch of
    // its own. A step of eight lanes' pairs costs about two steps of one
    // feature alone, so a feature whose batch steps 3 times its own total
    // still costs less than alone.
    const std::int64_t first = queries[laned[from]].k_sum;
    while (to < laned.size() && to - from < kMostLanePairs &&
           lane_samples(queries[laned[to]]) == samples &&
           queries[laned[to]].k_sum <= 3 * first + 64) {
      ++to;
    }
    in_lanes(queries, laned.data() + from, static_cast<int>(to - from), samples,
             region, mid_p, prepared.data(), registers, &mantissas, log_p, ok);
    from = to;
  }
}

bool samples_log_pvalue(std::int64_t k_a, std::int64_t k_sum,
                        const Buffer<double>& means_a,
                        const Buffer<double>& means_b, double dispersion,
                        Region region, bool mid_p, double* log_p,
                        SampleSteps steps, bool mixtures) {
  const SamplesQuery q{k_a, k_sum, &means_a, &means_b, dispersion};
  bool ok = false;
  samples_log_pvalues(&q, 1, region, mid_p, log_p, &ok, steps, mixtures);
  return ok;
}

}  // namespace engine
}  // namespace zarvo
