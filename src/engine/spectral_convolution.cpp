// Tilted convolutions by a radix-2 transform, and their error bound.
//
// The bound follows the standard analysis of the radix-2 Cooley-Tukey
// transform: with twiddle factors each within mu of the exact ones, the
// computed transform y of x satisfies ||y - F x||_2 <= a ||F x||_2 with
// a = L eta / (1 - L eta), L = log2 N, eta = mu + gamma_4 (sqrt 2 + mu) and
// gamma_4 = 4u / (1 - 4u), u = 2^-53. Our twiddles come from the C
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

// In-place forward transform (exp(-2 pi i j k / n)) of re + i im; the
// unscaled backward one is the conjugate of the forward transform of the
// conjugate, which changes no rounding.
void transform(double* re, double* im, std::size_t n, const double* wr,
               const double* wi, bool inverse) {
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
  for (std::size_t h = first_level; h < n; h <<= 1) {
    for (std::size_t i = 0; i < n; i += 2 * h) {
      butterflies(re + i, im + i, re + i + h, im + i + h, wr + h - 1,
                  wi + h - 1, h);
    }
  }
  if (inverse) {
    for (std::size_t k = 0; k < n; ++k) im[k] = -im[k];
  }
}

// Input `window`, tilted by lambda and normalised to sum 1, into the real
// (imaginary = false) or imaginary part of x; returns its log normaliser
// and sets its 2-norm.
double load_tilted(const double* v, std::size_t size, double lambda,
                   double* x, double* norm2) {
  double top = -INFINITY;
  for (std::size_t k = 0; k < size; ++k) {
    top = std::max(top, v[k] + lambda * static_cast<double>(k));
  }
  double sum = 0.0;
  for (std::size_t k = 0; k < size; ++k) {
    const double e = std::exp(v[k] + lambda * static_cast<double>(k) - top);
    x[k] = e;
    sum += e;
  }
  const double inv = 1.0 / sum;
  double squares = 0.0;
  for (std::size_t k = 0; k < size; ++k) {
    double& e = x[k];
    e *= inv;
    squares += e * e;
  }
  *norm2 = std::sqrt(squares);
  return top + std::log(sum);
}

}  // namespace

std::size_t transform_size_for(std::size_t n) {
  std::size_t size = 1;
  while (size < n) size <<= 1;
  return size;
}

bool tilted_convolution(const WindowSet& set, double lambda,
                        std::size_t transform_size,
                        TiltedSum* out, const std::atomic<bool>* cancel,
                        double* terms) {
  const std::size_t n = set.count();
  const std::size_t big_n = std::max<std::size_t>(transform_size, 2);
  double levels = 0.0;
  for (std::size_t size = big_n; size > 1; size >>= 1) levels += 1.0;
  const double alpha = levels * kEta / (1.0 - levels * kEta);
  const double root_n = std::sqrt(static_cast<double>(big_n));

  Buffer<double> wr;
  Buffer<double> wi;
  {
    Buffer<Complex> w;
    twiddles(big_n, &w);
    level_twiddles(big_n, w.data(), &wr, &wi);
  }
  Buffer<double> xr(big_n);
  Buffer<double> xi(big_n);
  Buffer<double> pr(big_n, 1.0);
  Buffer<double> pi(big_n, 0.0);
  // Per input: the bound on its spectrum's magnitude (B) and on its
  // spectrum's error over sqrt(N) (f), from the 2-norm of its transform.
  Buffer<double> spectrum_bound(n);
  Buffer<double> spectrum_error(n);
  Buffer<double> pair_norm(n);
  std::size_t support = 1;
  double log_scale = 0.0;
  for (std::size_t i = 0; i < n; i += 2) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      return false;
    }
    const bool pair = i + 1 < n;
    for (std::size_t k = 0; k < big_n; ++k) xr[k] = xi[k] = 0.0;
    double n2_a = 0.0;
    double n2_b = 0.0;
    log_scale += load_tilted(set.window(i), set.size(i), lambda, xr.data(),
                             &n2_a);
    support += set.size(i) - 1;
    if (pair) {
      log_scale += load_tilted(set.window(i + 1), set.size(i + 1), lambda,
                               xi.data(), &n2_b);
      support += set.size(i + 1) - 1;
    }
    transform(xr.data(), xi.data(), big_n, wr.data(), wi.data(), false);
    *terms += static_cast<double>(big_n) * levels;
    const double c = std::sqrt(n2_a * n2_a + n2_b * n2_b);
    for (std::size_t j = i; j < i + (pair ? 2 : 1); ++j) {
      pair_norm[j] = c;
      spectrum_error[j] = (alpha + 3.0 * kUnit) * c;
      spectrum_bound[j] = 1.0 + 4.0 * kUnit + spectrum_error[j] * root_n;
    }
    for (std::size_t k = 0; k < big_n; ++k) {
      const std::size_t m = (big_n - k) & (big_n - 1);
      const Complex here{xr[k], xi[k]};
      const Complex mirror{xr[m], xi[m]};
      // A = (X_k + conj(X_-k)) / 2 and B = (X_k - conj(X_-k)) / (2i).
      Complex factor{0.5 * (here.re + mirror.re), 0.5 * (here.im - mirror.im)};
      if (pair) {
        const Complex b{0.5 * (here.im + mirror.im),
                        -0.5 * (here.re - mirror.re)};
        factor = Complex{factor.re * b.re - factor.im * b.im,
                         factor.re * b.im + factor.im * b.re};
      } else {
        factor = here;
      }
      const double re = pr[k] * factor.re - pi[k] * factor.im;
      pi[k] = pr[k] * factor.im + pi[k] * factor.re;
      pr[k] = re;
    }
  }
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
    return false;
  }
  transform(pr.data(), pi.data(), big_n, wr.data(), wi.data(), true);
  *terms += static_cast<double>(big_n) * levels;
  const double inv_n = 1.0 / static_cast<double>(big_n);
  out->value.resize_for_overwrite(support);
  for (std::size_t s = 0; s < support; ++s) {
    out->value[s] = pr[s] * inv_n;
  }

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
  out->error = 2.0 * (difference + alpha * (exact_norm + difference) +
                      kUnit * exact_norm) +
               1e-290;
  out->lambda = lambda;
  out->log_scale = log_scale;
  return true;
}

}  // namespace engine
}  // namespace zarvo
