// Double-double arithmetic (a value as the unevaluated sum hi + lo of two
// doubles, about 106 bits) on two-lane vectors, with fused multiply-adds:
// for recurrences whose runs are too long for double's roundings and too
// slow in long double (x87 values live in memory: each step loads and
// stores ten-byte values). Only for positive operands: the sums skip the
// branches a general double-double sum needs for cancellation, which
// positive terms cannot cause.
//
// The error-free steps: for doubles a, b,
//   s = a + b,  e = (a - (s - v)) + (b - v),  v = s - a   gives s + e = a + b
//   p = a b,    e = fma(a, b, -p)                         gives p + e = a b
// exactly (the two-sum, and the product's low part in one rounding). A
// product of two double-doubles then rounds by at most a few times 2^-106
// of its value, and so does the short sum used here, which adds the low
// parts without the second two-sum a sum of mixed signs would need: with
// both operands positive, the low parts' sum is at most 2^-52 of the high
// parts' and rounds at that scale.
//
// Only on x86-64 with the compiler's vector extensions; the functions take
// the avx2 and fma target, so the caller must check the processor first.

#ifndef ZARVO_ENGINE_DOUBLE_DOUBLE_LANES_H
#define ZARVO_ENGINE_DOUBLE_DOUBLE_LANES_H

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZARVO_DOUBLE_DOUBLE_LANES 1

#include <immintrin.h>

#include <cmath>

namespace zarvo {
namespace engine {

#define ZARVO_DD_TARGET __attribute__((target("avx2,fma")))

typedef double DdLanes __attribute__((vector_size(2 * sizeof(double))));

struct DoubleDouble {
  DdLanes hi, lo;
};

// hi + lo renormalised, for |hi| >= |lo|.
ZARVO_DD_TARGET inline DoubleDouble dd_quick_sum(DdLanes hi, DdLanes lo) {
  const DdLanes s = _mm_add_pd(hi, lo);
  return DoubleDouble{s, _mm_sub_pd(lo, _mm_sub_pd(s, hi))};
}

// a b.
ZARVO_DD_TARGET inline DoubleDouble dd_mul(DoubleDouble a, DoubleDouble b) {
  const DdLanes p = _mm_mul_pd(a.hi, b.hi);
  DdLanes e = _mm_fmsub_pd(a.hi, b.hi, p);
  e = _mm_fmadd_pd(a.hi, b.lo, e);
  e = _mm_fmadd_pd(a.lo, b.hi, e);
  return dd_quick_sum(p, e);
}

// a + b, both >= 0.
ZARVO_DD_TARGET inline DoubleDouble dd_add(DoubleDouble a, DoubleDouble b) {
  const DdLanes s = _mm_add_pd(a.hi, b.hi);
  const DdLanes v = _mm_sub_pd(s, a.hi);
  DdLanes e = _mm_add_pd(_mm_sub_pd(a.hi, _mm_sub_pd(s, v)),
                         _mm_sub_pd(b.hi, v));
  e = _mm_add_pd(e, _mm_add_pd(a.lo, b.lo));
  return dd_quick_sum(s, e);
}

// a f for f a power of two: exact.
ZARVO_DD_TARGET inline DoubleDouble dd_scale(DoubleDouble a, DdLanes f) {
  return DoubleDouble{_mm_mul_pd(a.hi, f), _mm_mul_pd(a.lo, f)};
}

// 1 / d for a positive integer d below 2^53, in both lanes: the residual
// 1 - hi d is exact in one fused multiply-add.
ZARVO_DD_TARGET inline DoubleDouble dd_reciprocal(double d) {
  const double hi = 1.0 / d;
  const double lo = std::fma(-hi, d, 1.0) / d;
  return DoubleDouble{DdLanes{hi, hi}, DdLanes{lo, lo}};
}

// The double-double nearest a long double in each lane (long double's 64
// bits fit in hi + lo exactly).
inline DoubleDouble dd_from(long double a, long double b) {
  const double a_hi = static_cast<double>(a);
  const double b_hi = static_cast<double>(b);
  return DoubleDouble{DdLanes{a_hi, b_hi},
                      DdLanes{static_cast<double>(a - a_hi),
                              static_cast<double>(b - b_hi)}};
}

}  // namespace engine
}  // namespace zarvo

#endif
#endif  // ZARVO_ENGINE_DOUBLE_DOUBLE_LANES_H
