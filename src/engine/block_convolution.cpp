// Log-space convolution and truncation.

#include "buffer.h"
#include "block_convolution.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "log_add.h"
#include "split_distribution.h"

namespace zarvo {
namespace engine {
namespace {

// Outputs formed between two looks at the cancel flag.
constexpr std::int64_t kOutputsBetweenCancelChecks = 256;

}  // namespace

double trim_window(LogWindow* window, double depth) {
  Buffer<double>& v = window->log_p;
  const std::int64_t n = static_cast<std::int64_t>(v.size());
  if (n == 0) return -INFINITY;
  const double top = *std::max_element(v.begin(), v.end());
  const double floor = top - depth;
  std::int64_t lo = 0;
  while (lo < n && !(v[lo] >= floor)) ++lo;
  std::int64_t hi = n - 1;
  while (hi > lo && !(v[hi] >= floor)) --hi;
  const double dropped =
      log_add(log_sum_exp(v.data(), 0, lo), log_sum_exp(v.data(), hi + 1, n));
  if (lo > 0 || hi < n - 1) {
    v.keep(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo + 1));
    window->first += lo;
  }
  return dropped;
}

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
    const std::int64_t k_lo = std::max<std::int64_t>(0, s - (na - 1));
    const std::int64_t k_hi = std::min<std::int64_t>(nb - 1, s);
    double top = -INFINITY;
    for (std::int64_t k = k_lo; k <= k_hi; ++k) {
      top = std::max(top, pa[s - k] + pb[k]);
    }
    formed += static_cast<double>(k_hi - k_lo + 1);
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

}  // namespace engine
}  // namespace zarvo
