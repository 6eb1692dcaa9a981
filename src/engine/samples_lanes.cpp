// The samples model's group pmfs, several features a call.

#include "samples_lanes.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZARVO_LANE_STEPS 1
#endif

namespace zarvo {
namespace engine {

#ifdef ZARVO_LANE_STEPS
namespace {

#define ZARVO_LANE_TARGET __attribute__((target("avx2,fma")))
// The same steps where the processor also has AVX-512's 32 vector
// registers, which hold four vectors' state without spilling it: the
// steps' functions (AVX2 and FMA) are inlined into that entry point, whose
// wider target lets the compiler use those registers. The instructions' results are the
// same, so each lane gets the same values either way.
#define ZARVO_LANE_WIDE_TARGET \
  __attribute__((target("avx2,fma,avx512f,avx512vl")))

typedef double Quad __attribute__((vector_size(4 * sizeof(double))));

// The recurrence of sample_sum_log_pmf (split_distribution.cpp) with
// u_i = U_i / a_i, where U_i(x) = c_i U_i(x - 1) + a_i p(x):
//   u_i(x) = c_i u_i(x - 1) + p(x),  (x + 1) p(x + 1) = sum_i a_i u_i(x),
// u_i(-1) = 0 and p(0) = 1. A step is a fused multiply-add per sample for
// u, one per sample for the sum (in pairs, then pairwise, which keeps the
// chain short) and a multiply by 1 / (x + 1): all terms positive, so
// nothing cancels and each step rounds a few ulps, as the paired steps do,
// so the bound behind their longest double run holds (the caller steps
// longer runs alone, in double-double past it). Every operation is
// spelled out as an intrinsic, so that the compiler cannot contract a
// multiply and an add in one lane's place and not in another's.
//
// Four lanes a vector: (A_j, B_j, A_j+1, B_j+1) for pairs j, j + 1; Q
// vectors a step, whose chains are independent, so they overlap.
template <int N, int Q>
struct LaneRun {
  static constexpr int kPairs = 2 * Q;
  static constexpr int kHalf = N / 2;
  static_assert(N % 2 == 0, "samples come in pairs");

  template <int M>
  ZARVO_LANE_TARGET static inline Quad pairwise(const Quad* t) {
    if constexpr (M == 1) {
      return t[0];
    } else {
      return _mm256_add_pd(pairwise<M / 2>(t), pairwise<M - M / 2>(t + M / 2));
    }
  }

  // One step of vector q: u_i = c_i u_i + p, then p = r sum_i a_i u_i.
  template <std::size_t... I>
  ZARVO_LANE_TARGET static inline Quad step(Quad* u, const Quad* c,
                                            const Quad* a, Quad p, Quad r,
                                            std::index_sequence<I...>) {
    ((u[2 * I] = _mm256_fmadd_pd(c[2 * I], u[2 * I], p),
      u[2 * I + 1] = _mm256_fmadd_pd(c[2 * I + 1], u[2 * I + 1], p)),
     ...);
    Quad t[kHalf];
    ((t[I] = _mm256_fmadd_pd(a[2 * I + 1], u[2 * I + 1],
                             _mm256_mul_pd(a[2 * I], u[2 * I]))),
     ...);
    return _mm256_mul_pd(pairwise<kHalf>(t), r);
  }

  template <std::size_t... Qs>
  ZARVO_LANE_TARGET static inline void step_all(Quad* u, const Quad (*c)[N],
                                                const Quad (*a)[N], Quad* p,
                                                Quad r,
                                                std::index_sequence<Qs...>) {
    const auto halves = std::make_index_sequence<kHalf>();
    ((p[Qs] = step(u + N * Qs, c[Qs], a[Qs], p[Qs], r, halves)), ...);
  }

  // Whether every lane lies in [lower, upper] (false for a NaN).
  template <std::size_t... Qs>
  ZARVO_LANE_TARGET static inline bool all_in(const Quad* p, Quad lower,
                                              Quad upper,
                                              std::index_sequence<Qs...>) {
    Quad in = _mm256_and_pd(_mm256_cmp_pd(p[0], upper, _CMP_LE_OQ),
                            _mm256_cmp_pd(p[0], lower, _CMP_GE_OQ));
    ((in = _mm256_and_pd(
          in, _mm256_and_pd(_mm256_cmp_pd(p[Qs + 1], upper, _CMP_LE_OQ),
                            _mm256_cmp_pd(p[Qs + 1], lower, _CMP_GE_OQ)))),
     ...);
    return _mm256_movemask_pd(in) == 0xF;
  }

  template <std::size_t... Qs>
  ZARVO_LANE_TARGET static inline void put(double* const* forward,
                                           double* const* backward,
                                           const Quad* p, std::int64_t x,
                                           std::index_sequence<Qs...>) {
    ((forward[2 * Qs][x] = p[Qs][0], backward[2 * Qs][-x] = p[Qs][1],
      forward[2 * Qs + 1][x] = p[Qs][2], backward[2 * Qs + 1][-x] = p[Qs][3]),
     ...);
  }

  // The state is touched only at constant indices (these folds), so that
  // it can live in registers: a run-time index, even outside the loop,
  // sends it to the stack and back at every step.
  template <std::size_t... Qs>
  ZARVO_LANE_TARGET static inline void start(Quad* u, Quad* p,
                                             std::index_sequence<Qs...>) {
    const auto samples = std::make_index_sequence<N>();
    ((p[Qs] = Quad{1.0, 1.0, 1.0, 1.0}, zero(u + N * Qs, samples)), ...);
  }
  template <std::size_t... I>
  ZARVO_LANE_TARGET static inline void zero(Quad* u,
                                            std::index_sequence<I...>) {
    ((u[I] = Quad{0.0, 0.0, 0.0, 0.0}), ...);
  }

  template <std::size_t... Qs>
  ZARVO_LANE_TARGET static inline void save(const Quad* u, const Quad* p,
                                            Quad* saved,
                                            std::index_sequence<Qs...>) {
    const auto all = std::make_index_sequence<Q * N>();
    copy(saved, p, quads_of<Q>());
    copy(saved + Q, u, all);
  }
  template <std::size_t... Qs>
  ZARVO_LANE_TARGET static inline void restore(Quad* u, Quad* p,
                                               const Quad* saved,
                                               std::index_sequence<Qs...>) {
    const auto all = std::make_index_sequence<Q * N>();
    copy(p, saved, quads_of<Q>());
    copy(u, saved + Q, all);
  }
  template <int M>
  static constexpr auto quads_of() {
    return std::make_index_sequence<M>();
  }
  template <std::size_t... I>
  ZARVO_LANE_TARGET static inline void copy(Quad* to, const Quad* from,
                                            std::index_sequence<I...>) {
    ((to[I] = from[I]), ...);
  }

  // Brings every lane of the state (p in saved[0 ... Q), u after it) back
  // into range, and records each group's change of scale at x where x is
  // within its x_max.
  ZARVO_LANE_TARGET __attribute__((noinline)) static void rescale_lanes(
      Quad* saved, int* scale, std::int64_t x, const std::int64_t* x_max,
      Buffer<Change>* const* changes) {
    const ScaleRange range;
    int was[4 * Q];
    std::copy(scale, scale + 4 * Q, was);
    for (;;) {
      Quad f[Q];
      bool moved = false;
      for (int q = 0; q < Q; ++q) {
        for (int lane = 0; lane < 4; ++lane) {
          f[q][lane] = range.factor(saved[q][lane], &scale[4 * q + lane]);
          moved = moved || f[q][lane] != 1.0;
        }
      }
      if (!moved) break;
      for (int q = 0; q < Q; ++q) {
        saved[q] = _mm256_mul_pd(saved[q], f[q]);
        for (int i = 0; i < N; ++i) {
          saved[Q + N * q + i] = _mm256_mul_pd(saved[Q + N * q + i], f[q]);
        }
      }
    }
    // Lane 4 q + 2 (j % 2) + g is group g of pair 2 q + j % 2.
    for (int q = 0; q < Q; ++q) {
      for (int lane = 0; lane < 4; ++lane) {
        const int at = 4 * q + lane;
        const int j = 2 * q + lane / 2;
        const int g = lane % 2;
        if (scale[at] != was[at] && x <= x_max[j]) {
          changes[2 * j + g]->push_back(Change{x, scale[at]});
        }
      }
    }
  }

  ZARVO_LANE_WIDE_TARGET static void run_wide(const LanePair* pairs,
                                              int count) {
    run_body(pairs, count);
  }
  ZARVO_LANE_TARGET static void run(const LanePair* pairs, int count) {
    run_body(pairs, count);
  }

  ZARVO_LANE_TARGET __attribute__((always_inline)) static inline void run_body(
      const LanePair* pairs, int count) {
    // Pairs past `count` repeat the first one's constants, so that they
    // rescale where it does, into a scratch array.
    std::int64_t x_top = 0;
    for (int j = 0; j < count; ++j) x_top = std::max(x_top, pairs[j].x_max);
    Buffer<double> scratch;
    if (count < kPairs)
      scratch.resize_for_overwrite(static_cast<std::size_t>(2 * x_top + 2));
    Quad c[Q][N], a[Q][N];
    double* forward[kPairs];
    double* backward[kPairs];
    std::int64_t x_max[kPairs];
    Buffer<Change>* changes[2 * kPairs];
    for (int j = 0; j < kPairs; ++j) {
      const bool real = j < count;
      const LanePair& pair = pairs[real ? j : 0];
      forward[j] = real ? pair.a_at_zero : scratch.data();
      backward[j] = real ? pair.b_at_zero : scratch.data() + 2 * x_top + 1;
      x_max[j] = real ? pair.x_max : -1;
      for (int g = 0; g < 2; ++g) {
        changes[2 * j + g] = real ? pair.changes[g] : nullptr;
        const int lane = 2 * (j % 2) + g;
        for (int i = 0; i < N; ++i) {
          c[j / 2][i][lane] = pair.c[g][i];
          a[j / 2][i][lane] = pair.a[g][i];
        }
      }
    }
#if defined(__GNUC__) || defined(__clang__)
    // The constants are read from memory where they are used, off the
    // chain, which leaves the registers to the state.
    __asm__ volatile("" : : "r"(c), "r"(a) : "memory");
#endif
    const auto quads = std::make_index_sequence<Q>();
    const auto rest = std::make_index_sequence<Q - 1>();
    Quad u[Q * N];
    Quad p[Q];
    start(u, p, quads);
    const ScaleRange range;
    const Quad upper = {range.upper, range.upper, range.upper, range.upper};
    const Quad lower = {range.lower, range.lower, range.lower, range.lower};
    int scale[2 * kPairs] = {};
    put(forward, backward, p, 0, quads);
    // The steps run in an inner loop that leaves only where a lane leaves
    // its range, so that the rescaling's calls stand outside it and the
    // state keeps to registers within.
    std::int64_t x = 0;
    while (x < x_top) {
      bool outside = false;
      for (; x < x_top; ++x) {
        // The reciprocal does not depend on the state: its division runs
        // beside the chains.
        const double r = 1.0 / static_cast<double>(x + 1);
        step_all(u, c, a, p, Quad{r, r, r, r}, quads);
        if (__builtin_expect(!all_in(p, lower, upper, rest), 0)) {
          outside = true;
          break;
        }
        put(forward, backward, p, x + 1, quads);
      }
      if (!outside) break;
      // The state goes to memory for the call and comes back from it, so
      // that none of it is live across a call in the loop.
      Quad saved[Q * N + Q];
      save(u, p, saved, quads);
      rescale_lanes(saved, scale, x + 1, x_max, changes);
      restore(u, p, saved, quads);
      put(forward, backward, p, x + 1, quads);
      ++x;
    }
  }
};

// Four vectors a call where the processor has the registers for their
// state and the pairs fill more than two, else two (one vector's chain
// alone would leave the units idle; a second one is nearly free). Fewer
// forms keep the library small.
template <int N>
void run_for_samples(const LanePair* pairs, int count, bool wide) {
  while (count > 0) {
    int done = 0;
    if constexpr (N <= 4) {
      if (wide && count > 4) {
        done = std::min(count, 8);
        LaneRun<N, 4>::run_wide(pairs, done);
      }
    }
    if (done == 0) {
      done = std::min(count, 4);
      if (wide) {
        LaneRun<N, 2>::run_wide(pairs, done);
      } else {
        LaneRun<N, 2>::run(pairs, done);
      }
    }
    pairs += done;
    count -= done;
  }
}

bool wide_registers() {
  return __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl");
}

}  // namespace

bool lane_steps_available() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

void lane_pmfs(int samples, const LanePair* pairs, int count,
               LaneRegisters registers) {
  const bool wide = registers == LaneRegisters::fastest && wide_registers();
  // Two samples a group take the lanes of four: the two empty samples
  // add exactly 0 to every sum.
  if (samples <= 4) {
    run_for_samples<4>(pairs, count, wide);
  } else {
    run_for_samples<8>(pairs, count, wide);
  }
}

#else
bool lane_steps_available() { return false; }
void lane_pmfs(int, const LanePair*, int, LaneRegisters) {}
#endif

}  // namespace engine
}  // namespace zarvo
