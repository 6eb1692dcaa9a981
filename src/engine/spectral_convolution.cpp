// Tilted convolutions by a radix-2 transform (with one radix-3 stage for
// sizes of three times a power of two), and their error bound.
//
// The bound follows the standard analysis of the radix-2 Cooley-Tukey
// transform: with twiddle factors each within mu of the exact ones, the
// computed transform y of x satisfies ||y - F x||_2 <= a ||F x||_2 with
// a = L eta / (1 - L eta), L = log2 N, eta = mu + gamma_4 (sqrt 2 + mu) and
// gamma_4 = 4u / (1 - 4u), u = 2^-53. Each stage's relative error composes
// as a factor (1 + its own), so a radix-3 stage whose error is within
// (1 + eta)^2 - 1 counts as two levels in L (any_transform). Our twiddles come from the C
// library's cos and sin of an angle at most pi / 4, mapped exactly to the
// rest of the circle, so mu < 2.5u and eta < 8.5u; we take eta = 10u.
// Two real inputs share one complex transform (one as its real, one as its
// imaginary part); with |F a|_inf <= ||a||_1 for a non-negative a, the
// errors of the spectra, of their product and of the inverse transform add
// up to the bound in tilted_convolution, which is then doubled to cover
// the second-order terms and the roundings of the norms themselves.

#include "buffer.h"
#include "spectral_convolution.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zarvo {
namespace engine {
namespace {

struct Complex {
  double re;
  double im;
};

constexpr double kUnit = 1.1102230246251565e-16;  // 2^-53
constexpr double kEta = 10.0 * kUnit;
constexpr double kPi = 3.14159265358979323846264338328;

// w[k] = exp(-2 pi i k / n) for k < n / 2 (n a power of two, n >= 2):
// only the first octant is computed, the rest are exact reflections.
void twiddles(std::size_t n, Buffer<Complex>* w) {
  const std::size_t half = n / 2;
  w->resize_for_overwrite(half);
  Complex* t = w->data();
  const double step = 2.0 * kPi / static_cast<double>(n);
  if (n < 8) {
    for (std::size_t k = 0; k < half; ++k) {
      const double angle = step * static_cast<double>(k);
      t[k] = Complex{std::cos(angle), -std::sin(angle)};
    }
    if (half > 1) t[n / 4] = Complex{0.0, -1.0};
    return;
  }
  const std::size_t quarter = n / 4;
  const std::size_t eighth = n / 8;
  for (std::size_t k = 0; k <= eighth; ++k) {
    const double angle = step * static_cast<double>(k);
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    t[k] = Complex{c, -s};
    t[quarter - k] = Complex{s, -c};
  }
  for (std::size_t k = quarter + 1; k < half; ++k) {
    t[k] = Complex{-t[half - k].re, t[half - k].im};
  }
}

// The twiddles of each level one after another, split into real and
// imaginary parts: level h (the butterflies h apart, h = 1, 2, 4, ...)
// takes w[j n / (2h)], j < h, from wr[h - 1 + j] and wi[h - 1 + j], so
// that its inner loop reads them in order.
void level_twiddles(std::size_t n, const Complex* w, Buffer<double>* wr,
                    Buffer<double>* wi) {
  wr->resize_for_overwrite(n > 1 ? n - 1 : 1);
  wi->resize_for_overwrite(n > 1 ? n - 1 : 1);
  for (std::size_t h = 1; h < n; h <<= 1) {
    const std::size_t stride = n / (2 * h);
    for (std::size_t j = 0; j < h; ++j) {
      (*wr)[h - 1 + j] = w[j * stride].re;
      (*wi)[h - 1 + j] = w[j * stride].im;
    }
  }
}

// h butterflies of one level: (a, b) -> (a + w b, a - w b). Two at a time
// in the compilers' vector type where h allows (GCC and clang; R's -O2
// would not vectorise them by itself), a width that the baseline x86-64
// registers hold without spilling; the arithmetic is the same either way.
#if defined(__GNUC__)
typedef double Double2 __attribute__((vector_size(16)));
#endif

void butterflies(double* ar, double* ai, double* br, double* bi,
                 const double* wr, const double* wi, std::size_t h) {
  std::size_t j = 0;
#if defined(__GNUC__)
  for (; j + 2 <= h; j += 2) {
    Double2 xr, xi, yr, yi, cr, ci;
    std::memcpy(&xr, ar + j, sizeof xr);
    std::memcpy(&xi, ai + j, sizeof xi);
    std::memcpy(&yr, br + j, sizeof yr);
    std::memcpy(&yi, bi + j, sizeof yi);
    std::memcpy(&cr, wr + j, sizeof cr);
    std::memcpy(&ci, wi + j, sizeof ci);
    const Double2 tr = yr * cr - yi * ci;
    const Double2 ti = yr * ci + yi * cr;
    const Double2 nbr = xr - tr;
    const Double2 nbi = xi - ti;
    xr += tr;
    xi += ti;
    std::memcpy(ar + j, &xr, sizeof xr);
    std::memcpy(ai + j, &xi, sizeof xi);
    std::memcpy(br + j, &nbr, sizeof nbr);
    std::memcpy(bi + j, &nbi, sizeof nbi);
  }
#endif
  for (; j < h; ++j) {
    const double tr = br[j] * wr[j] - bi[j] * wi[j];
    const double ti = br[j] * wi[j] + bi[j] * wr[j];
    br[j] = ar[j] - tr;
    bi[j] = ai[j] - ti;
    ar[j] += tr;
    ai[j] += ti;
  }
}

// The same butterflies four at a time, for processors with 256-bit
// vectors, chosen at run time: the same operations in the same order (no
// fused multiply-adds), so the same numbers as butterflies().
#if defined(__GNUC__) && defined(__x86_64__)
#define ZARVO_WIDE_BUTTERFLIES 1
typedef double Double4 __attribute__((vector_size(32)));

__attribute__((target("avx2"))) void wide_butterflies(
    double* ar, double* ai, double* br, double* bi, const double* wr,
    const double* wi, std::size_t h) {
  std::size_t j = 0;
  for (; j + 4 <= h; j += 4) {
    Double4 xr, xi, yr, yi, cr, ci;
    std::memcpy(&xr, ar + j, sizeof xr);
    std::memcpy(&xi, ai + j, sizeof xi);
    std::memcpy(&yr, br + j, sizeof yr);
    std::memcpy(&yi, bi + j, sizeof yi);
    std::memcpy(&cr, wr + j, sizeof cr);
    std::memcpy(&ci, wi + j, sizeof ci);
    const Double4 tr = yr * cr - yi * ci;
    const Double4 ti = yr * ci + yi * cr;
    const Double4 nbr = xr - tr;
    const Double4 nbi = xi - ti;
    xr += tr;
    xi += ti;
    std::memcpy(ar + j, &xr, sizeof xr);
    std::memcpy(ai + j, &xi, sizeof xi);
    std::memcpy(br + j, &nbr, sizeof nbr);
    std::memcpy(bi + j, &nbi, sizeof nbi);
  }
  for (; j < h; ++j) {
    const double tr = br[j] * wr[j] - bi[j] * wi[j];
    const double ti = br[j] * wi[j] + bi[j] * wr[j];
    br[j] = ar[j] - tr;
    bi[j] = ai[j] - ti;
    ar[j] += tr;
    ai[j] += ti;
  }
}
#endif

// Levels h and 2h at once over each block of 4h values: level h's
// butterflies on (x_j, x_j+h) and (x_j+2h, x_j+3h), then level 2h's on
// (x_j, x_j+2h) and (x_j+h, x_j+3h), j < h. Every value goes through the
// same operations in the same order as in the two levels one after the
// other, so the numbers are the same; the values stay in registers
// between the levels, which halves the passes over memory. h >= 4; wr
// and wi are the levels' tables (level_twiddles).
#if defined(ZARVO_WIDE_BUTTERFLIES)
__attribute__((target("avx2"))) inline void wide_butterfly(
    Double4& xr, Double4& xi, Double4& yr, Double4& yi, const Double4& cr,
    const Double4& ci) {
  const Double4 tr = yr * cr - yi * ci;
  const Double4 ti = yr * ci + yi * cr;
  yr = xr - tr;
  yi = xi - ti;
  xr += tr;
  xi += ti;
}

__attribute__((target("avx2"))) void wide_level_pair(
    double* re, double* im, std::size_t n, std::size_t h, const double* wr,
    const double* wi) {
  const double* w1r = wr + h - 1;
  const double* w1i = wi + h - 1;
  const double* w2r = wr + 2 * h - 1;
  const double* w2i = wi + 2 * h - 1;
  for (std::size_t i = 0; i < n; i += 4 * h) {
    double* r = re + i;
    double* m = im + i;
    for (std::size_t j = 0; j < h; j += 4) {
      Double4 ar, ai, br, bi, cr, ci, dr, di, u, v, u2, v2, u3, v3;
      std::memcpy(&ar, r + j, sizeof ar);
      std::memcpy(&ai, m + j, sizeof ai);
      std::memcpy(&br, r + j + h, sizeof br);
      std::memcpy(&bi, m + j + h, sizeof bi);
      std::memcpy(&cr, r + j + 2 * h, sizeof cr);
      std::memcpy(&ci, m + j + 2 * h, sizeof ci);
      std::memcpy(&dr, r + j + 3 * h, sizeof dr);
      std::memcpy(&di, m + j + 3 * h, sizeof di);
      std::memcpy(&u, w1r + j, sizeof u);
      std::memcpy(&v, w1i + j, sizeof v);
      std::memcpy(&u2, w2r + j, sizeof u2);
      std::memcpy(&v2, w2i + j, sizeof v2);
      std::memcpy(&u3, w2r + j + h, sizeof u3);
      std::memcpy(&v3, w2i + j + h, sizeof v3);
      wide_butterfly(ar, ai, br, bi, u, v);
      wide_butterfly(cr, ci, dr, di, u, v);
      wide_butterfly(ar, ai, cr, ci, u2, v2);
      wide_butterfly(br, bi, dr, di, u3, v3);
      std::memcpy(r + j, &ar, sizeof ar);
      std::memcpy(m + j, &ai, sizeof ai);
      std::memcpy(r + j + h, &br, sizeof br);
      std::memcpy(m + j + h, &bi, sizeof bi);
      std::memcpy(r + j + 2 * h, &cr, sizeof cr);
      std::memcpy(m + j + 2 * h, &ci, sizeof ci);
      std::memcpy(r + j + 3 * h, &dr, sizeof dr);
      std::memcpy(m + j + 3 * h, &di, sizeof di);
    }
  }
}
#endif

using Butterflies = void (*)(double*, double*, double*, double*,
                             const double*, const double*, std::size_t);
using LevelPair = void (*)(double*, double*, std::size_t, std::size_t,
                           const double*, const double*);

// The paired levels where the processor has them, else none.
LevelPair level_pair() {
#if defined(ZARVO_WIDE_BUTTERFLIES)
  if (__builtin_cpu_supports("avx2")) return &wide_level_pair;
#endif
  return nullptr;
}

Butterflies level_butterflies();

// The levels h = from, 2 from, ... < n, two at a time where they can be.
void levels_from(double* re, double* im, std::size_t n, std::size_t from,
                 const double* wr, const double* wi) {
  const Butterflies fly = level_butterflies();
  const LevelPair pair = level_pair();
  std::size_t h = from;
  while (h < n) {
    if (pair != nullptr && h >= 4 && 4 * h <= n) {
      pair(re, im, n, h, wr, wi);
      h <<= 2;
      continue;
    }
    for (std::size_t i = 0; i < n; i += 2 * h) {
      fly(re + i, im + i, re + i + h, im + i + h, wr + h - 1, wi + h - 1, h);
    }
    h <<= 1;
  }
}

Butterflies level_butterflies() {
#if defined(ZARVO_WIDE_BUTTERFLIES)
  if (__builtin_cpu_supports("avx2")) return &wide_butterflies;
#endif
  return &butterflies;
}

// Run g of `run` values (Run of them, or `run` where Run is 0) holds the
// first values' r-th, r being g with its bits reversed over runs' width.
template <std::size_t Run>
void fill_runs(double* re, double* im, const double* first_re,
               const double* first_im, std::size_t runs, std::size_t run) {
  const std::size_t width = Run != 0 ? Run : run;
  for (std::size_t g = 0, r = 0; g < runs; ++g) {
    double* to_re = re + g * width;
    double* to_im = im + g * width;
    for (std::size_t k = 0; k < width; ++k) {
      to_re[k] = first_re[r];
      to_im[k] = first_im[r];
    }
    std::size_t bit = runs >> 1;
    for (; r & bit; bit >>= 1) r ^= bit;
    r ^= bit;
  }
}

// In-place forward transform (exp(-2 pi i j k / n)) of re + i im; the
// unscaled backward one is the conjugate of the forward transform of the
// conjugate, which changes no rounding.
//
// With `length` < n, values from `length` on are zero, and the first p
// levels, for length <= n / 2^p, are skipped: after them each run of 2^p
// values would hold one input value copied (every butterfly there adds or
// subtracts a twiddle times zero), so the run is filled with it directly,
// which gives the same numbers as the full transform.
void transform(double* re, double* im, std::size_t n, const double* wr,
               const double* wi, bool inverse, std::size_t length) {
  std::size_t skipped = 0;
  while (skipped + 1 < 64 && (n >> (skipped + 1)) >= length &&
         (n >> (skipped + 1)) >= 1) {
    ++skipped;
  }
  if (!inverse && skipped > 0) {
    const std::size_t runs = n >> skipped;
    const std::size_t run = std::size_t{1} << skipped;
    Buffer<double> first;
    first.resize_for_overwrite(2 * runs);
    double* first_re = first.data();
    double* first_im = first_re + runs;
    const std::size_t given = std::min(length, runs);
    std::memcpy(first_re, re, given * sizeof(double));
    std::memcpy(first_im, im, given * sizeof(double));
    std::fill(first_re + given, first_re + runs, 0.0);
    std::fill(first_im + given, first_im + runs, 0.0);
    // The runs most transforms here skip to are short: written out.
    if (run == 2) {
      fill_runs<2>(re, im, first_re, first_im, runs, run);
    } else if (run == 4) {
      fill_runs<4>(re, im, first_re, first_im, runs, run);
    } else {
      fill_runs<0>(re, im, first_re, first_im, runs, run);
    }
    levels_from(re, im, n, run, wr, wi);
    return;
  }
  if (inverse) {
    for (std::size_t k = 0; k < n; ++k) im[k] = -im[k];
  }
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  // The first two levels, whose twiddles are 1 and -i, in one pass: the
  // same sums and differences as their butterflies, with the products by
  // 1 and -i (exact) left out.
  std::size_t first_level = 1;
  if (n >= 4) {
    for (std::size_t i = 0; i < n; i += 4) {
      const double r0 = re[i] + re[i + 1], i0 = im[i] + im[i + 1];
      const double r1 = re[i] - re[i + 1], i1 = im[i] - im[i + 1];
      const double r2 = re[i + 2] + re[i + 3], i2 = im[i + 2] + im[i + 3];
      const double r3 = re[i + 2] - re[i + 3], i3 = im[i + 2] - im[i + 3];
      // (r3 + i i3) (-i) = i3 - i r3.
      re[i] = r0 + r2;
      im[i] = i0 + i2;
      re[i + 2] = r0 - r2;
      im[i + 2] = i0 - i2;
      re[i + 1] = r1 + i3;
      im[i + 1] = i1 - r3;
      re[i + 3] = r1 - i3;
      im[i + 3] = i1 + r3;
    }
    first_level = 4;
  }
  levels_from(re, im, n, first_level, wr, wi);
  if (inverse) {
    for (std::size_t k = 0; k < n; ++k) im[k] = -im[k];
  }
}

// The largest power of two that divides n (n >= 1).
std::size_t power_of_two_part(std::size_t n) { return n & (~n + 1); }

// The root of unity e^(-2 pi i j / size) of the tables' size, j < size:
// the tables hold the first half, the rest are their exact negations.
Complex table_root(const TransformTables& t, std::size_t j) {
  const std::size_t half = t.size / 2;
  if (j < half) return Complex{t.root_re[j], t.root_im[j]};
  return Complex{-t.root_re[j - half], -t.root_im[j - half]};
}

// The radix-3 stage of any_transform over its sub-transforms in sr, si,
// its factors read from the tables at `stride` (inlined twice, so that the
// tables' own size reads them in order).
inline __attribute__((always_inline)) void radix3_stage(
    double* re, double* im, const double* sr, const double* si, std::size_t m,
    const TransformTables& t, std::size_t stride, double sign) {
  constexpr double kHalfRootThree = 0.86602540378443864676;
  const std::size_t third = t.size / 3;
  const double* w1re = t.third_re.data();
  const double* w1im = t.third_im.data();
  const double* w2re = w1re + third;
  const double* w2im = w1im + third;
  for (std::size_t k = 0; k < m; ++k) {
    const Complex w1{w1re[k * stride], w1im[k * stride]};
    const Complex w2{w2re[k * stride], w2im[k * stride]};
    const double b1r = sr[m + k], b1i = si[m + k];
    const double b2r = sr[2 * m + k], b2i = si[2 * m + k];
    const double t1r = b1r * w1.re - b1i * w1.im;
    const double t1i = b1r * w1.im + b1i * w1.re;
    const double t2r = b2r * w2.re - b2i * w2.im;
    const double t2i = b2r * w2.im + b2i * w2.re;
    const double s_r = t1r + t2r, s_i = t1i + t2i;
    const double d_r = t1r - t2r, d_i = t1i - t2i;
    const double mr = sr[k] - 0.5 * s_r, mi = si[k] - 0.5 * s_i;
    const double rr = kHalfRootThree * d_r, ri = kHalfRootThree * d_i;
    re[k] = sr[k] + s_r;
    im[k] = sign * (si[k] + s_i);
    // (m - i r) and (m + i r).
    re[k + m] = mr + ri;
    im[k + m] = sign * (mi - rr);
    re[k + 2 * m] = mr - ri;
    im[k + 2 * m] = sign * (mi + rr);
  }
}

// The same stage four values of k at a time, for the tables' own size, on
// processors with 256-bit vectors: the same operations in the same order,
// so the same numbers as radix3_stage(). m >= 4.
#if defined(ZARVO_WIDE_BUTTERFLIES)
__attribute__((target("avx2"))) void wide_radix3_stage(
    double* re, double* im, const double* sr, const double* si, std::size_t m,
    const TransformTables& t, double sign) {
  const std::size_t third = t.size / 3;
  const double* w1re = t.third_re.data();
  const double* w1im = t.third_im.data();
  const double* w2re = w1re + third;
  const double* w2im = w1im + third;
  const Double4 half{0.5, 0.5, 0.5, 0.5};
  const Double4 c{0.86602540378443864676, 0.86602540378443864676,
                  0.86602540378443864676, 0.86602540378443864676};
  const Double4 sg{sign, sign, sign, sign};
  for (std::size_t k = 0; k < m; k += 4) {
    Double4 ar, ai, b1r, b1i, b2r, b2i, u1, v1, u2, v2;
    std::memcpy(&ar, sr + k, sizeof ar);
    std::memcpy(&ai, si + k, sizeof ai);
    std::memcpy(&b1r, sr + m + k, sizeof b1r);
    std::memcpy(&b1i, si + m + k, sizeof b1i);
    std::memcpy(&b2r, sr + 2 * m + k, sizeof b2r);
    std::memcpy(&b2i, si + 2 * m + k, sizeof b2i);
    std::memcpy(&u1, w1re + k, sizeof u1);
    std::memcpy(&v1, w1im + k, sizeof v1);
    std::memcpy(&u2, w2re + k, sizeof u2);
    std::memcpy(&v2, w2im + k, sizeof v2);
    const Double4 t1r = b1r * u1 - b1i * v1;
    const Double4 t1i = b1r * v1 + b1i * u1;
    const Double4 t2r = b2r * u2 - b2i * v2;
    const Double4 t2i = b2r * v2 + b2i * u2;
    const Double4 s_r = t1r + t2r, s_i = t1i + t2i;
    const Double4 d_r = t1r - t2r, d_i = t1i - t2i;
    const Double4 mr = ar - half * s_r, mi = ai - half * s_i;
    const Double4 rr = c * d_r, ri = c * d_i;
    const Double4 y0r = ar + s_r, y0i = sg * (ai + s_i);
    const Double4 y1r = mr + ri, y1i = sg * (mi - rr);
    const Double4 y2r = mr - ri, y2i = sg * (mi + rr);
    std::memcpy(re + k, &y0r, sizeof y0r);
    std::memcpy(im + k, &y0i, sizeof y0i);
    std::memcpy(re + m + k, &y1r, sizeof y1r);
    std::memcpy(im + m + k, &y1i, sizeof y1i);
    std::memcpy(re + 2 * m + k, &y2r, sizeof y2r);
    std::memcpy(im + 2 * m + k, &y2i, sizeof y2i);
  }
}
#endif

// In-place transform of any size the engine takes: a power of two by
// transform() itself, or three times one, n = 3m, by one radix-3 stage
// over the three size-m transforms of the values at j = q mod 3 (q = 0, 1,
// 2), so that a sum whose window needs, say, 2,500 values takes a transform
// of 3,072 rather than 4,096. `length` as for transform(); the tables'
// size must be a multiple of n; `scratch` holds 2n values while it works.
//
// The radix-3 stage's error: with b_q the computed sub-transforms' values
// at k, the stage forms t_q = w^qk b_q (w = e^(-2 pi i / n), tabled within
// mu of the exact root; sqrt 5 u a complex multiply), then s = t_1 + t_2,
// d = t_1 - t_2, y_0 = t_0 + s, y_1,2 = (t_0 - s / 2) -+ i c d with c the
// rounded sqrt(3) / 2. Each output is off by at most 5.1 u (|t_0| + |t_1| +
// |t_2|) to first order (2 u for y_0), which over the three outputs is at
// most 7.5 u sqrt 3 ||t||_2 in 2-norm: relative to the stage's norm
// (sqrt 3), 7.5 u, and the twiddles' mu + sqrt 5 u, some 12.3 u in all.
// That is below two radix-2 levels' share of the bound, (1 + eta)^2 - 1 =
// 20 u, and the stage is counted as two levels (transform_levels).
void any_transform(double* re, double* im, std::size_t n,
                   const TransformTables& t, bool inverse, std::size_t length,
                   Buffer<double>* scratch) {
  const std::size_t m = power_of_two_part(n);
  if (m == n) {
    transform(re, im, n, t.level_re.data(), t.level_im.data(), inverse,
              length);
    return;
  }
  // n = 3 m. The inverse, as for transform(), is the conjugate of the
  // forward transform of the conjugate (negations, exact).
  const double sign = inverse ? -1.0 : 1.0;
  const std::size_t used = std::min(length, n);
  scratch->resize_for_overwrite(2 * n);
  double* sr = scratch->data();
  double* si = sr + n;
  for (std::size_t q = 0; q < 3; ++q) {
    double* br = sr + q * m;
    double* bi = si + q * m;
    const std::size_t count = used > q ? (used - q + 2) / 3 : 0;
    for (std::size_t j = 0; j < count; ++j) {
      br[j] = re[3 * j + q];
      bi[j] = sign * im[3 * j + q];
    }
    for (std::size_t j = count; j < m; ++j) {
      br[j] = 0.0;
      bi[j] = 0.0;
    }
    transform(br, bi, m, t.level_re.data(), t.level_im.data(), false,
              std::max<std::size_t>(count, 1));
  }
  const std::size_t stride = t.size / n;
  if (stride == 1) {
#if defined(ZARVO_WIDE_BUTTERFLIES)
    if (m >= 4 && __builtin_cpu_supports("avx2")) {
      wide_radix3_stage(re, im, sr, si, m, t, sign);
      return;
    }
#endif
    radix3_stage(re, im, sr, si, m, t, 1, sign);
  } else {
    radix3_stage(re, im, sr, si, m, t, stride, sign);
  }
}

// The levels a transform of size n counts in its error bound: log2 n for
// a power of two, and two for the radix-3 stage of three times one.
double transform_levels(std::size_t n) {
  const std::size_t m = power_of_two_part(n);
  double levels = m == n ? 0.0 : 2.0;
  for (std::size_t size = m; size > 1; size >>= 1) levels += 1.0;
  return levels;
}

// Input `window`, tilted by lambda and normalised to sum 1, into x;
// returns its log normaliser and sets its 2-norm and the mean and variance
// of its index under the tilted values.
double load_tilted(const double* v, const double* linear, double linear_top,
                   std::size_t size, double lambda, double* x, double* norm2,
                   double* mean, double* var) {
  double top = -INFINITY;
  double top_plain = -INFINITY;
  double bottom = INFINITY;  // the smallest finite v
  if (lambda == 0.0 && linear != nullptr) {
    // Untilted, from the caller's exps: their own largest is all it needs.
    top = linear_top;
    top_plain = linear_top;
  } else {
    for (std::size_t k = 0; k < size; ++k) {
      top = std::max(top, v[k] + lambda * static_cast<double>(k));
      top_plain = std::max(top_plain, v[k]);
      if (v[k] > -INFINITY) bottom = std::min(bottom, v[k]);
    }
  }
  double sum = 0.0;
  // The caller's exps, e^(v - top_plain), times the tilt's e^(lambda k - c)
  // from one exp a run of kRun values and a table of e^(lambda j), j <
  // kRun: each value within 6 roundings of its exact one (the caller's and
  // the run's exp, the table's, two multiplies, and the normalisation
  // below), where every factor stays within e^600, so none is lost. Else
  // one exp a value.
  constexpr std::size_t kRun = 64;
  const double c = top - top_plain;
  const bool tabled =
      linear != nullptr && lambda != 0.0 && top_plain - bottom <= 600.0 &&
      2.0 * std::fabs(lambda) * static_cast<double>(size + kRun) <= 600.0;
  if (lambda == 0.0 && linear != nullptr) {
    // The same exps, formed once by the caller.
    for (std::size_t k = 0; k < size; ++k) {
      x[k] = linear[k];
      sum += linear[k];
    }
  } else if (tabled) {
    double step[kRun];
    for (std::size_t j = 0; j < kRun; ++j) {
      step[j] = std::exp(lambda * static_cast<double>(j));
    }
    for (std::size_t from = 0; from < size; from += kRun) {
      const double base = std::exp(lambda * static_cast<double>(from) - c);
      const std::size_t run = std::min(kRun, size - from);
      for (std::size_t j = 0; j < run; ++j) {
        const double e = linear[from + j] * (base * step[j]);
        x[from + j] = e;
        sum += e;
      }
    }
  } else {
    for (std::size_t k = 0; k < size; ++k) {
      const double e = std::exp(v[k] + lambda * static_cast<double>(k) - top);
      x[k] = e;
      sum += e;
    }
  }
  const double inv = 1.0 / sum;
  double squares = 0.0;
  double m1 = 0.0;
  for (std::size_t k = 0; k < size; ++k) {
    double& e = x[k];
    e *= inv;
    squares += e * e;
    m1 += e * static_cast<double>(k);
  }
  double m2 = 0.0;
  for (std::size_t k = 0; k < size; ++k) {
    const double d = static_cast<double>(k) - m1;
    m2 += x[k] * d * d;
  }
  *norm2 = std::sqrt(squares);
  *mean = m1;
  *var = m2;
  return top + std::log(sum);
}

// Where a tilted window's values are kept: from index `from`, `count` of
// them; the rest, at either end, sum to at most a share of the budget.
struct Kept {
  std::size_t from;
  std::size_t count;
};

// log E exp(theta (S - centre)) for S the sum of the tilted windows as kept
// (their values `tilted`, normalised before they were cut, on their
// lattices), centre the sum of the windows' `mean`s times their steps. The
// powers come from one exp a window and a running product: after k steps
// each is within about 2ku of its exact value, which the caller's margin
// covers. |theta| * step * count must stay below some 700 for every window
// (no overflow).
double log_centred_mgf(const WindowSet& set, const double* tilted,
                       const Kept* kept, const double* mean, double theta) {
  double total = 0.0;
  for (std::size_t i = 0; i < set.count(); ++i) {
    const double a = theta * static_cast<double>(set.lattice(i));
    const double r = std::exp(a);
    double power = std::exp(a * (static_cast<double>(kept[i].from) - mean[i]));
    const double* x = tilted + set.offset[i] + kept[i].from;
    double sum = 0.0;
    for (std::size_t k = 0; k < kept[i].count; ++k) {
      sum += x[k] * power;
      power *= r;
    }
    total += std::log(sum);
  }
  return total;
}

// Cuts a tilted window's ends while their mass stays within `share`;
// returns the mass cut.
double cut_ends(const double* x, std::size_t size, double share, Kept* kept) {
  std::size_t lo = 0;
  double low = 0.0;
  while (lo + 1 < size && low + x[lo] <= share) low += x[lo++];
  std::size_t hi = size;
  double high = 0.0;
  while (hi > lo + 1 && high + x[hi - 1] <= share) high += x[--hi];
  kept->from = lo;
  kept->count = hi - lo;
  return low + high;
}

// The power of two in step >= 1: the largest c with 2^c dividing it.
std::size_t twos_in(std::size_t step) {
  std::size_t c = 0;
  while (step > 1 && (step & 1) == 0) {
    step >>= 1;
    ++c;
  }
  return c;
}

}  // namespace

std::size_t transform_size_for(std::size_t n) {
  std::size_t size = 1;
  while (size < n) size <<= 1;
  return size;
}

std::size_t any_transform_size_for(std::size_t n) {
  const std::size_t two = transform_size_for(n);
  // Three times a power of two, the smallest at least n; from 192 on, so
  // that its tables' first octant (size / 8) and its sub-transforms (64 and
  // up) stay in the sizes the rest is written for.
  std::size_t three = 192;
  while (three < n) three <<= 1;
  return std::min(two, three);
}

void transform_tables(std::size_t size, TransformTables* tables) {
  const std::size_t n = std::max<std::size_t>(size, 2);
  Buffer<Complex> w;
  twiddles(n, &w);
  // The radix-2 levels' factors, of the largest power of two dividing n.
  const std::size_t levels = power_of_two_part(n);
  if (levels == n) {
    level_twiddles(n, w.data(), &tables->level_re, &tables->level_im);
  } else {
    Buffer<Complex> w_levels;
    twiddles(levels, &w_levels);
    level_twiddles(levels, w_levels.data(), &tables->level_re,
                   &tables->level_im);
  }
  tables->root_re.resize_for_overwrite(w.size());
  tables->root_im.resize_for_overwrite(w.size());
  for (std::size_t k = 0; k < w.size(); ++k) {
    tables->root_re[k] = w[k].re;
    tables->root_im[k] = w[k].im;
  }
  tables->size = n;
  if (levels == n) {
    tables->third_re.resize_for_overwrite(0);
    tables->third_im.resize_for_overwrite(0);
    return;
  }
  const std::size_t third = n / 3;
  tables->third_re.resize_for_overwrite(2 * third);
  tables->third_im.resize_for_overwrite(2 * third);
  for (std::size_t k = 0; k < third; ++k) {
    const Complex w1 = table_root(*tables, k);
    const Complex w2 = table_root(*tables, 2 * k);
    tables->third_re[k] = w1.re;
    tables->third_im[k] = w1.im;
    tables->third_re[third + k] = w2.re;
    tables->third_im[third + k] = w2.im;
  }
}

SharedTables::SharedTables(std::size_t largest) {
  for (std::size_t size = 64; size <= largest;
       size = any_transform_size_for(size + 1)) {
    tables_.emplace_back();
    transform_tables(size, &tables_.back());
  }
}

const TransformTables* SharedTables::find(std::size_t size) const {
  const auto it = std::lower_bound(
      tables_.begin(), tables_.end(), size,
      [](const TransformTables& t, std::size_t s) { return t.size < s; });
  return it != tables_.end() && it->size == size ? &*it : nullptr;
}

namespace {

// The smallest wrapped transform: below it the bookkeeping outweighs what
// a shorter transform saves.
constexpr std::size_t kSmallestWrap = 64;

// The circular convolution of size N folds every value of the sum at s
// onto s mod N. Read as the sum's values on a window [lo, lo + N) (and 0
// outside it), it is off by the mass outside the window twice over: once
// folded in, once missing. Chernoff's bound limits that mass with the
// tilted windows' own moment generating functions:
//   P(S >= hi) <= exp(-theta (hi - c)) E exp(theta (S - c)), theta > 0,
// and the same for the lower tail. Returns the bound on the outside mass
// (doubled for the roundings of the sums, powers and logs behind it, each
// far below a part in 1e6 of it), or +Inf where theta finds none.
struct Wrap {
  std::size_t size = 0;
  std::size_t lo = 0;  // the window's first value on the sum's support
  double outside = 0.0;
};

struct Moments {
  const double* tilted;
  const Kept* kept;
  const double* mean;
  double centre;  // of the sum, on its support
  double var;
  double cap;     // the largest |theta| the powers allow
};

double outside_mass(const WindowSet& set, const Moments& m, std::size_t lo,
                    std::size_t hi, std::size_t first, std::size_t end) {
  double bound = 0.0;
  if (hi < end) {
    const double d = static_cast<double>(hi) - m.centre;
    if (!(d > 0.0)) return INFINITY;
    const double theta = std::min(d / m.var, m.cap);
    bound += std::exp(-theta * d +
                      log_centred_mgf(set, m.tilted, m.kept, m.mean, theta));
  }
  if (lo > first) {
    const double d = m.centre - static_cast<double>(lo - 1);
    if (!(d > 0.0)) return INFINITY;
    const double theta = std::min(d / m.var, m.cap);
    bound += std::exp(-theta * d +
                      log_centred_mgf(set, m.tilted, m.kept, m.mean, -theta));
  }
  return std::isfinite(bound) ? 2.0 * bound : INFINITY;
}

// The smallest transform (of a size any_transform_size_for gives, at most
// `largest`) whose window
// about the tilted sum's mean leaves out at most `budget` of its mass. The
// kept windows' sum lies on
// [first, end) of the sum's support: where that fits a transform, nothing
// is left out.
Wrap choose_wrap(const WindowSet& set, const Moments& m, std::size_t largest,
                 std::size_t first, std::size_t end, double budget) {
  double reach = 1.0;  // the largest step * count of a kept window
  // A window on the step 2^c d (d odd) shares a transform of at least
  // N / 2^c values, which its compact values must fit.
  std::size_t least = kSmallestWrap;
  for (std::size_t i = 0; i < set.count(); ++i) {
    reach = std::max(reach, static_cast<double>(set.lattice(i)) *
                                static_cast<double>(m.kept[i].count));
    least = std::max(least, m.kept[i].count << twos_in(set.lattice(i)));
  }
  // Unwrapped: the whole support, or the kept windows' sum where that
  // fits a smaller transform.
  const std::size_t fits =
      std::max(kSmallestWrap, any_transform_size_for(end - first));
  const Wrap unwrapped =
      fits < largest ? Wrap{fits, first, 0.0} : Wrap{largest, 0, 0.0};
  // A normal sum's tails fall below the budget this far from its mean.
  const double half_width =
      std::sqrt(2.0 * m.var * (2.0 - std::log(budget))) + 2.0;
  // The normal estimate (twice the half width) only starts the search,
  // from some way below it: the windows' tails often fall faster than a
  // normal's far from their means.
  const double wanted = 1.5 * half_width;
  if (!(wanted < static_cast<double>(unwrapped.size))) return unwrapped;
  std::size_t size =
      std::max(any_transform_size_for(least),
               any_transform_size_for(static_cast<std::size_t>(wanted)));
  Moments capped = m;
  capped.cap = 500.0 / reach;
  for (; size < unwrapped.size; size = any_transform_size_for(size + 1)) {
    const double start = std::floor(m.centre) - static_cast<double>(size / 2);
    const double last_start = static_cast<double>(end - size);
    const std::size_t lo = static_cast<std::size_t>(std::min(
        std::max(start, static_cast<double>(first)), last_start));
    const double outside =
        outside_mass(set, capped, lo, lo + size, first, end);
    if (outside <= budget) return Wrap{size, lo, outside};
  }
  return unwrapped;
}

// The running product of the spectra, p_k for k <= half, times the pair's
// spectra A and B (one input's, where not Pair) read at their strides from
// the shared transform x of `size` values.
template <bool Pair>
void multiply_spectra(const double* xr, const double* xi, std::size_t size,
                      std::size_t stride_a, std::size_t stride_b,
                      std::size_t half, double* pr, double* pi) {
  std::size_t at_a = 0;
  std::size_t at_b = 0;
  for (std::size_t k = 0; k <= half; ++k) {
    // A = (X_j + conj(X_-j)) / 2 at j = at_a and B = (X_j - conj(X_-j)) /
    // (2i) at j = at_b.
    const std::size_t mirror_a = at_a == 0 ? 0 : size - at_a;
    Complex factor{0.5 * (xr[at_a] + xr[mirror_a]),
                   0.5 * (xi[at_a] - xi[mirror_a])};
    if (Pair) {
      const std::size_t mirror_b = at_b == 0 ? 0 : size - at_b;
      const Complex b{0.5 * (xi[at_b] + xi[mirror_b]),
                      -0.5 * (xr[at_b] - xr[mirror_b])};
      factor = Complex{factor.re * b.re - factor.im * b.im,
                       factor.re * b.im + factor.im * b.re};
    }
    const double re = pr[k] * factor.re - pi[k] * factor.im;
    pi[k] = pr[k] * factor.im + pi[k] * factor.re;
    pr[k] = re;
    at_a += stride_a;
    if (at_a >= size) at_a -= size;
    at_b += stride_b;
    if (at_b >= size) at_b -= size;
  }
}

// multiply_spectra<true> four frequencies at a time, for processors with
// 256-bit vectors: each lane reads its spectra where the scalar loop would
// (gathers at the strides) and takes the same operations in the same
// order, so the numbers are the same. half >= 4.
#if defined(ZARVO_WIDE_BUTTERFLIES)
__attribute__((target("avx2"))) void wide_multiply_pair(
    const double* xr, const double* xi, std::size_t size,
    std::size_t stride_a, std::size_t stride_b, std::size_t half, double* pr,
    double* pi) {
  long long first_a[4];
  long long first_b[4];
  std::size_t at_a = 0;
  std::size_t at_b = 0;
  for (int j = 0; j < 4; ++j) {
    first_a[j] = static_cast<long long>(at_a);
    first_b[j] = static_cast<long long>(at_b);
    at_a += stride_a;
    if (at_a >= size) at_a -= size;
    at_b += stride_b;
    if (at_b >= size) at_b -= size;
  }
  __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first_a));
  __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first_b));
  const long long n = static_cast<long long>(size);
  const __m256i vsize = _mm256_set1_epi64x(n);
  const __m256i vlast = _mm256_set1_epi64x(n - 1);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i step_a =
      _mm256_set1_epi64x(static_cast<long long>((4 * stride_a) % size));
  const __m256i step_b =
      _mm256_set1_epi64x(static_cast<long long>((4 * stride_b) % size));
  const Double4 h{0.5, 0.5, 0.5, 0.5};
  const Double4 mh{-0.5, -0.5, -0.5, -0.5};
  std::size_t k = 0;
  for (; k + 4 <= half + 1; k += 4) {
    // The mirrors, size - at, or 0 at 0.
    const __m256i ma = _mm256_andnot_si256(_mm256_cmpeq_epi64(va, zero),
                                           _mm256_sub_epi64(vsize, va));
    const __m256i mb = _mm256_andnot_si256(_mm256_cmpeq_epi64(vb, zero),
                                           _mm256_sub_epi64(vsize, vb));
    const Double4 ar = (Double4)_mm256_i64gather_pd(xr, va, 8);
    const Double4 ai = (Double4)_mm256_i64gather_pd(xi, va, 8);
    const Double4 mar = (Double4)_mm256_i64gather_pd(xr, ma, 8);
    const Double4 mai = (Double4)_mm256_i64gather_pd(xi, ma, 8);
    const Double4 br = (Double4)_mm256_i64gather_pd(xr, vb, 8);
    const Double4 bi = (Double4)_mm256_i64gather_pd(xi, vb, 8);
    const Double4 mbr = (Double4)_mm256_i64gather_pd(xr, mb, 8);
    const Double4 mbi = (Double4)_mm256_i64gather_pd(xi, mb, 8);
    const Double4 fr0 = h * (ar + mar);
    const Double4 fi0 = h * (ai - mai);
    const Double4 gr = h * (bi + mbi);
    const Double4 gi = mh * (br - mbr);
    const Double4 fr = fr0 * gr - fi0 * gi;
    const Double4 fi = fr0 * gi + fi0 * gr;
    Double4 qr, qi;
    std::memcpy(&qr, pr + k, sizeof qr);
    std::memcpy(&qi, pi + k, sizeof qi);
    const Double4 re = qr * fr - qi * fi;
    const Double4 im = qr * fi + qi * fr;
    std::memcpy(pr + k, &re, sizeof re);
    std::memcpy(pi + k, &im, sizeof im);
    va = _mm256_add_epi64(va, step_a);
    va = _mm256_sub_epi64(va, _mm256_and_si256(_mm256_cmpgt_epi64(va, vlast),
                                               vsize));
    vb = _mm256_add_epi64(vb, step_b);
    vb = _mm256_sub_epi64(vb, _mm256_and_si256(_mm256_cmpgt_epi64(vb, vlast),
                                               vsize));
  }
  // The last few frequencies one at a time, from where the lanes stopped.
  long long next_a[4];
  long long next_b[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(next_a), va);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(next_b), vb);
  at_a = static_cast<std::size_t>(next_a[0]);
  at_b = static_cast<std::size_t>(next_b[0]);
  for (; k <= half; ++k) {
    const std::size_t mirror_a = at_a == 0 ? 0 : size - at_a;
    const std::size_t mirror_b = at_b == 0 ? 0 : size - at_b;
    const double fr0 = 0.5 * (xr[at_a] + xr[mirror_a]);
    const double fi0 = 0.5 * (xi[at_a] - xi[mirror_a]);
    const double gr = 0.5 * (xi[at_b] + xi[mirror_b]);
    const double gi = -0.5 * (xr[at_b] - xr[mirror_b]);
    const double fr = fr0 * gr - fi0 * gi;
    const double fi = fr0 * gi + fi0 * gr;
    const double re = pr[k] * fr - pi[k] * fi;
    pi[k] = pr[k] * fi + pi[k] * fr;
    pr[k] = re;
    at_a += stride_a;
    if (at_a >= size) at_a -= size;
    at_b += stride_b;
    if (at_b >= size) at_b -= size;
  }
}
#endif

}  // namespace

bool tilted_convolution(const WindowSet& set, double lambda,
                        std::size_t transform_size,
                        TiltedSum* out, const std::atomic<bool>* cancel,
                        double* terms, TransformTables* tables,
                        const SharedTables* shared) {
  const std::size_t n = set.count();
  const std::size_t largest = std::max<std::size_t>(transform_size, 2);

  // Every window tilted and normalised once, with its moments, which
  // choose the transform's size.
  Buffer<double> tilted;
  tilted.resize_for_overwrite(set.log_p.size());
  Buffer<double> norm2(n);
  Buffer<double> mean(n);
  Buffer<double> var(n);
  std::size_t support = 1;
  double log_scale = 0.0;
  const bool linear = set.linear.size() == set.log_p.size() &&
                      set.linear_top.size() == n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t step = set.lattice(i);
    log_scale += load_tilted(
        set.window(i), linear ? set.linear.data() + set.offset[i] : nullptr,
        linear ? set.linear_top[i] : NAN, set.size(i),
        lambda * static_cast<double>(step),
        tilted.data() + set.offset[i], &norm2[i], &mean[i], &var[i]);
    support += set.span(i) - 1;
  }
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
    return false;
  }
  // What may be left out, by the cuts and by the wrap each: a unit in the
  // last place of the sum's own 2-norm (about that of a normal of its
  // variance) per level of the largest transform, which is about a tenth
  // of that transform's rounding bound (some 10u per level) and adds at
  // most that share to it.
  double spread = 0.0;
  double centre = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double step = static_cast<double>(set.lattice(i));
    spread += step * step * var[i];
    centre += step * mean[i];
  }
  spread = std::max(spread, 0.25);
  double largest_levels = 0.0;
  for (std::size_t size = largest; size > 1; size >>= 1) largest_levels += 1.0;
  const double budget = largest_levels * kUnit /
                        std::sqrt(2.0 * std::sqrt(kPi * spread) + 1.0);
  // Each window's ends where the tilt leaves them next to nothing: cut,
  // the convolution of what is kept is below the whole one by at most the
  // mass cut, summed over the windows (the product of masses 1 - c_i is at
  // least 1 - sum c_i).
  Buffer<Kept> kept(n);
  double cut = 0.0;
  std::size_t first = 0;  // the kept windows' sum from here on the support
  std::size_t end = 1;
  for (std::size_t i = 0; i < n; ++i) {
    cut += cut_ends(tilted.data() + set.offset[i], set.size(i),
                    0.5 * budget / static_cast<double>(n), &kept[i]);
    first += kept[i].from * set.lattice(i);
    end += (kept[i].count - 1) * set.lattice(i);
  }
  end += first;
  const Moments moments{tilted.data(), kept.data(), mean.data(),
                        centre,        spread,      0.0};
  const Wrap wrap = choose_wrap(set, moments, largest, first, end, budget);
  const std::size_t big_n = wrap.size;

  // Every transform below is of size big_n / 2^c, whose levels are at most
  // big_n's.
  const double levels = transform_levels(big_n);
  const double alpha = levels * kEta / (1.0 - levels * kEta);
  const double root_n = std::sqrt(static_cast<double>(big_n));

  // A table of a multiple of the size serves: the levels' factors depend on
  // the level alone, and the roots are read at a stride.
  TransformTables own;
  const TransformTables* table =
      shared != nullptr ? shared->find(big_n) : nullptr;
  if (table == nullptr) table = tables;
  if (table == tables && (tables == nullptr || tables->size < big_n ||
                          tables->size % big_n != 0)) {
    TransformTables* into = tables != nullptr ? tables : &own;
    transform_tables(big_n, into);
    table = into;
  }
  const std::size_t root_stride = table->size / big_n;
  Buffer<double> scratch;  // the radix-3 transforms' own
  Buffer<double> xr;
  Buffer<double> xi;
  xr.resize_for_overwrite(big_n);
  xi.resize_for_overwrite(big_n);
  // The product of the spectra at k <= N / 2 (the rest are its conjugates).
  const std::size_t half = big_n / 2;
  Buffer<double> pr(half + 1, 1.0);
  Buffer<double> pi(half + 1, 0.0);
  // Per input: the bound on its spectrum's magnitude (B) and on its
  // spectrum's error over sqrt(N) (f), from the 2-norm of its transform.
  Buffer<double> spectrum_bound(n);
  Buffer<double> spectrum_error(n);
  Buffer<double> pair_norm(n);
  // The windows in the order they share transforms: by the power of two in
  // their lattice steps, largest first, so that a pair shares as large a
  // one as it can.
  Buffer<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t i, std::size_t j) {
                     return twos_in(set.lattice(i)) > twos_in(set.lattice(j));
                   });
  for (std::size_t p = 0; p < n; p += 2) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      return false;
    }
    const bool pair = p + 1 < n;
    const std::size_t ia = order[p];
    const std::size_t ib = pair ? order[p + 1] : ia;
    const std::size_t step_a = set.lattice(ia);
    const std::size_t step_b = set.lattice(ib);
    // A window on the lattice step = 2^c d (d odd) has, at frequency k of
    // the size-N transform, its compact values' size-N/2^c spectrum at
    // d k mod N/2^c: sum_j x_j e^(-2 pi i j step k / N). So the pair's
    // transform is of size M = N / 2^c, c the power of two both steps
    // share, and each spectrum is read from it at its own stride. Read so,
    // the size-N spectrum is the size-M one permuted (d is odd) and repeated
    // 2^c times, and so is its error: the error vector's 2-norm is 2^(c/2)
    // times the size-M one's, that is within alpha(M) <= alpha(N) of the
    // size-N spectrum's own norm, and every bound below holds as for a
    // size-N transform.
    //
    // Where the stride shares a factor g with M (a window whose power of
    // two exceeds the pair's, or a step divisible by 3 on a size that is),
    // the spectrum read is the size-M one at the multiples of g only, each
    // taken N g / M times: its error vector's 2-norm is then within
    // sqrt(g) times the bound above, and its bound is taken so.
    std::size_t shared = std::min(twos_in(step_a), twos_in(step_b));
    while (shared > 0 && ((big_n >> shared) < 2 ||
                          ((big_n >> shared) << shared) != big_n)) {
      --shared;
    }
    const std::size_t size = big_n >> shared;
    const std::size_t stride_a = (step_a >> shared) % size;
    const std::size_t stride_b = (step_b >> shared) % size;
    // Every kept window's compact values fit its transform (choose_wrap).
    const std::size_t size_a = kept[ia].count;
    const std::size_t size_b = pair ? kept[ib].count : 0;
    const std::size_t loaded = std::max(size_a, size_b);
    // What the transform reads: the loaded values only, where it skips its
    // first levels, else all (transform()).
    const std::size_t read = 2 * loaded > size ? size : loaded;
    const double n2_a = norm2[ia];
    const double n2_b = pair ? norm2[ib] : 0.0;
    std::memcpy(xr.data(), tilted.data() + set.offset[ia] + kept[ia].from,
                size_a * sizeof(double));
    for (std::size_t k = size_a; k < read; ++k) xr[k] = 0.0;
    if (pair) {
      std::memcpy(xi.data(), tilted.data() + set.offset[ib] + kept[ib].from,
                  size_b * sizeof(double));
    }
    for (std::size_t k = size_b; k < read; ++k) xi[k] = 0.0;
    any_transform(xr.data(), xi.data(), size, *table, false, loaded,
                  &scratch);
    *terms += static_cast<double>(size) * std::log2(static_cast<double>(size));
    const double c = std::sqrt(n2_a * n2_a + n2_b * n2_b);
    for (std::size_t j : {ia, ib}) {
      pair_norm[j] = c;
      const std::size_t read_stride = j == ia ? stride_a : stride_b;
      const double repeats = static_cast<double>(std::gcd(read_stride, size));
      // 3u of the spectra's own roundings, 5u more for the roundings a
      // tabled tilt adds to every input (load_tilted).
      spectrum_error[j] = (alpha + 8.0 * kUnit) * c;
      if (repeats > 1.0) spectrum_error[j] *= std::sqrt(repeats);
      spectrum_bound[j] = 1.0 + 4.0 * kUnit + spectrum_error[j] * root_n;
    }
    // The spectra of real inputs are conjugate-symmetric, and so, bit for
    // bit, are these products as formed here (a single input is
    // symmetrised like a pair's): only k <= N / 2 is formed, and the rest
    // is read as the conjugates.
    if (pair) {
#if defined(ZARVO_WIDE_BUTTERFLIES)
      if (half >= 4 && __builtin_cpu_supports("avx2")) {
        wide_multiply_pair(xr.data(), xi.data(), size, stride_a, stride_b,
                           half, pr.data(), pi.data());
        continue;
      }
#endif
      multiply_spectra<true>(xr.data(), xi.data(), size, stride_a, stride_b,
                             half, pr.data(), pi.data());
    } else {
      multiply_spectra<false>(xr.data(), xi.data(), size, stride_a, stride_b,
                              half, pr.data(), pi.data());
    }
  }
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
    return false;
  }
  // The real output z from a transform of half the size: with M = N / 2,
  // y_m = z_2m + i z_2m+1 is the inverse transform of
  //   Y_k = (P_k + P_k+M) / 2 + i e^(2 pi i k / N) (P_k - P_k+M) / 2,
  // k < M, over M; P_k+M = conj(P_M-k). (The size-M transform's twiddles
  // are the first levels of the size-N ones.)
  for (std::size_t k = 0; k < half; ++k) {
    const double ar = pr[k];
    const double ai = pi[k];
    const double br = k == 0 ? pr[half] : pr[half - k];
    const double bi = k == 0 ? pi[half] : -pi[half - k];
    const double er = 0.5 * (ar + br);
    const double ei = 0.5 * (ai + bi);
    const double dr = 0.5 * (ar - br);
    const double di = 0.5 * (ai - bi);
    // w[k] = e^(-2 pi i k / N), so omega = conj(w[k]).
    const double omr = table->root_re[k * root_stride];
    const double omi = -table->root_im[k * root_stride];
    const double tr = omr * dr - omi * di;
    const double ti = omr * di + omi * dr;
    // e + i (omega d), conjugated: the inverse transform is the conjugate
    // of the forward transform of the conjugate, and both conjugations
    // (exact) are taken here and where the output is read.
    xr[k] = er - ti;
    xi[k] = -(ei + tr);
  }
  any_transform(xr.data(), xi.data(), half, *table, false, half, &scratch);
  *terms += static_cast<double>(half) * std::log2(static_cast<double>(half));
  const double inv_half = 1.0 / static_cast<double>(half);
  // The window [lo, lo + N) of the sum from the circular one, whose 0 is
  // the kept windows' first value, `first` on the sum's support; nothing
  // outside the window.
  out->value.resize_for_overwrite(support);
  const std::size_t last = std::min(support, wrap.lo + big_n);
  std::fill(out->value.data(), out->value.data() + wrap.lo, 0.0);
  std::fill(out->value.data() + last, out->value.data() + support, 0.0);
  std::size_t r = wrap.lo >= first ? (wrap.lo - first) % big_n
                                   : big_n - (first - wrap.lo) % big_n;
  if (r == big_n) r = 0;
  // z_r is y_(r / 2)'s real part for an even r, its imaginary part (the
  // conjugate's, negated back) for an odd one; the window runs from r to
  // the end, then on from 0.
  for (std::size_t s = wrap.lo; s < last;) {
    const std::size_t count = std::min(last - s, big_n - r);
    double* v = out->value.data() + s;
    std::size_t j = 0;
    if (r & 1) v[j++] = -xi[r / 2] * inv_half;
    for (std::size_t h = (r + j) / 2; j + 2 <= count; j += 2, ++h) {
      v[j] = xr[h] * inv_half;
      v[j + 1] = -xi[h] * inv_half;
    }
    if (j < count) v[j] = xr[(r + j) / 2] * inv_half;
    s += count;
    r = 0;
  }
  out->wrap = big_n < end - first ? big_n : 0;
  out->size = big_n;

  // The bound: the spectra's errors through the product, the product's
  // roundings (sqrt 5 u a complex multiply, two multiplies an input pair),
  // and the inverse transform's error, all over sqrt(N).
  std::size_t narrowest = 0;
  double all_bounds = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    all_bounds *= spectrum_bound[i];
    if (pair_norm[i] < pair_norm[narrowest]) narrowest = i;
  }
  double spectra = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    spectra += spectrum_error[i] * (all_bounds / spectrum_bound[i]);
  }
  const double others = all_bounds / spectrum_bound[narrowest];
  const double multiplies = 2.0 * static_cast<double>(n) * std::sqrt(5.0) *
                            kUnit * (1.0 + alpha + 3.0 * kUnit) *
                            pair_norm[narrowest] * others;
  const double difference = spectra + multiplies;
  const double exact_norm = pair_norm[narrowest] * others;
  // The last term covers the loaded values that underflowed (each below
  // 2^-1022, at most some 2^40 of them), which the inputs lost.
  // The half-size inverse: forming Y adds at most 8u of ||P||, and
  // ||Y|| = ||P|| / sqrt 2 for a conjugate-symmetric P (Parseval on z and
  // y), so its transform's error over sqrt(M) is within the size-N one's
  // bound with alpha raised by 8u (1 + alpha).
  const double inverse_alpha = alpha + 8.0 * kUnit * (1.0 + alpha);
  // A wrapped transform's window is off by the mass outside it twice (see
  // outside_mass), and the kept windows' sum by the mass cut: in 1-norm,
  // so in 2-norm too. (The spectra's bounds above hold for the kept
  // windows, whose sums and 2-norms are at most the whole ones'.)
  out->error = 2.0 * (difference + inverse_alpha * (exact_norm + difference) +
                      kUnit * exact_norm) +
               2.0 * wrap.outside + cut * (1.0 + 4.0 * kUnit) + 1e-290;
  out->lambda = lambda;
  out->log_scale = log_scale;
  return true;
}

}  // namespace engine
}  // namespace zarvo
