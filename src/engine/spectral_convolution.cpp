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

// In-place transform of x[0 .. n), forward (exp(-2 pi i j k / n)) or, with
// `inverse`, unscaled backward.
void transform(Complex* x, std::size_t n, const Complex* w, bool inverse) {
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  const double sign = inverse ? -1.0 : 1.0;
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t half = len / 2;
    const std::size_t stride = n / len;
    for (std::size_t j = 0; j < half; ++j) {
      const double wr = w[j * stride].re;
      const double wi = sign * w[j * stride].im;
      for (std::size_t i = j; i < n; i += len) {
        Complex& top = x[i];
        Complex& bottom = x[i + half];
        const double tr = bottom.re * wr - bottom.im * wi;
        const double ti = bottom.re * wi + bottom.im * wr;
        bottom.re = top.re - tr;
        bottom.im = top.im - ti;
        top.re += tr;
        top.im += ti;
      }
    }
  }
}

// Input `window`, tilted by lambda and normalised to sum 1, into the real
// (imaginary = false) or imaginary part of x; returns its log normaliser
// and sets its 2-norm.
double load_tilted(const double* v, std::size_t size, double lambda,
                   Complex* x, bool imaginary, double* norm2) {
  double top = -INFINITY;
  for (std::size_t k = 0; k < size; ++k) {
    top = std::max(top, v[k] + lambda * static_cast<double>(k));
  }
  double sum = 0.0;
  for (std::size_t k = 0; k < size; ++k) {
    const double e = std::exp(v[k] + lambda * static_cast<double>(k) - top);
    (imaginary ? x[k].im : x[k].re) = e;
    sum += e;
  }
  const double inv = 1.0 / sum;
  double squares = 0.0;
  for (std::size_t k = 0; k < size; ++k) {
    double& e = imaginary ? x[k].im : x[k].re;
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

  Buffer<Complex> w;
  twiddles(big_n, &w);
  Buffer<Complex> x(big_n);
  Buffer<Complex> product(big_n, Complex{1.0, 0.0});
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
    for (std::size_t k = 0; k < big_n; ++k) x[k] = Complex{0.0, 0.0};
    double n2_a = 0.0;
    double n2_b = 0.0;
    log_scale += load_tilted(set.window(i), set.size(i), lambda, x.data(),
                             false, &n2_a);
    support += set.size(i) - 1;
    if (pair) {
      log_scale += load_tilted(set.window(i + 1), set.size(i + 1), lambda,
                               x.data(), true, &n2_b);
      support += set.size(i + 1) - 1;
    }
    transform(x.data(), big_n, w.data(), false);
    *terms += static_cast<double>(big_n) * levels;
    const double c = std::sqrt(n2_a * n2_a + n2_b * n2_b);
    for (std::size_t j = i; j < i + (pair ? 2 : 1); ++j) {
      pair_norm[j] = c;
      spectrum_error[j] = (alpha + 3.0 * kUnit) * c;
      spectrum_bound[j] = 1.0 + 4.0 * kUnit + spectrum_error[j] * root_n;
    }
    for (std::size_t k = 0; k < big_n; ++k) {
      const Complex& here = x[k];
      const Complex& mirror = x[(big_n - k) & (big_n - 1)];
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
      Complex& p = product[k];
      p = Complex{p.re * factor.re - p.im * factor.im,
                  p.re * factor.im + p.im * factor.re};
    }
  }
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
    return false;
  }
  transform(product.data(), big_n, w.data(), true);
  *terms += static_cast<double>(big_n) * levels;
  const double inv_n = 1.0 / static_cast<double>(big_n);
  out->value.resize_for_overwrite(support);
  for (std::size_t s = 0; s < support; ++s) {
    out->value[s] = product[s].re * inv_n;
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
