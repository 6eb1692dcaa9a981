// Log-space convolution and truncation.

#include "buffer.h"
#include "block_convolution.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "log_add.h"
#include "split_distribution.h"

namespace zarvo {
namespace engine {
namespace {

// Outputs formed between two looks at the cancel flag.
constexpr std::int64_t kOutputsBetweenCancelChecks = 256;

// row[i] += x[i] * w, eight at a time in the compilers' vector type (GCC
// and clang), which R's -O2 would not vectorise by itself: the convolution
// spends nearly all of its time here. memcpy loads and stores, since the
// rows start at any element.
#if defined(__GNUC__)
typedef double Double4 __attribute__((vector_size(32)));
void add_scaled(double* row, const double* x, double w, std::size_t n) {
  std::size_t i = 0;
  const Double4 scale = {w, w, w, w};
  // Handles whole blocks of eight and leaves the rest to the scalar loop below: with n = 19, two
  // blocks cover 0 to 15 and the scalar loop does 16 to 18.
  for (; i + 8 <= n; i += 8) {
    Double4 r0, r1, v0, v1;
    std::memcpy(&r0, row + i, sizeof r0);
    std::memcpy(&r1, row + i + 4, sizeof r1);
    std::memcpy(&v0, x + i, sizeof v0);
    std::memcpy(&v1, x + i + 4, sizeof v1);
    r0 += v0 * scale;
    r1 += v1 * scale;
    std::memcpy(row + i, &r0, sizeof r0);
    std::memcpy(row + i + 4, &r1, sizeof r1);
  }
  for (; i < n; ++i) row[i] += x[i] * w;
}
#else
void add_scaled(double* row, const double* x, double w, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) row[i] += x[i] * w;
}
#endif

}  // namespace

// Cuts entries more than `depth` below the largest from the two ends only; a low entry between two
// kept ones stays, so the window remains contiguous. Returns the log of the probability cut off,
// for the caller to account for.
double trim_window(LogWindow* window, double depth) {
  Buffer<double>& v = window->log_p;
  const std::int64_t n = static_cast<std::int64_t>(v.size());
  if (n == 0) return -INFINITY;
  const double top = *std::max_element(v.begin(), v.end());
  const double floor = top - depth;
  std::int64_t lo = 0;
  while (lo < n && !(v[lo] >= floor)) ++lo;
  // Stopping at `lo` keeps at least one entry.
  std::int64_t hi = n - 1;
  while (hi > lo && !(v[hi] >= floor)) --hi;
  // Summed before `keep` below, which discards these entries.
  const double dropped =
      log_add(log_sum_exp(v.data(), 0, lo), log_sum_exp(v.data(), hi + 1, n));
  if (lo > 0 || hi < n - 1) {
    v.keep(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo + 1));
    // Keeps each surviving entry at its own count: with first = 5 and lo = 3, the old v[3] stood
    // for 8, and as the new v[0] it still does.
    window->first += lo;
  }
  return dropped;
}

// `out` must be neither input, since it is resized and filled before they are read. On
// cancellation it is left partly filled and `terms` is unchanged.
bool log_convolve(const LogWindow& a, const LogWindow& b, LogWindow* out,
                  const std::atomic<bool>* cancel, double* terms) {
  const std::int64_t na = static_cast<std::int64_t>(a.log_p.size());
  const std::int64_t nb = static_cast<std::int64_t>(b.log_p.size());
  out->first = a.first + b.first;
  out->log_p.assign(static_cast<std::size_t>(na + nb - 1), -INFINITY);
  const double* pa = a.log_p.data();
  const double* pb = b.log_p.data();
  double formed = 0.0;
  for (std::int64_t s = 0; s < na + nb - 1; ++s) {
    if (cancel != nullptr && s % kOutputsBetweenCancelChecks == 0 &&
        cancel->load(std::memory_order_relaxed)) {
      return false;
    }
    // These bounds keep both k and s - k inside their windows: for na = 3, nb = 2 and s = 3, only
    // k = 1 remains, pairing pa[2] with pb[1].
    const std::int64_t k_lo = std::max<std::int64_t>(0, s - (na - 1));
    const std::int64_t k_hi = std::min<std::int64_t>(nb - 1, s);
    double top = -INFINITY;
    for (std::int64_t k = k_lo; k <= k_hi; ++k) {
      top = std::max(top, pa[s - k] + pb[k]);
    }
    formed += static_cast<double>(k_hi - k_lo + 1);
    // With no finite term the output stays -INFINITY; going on would compute -INFINITY minus
    // -INFINITY, a NaN.
    if (!(top > -INFINITY)) continue;
    const double floor = top - kNegligibleTerm;
    double sum = 0.0;
    for (std::int64_t k = k_lo; k <= k_hi; ++k) {
      const double term = pa[s - k] + pb[k];
      if (term >= floor) sum += std::exp(term - top);
    }
    out->log_p[static_cast<std::size_t>(s)] = top + std::log(sum);
  }
  *terms += formed;
  return true;
}

// Takes exponentials once per input and a log per output, so the inner loop only multiplies and
// adds. Each window needs a finite entry, as its maximum is subtracted to make the largest scaled
// value 1. Cancellation leaves `out`, `terms` and `log_lost` untouched.
bool linear_convolve(const LogWindow& a, const LogWindow& b, LogWindow* out,
                     const std::atomic<bool>* cancel, double* terms,
                     double* log_lost) {
  const std::size_t na = a.log_p.size();
  const std::size_t nb = b.log_p.size();
  const double top_a = *std::max_element(a.log_p.begin(), a.log_p.end());
  const double top_b = *std::max_element(b.log_p.begin(), b.log_p.end());
  Buffer<double> ea(na), eb(nb), sum(na + nb - 1, 0.0);
  for (std::size_t i = 0; i < na; ++i) ea[i] = std::exp(a.log_p[i] - top_a);
  for (std::size_t k = 0; k < nb; ++k) eb[k] = std::exp(b.log_p[k] - top_b);
  double* acc = sum.data();
  const double* x = ea.data();
  for (std::size_t k = 0; k < nb; ++k) {
    if (cancel != nullptr && k % kOutputsBetweenCancelChecks == 0 &&
        cancel->load(std::memory_order_relaxed)) {
      return false;
    }
    const double w = eb[k];
    if (w == 0.0) continue;
    // Shifting the row by k puts ea[i] * eb[k] into output i + k.
    add_scaled(acc + k, x, w, na);
  }
  *terms += static_cast<double>(na) * static_cast<double>(nb);
  const double floor = std::ldexp(1.0, -960);
  const std::size_t n_out = na + nb - 1;
  out->first = a.first + b.first;
  out->log_p.resize_for_overwrite(n_out);
  for (std::size_t s = 0; s < n_out; ++s) {
    out->log_p[s] = acc[s] >= floor ? std::log(acc[s]) + top_a + top_b
                                    : -INFINITY;
  }
  // Every output, kept or not, may be off by 2^-991 (or, left out, by less
  // than 2^-960 + 2^-991 < 2^-959) of the scale.
  constexpr double kLog2 = 0.693147180559945309417232121458;
  *log_lost = std::log(static_cast<double>(n_out)) - 959.0 * kLog2 + top_a +
              top_b;
  return true;
}

}  // namespace engine
}  // namespace zarvo
