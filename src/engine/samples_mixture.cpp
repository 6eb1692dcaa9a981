// One group's summed count as a mixture of negative binomials of one
// probability.

#include "samples_mixture.h"

#include <cmath>
#include <cstdint>

#include "log_density.h"

namespace zarvo {
namespace engine {
namespace {

// What a sum leaves out on either side of its largest term, at most.
constexpr double kTermsFloor = 1e-17;
// The weights go on until, at the largest count, the terms are this far
// (in log) below their largest and falling.
constexpr double kWeightsLogFloor = 90.0;

}  // namespace

bool GroupMixture::build(const Buffer<double>& means, double dispersion,
                         double x_max) {
  const std::size_t n = means.size();
  if (n == 0 || !(dispersion > 0.0 && dispersion <= 1.0) ||
      !(x_max >= 0.0 && x_max < 1e15)) {
    return false;
  }
  const double r = 1.0 / dispersion;
  double t0 = INFINITY;
  for (double m : means) {
    if (!(m > 0.0 && std::isfinite(m))) return false;
    t0 = std::fmin(t0, dispersion * m);
  }
  t0_ = t0;
  size_ = static_cast<double>(n) * r;
  // The weights' recurrence (that of split_distribution.cpp's sample sums,
  // with c = d_i and a = r d_i): u_i(j) = d_i u_i(j - 1) + r d_i w_j and
  // (j + 1) w_(j + 1) = sum_i u_i(j), every term positive. w_0 = prod_i
  // (t0 / t_i)^r. The state is kept in scaled doubles, brought back by
  // powers of two.
  Buffer<double> d;
  double log_w0 = 0.0;
  for (double m : means) {
    const double t = dispersion * m;
    if (t > t0) {
      d.push_back((t - t0) / t);
      log_w0 += r * std::log(t0 / t);
    }
  }
  const std::size_t k = d.size();
  Buffer<double> u(k, 0.0);
  log_w_.keep(0, 0);
  base_.keep(0, 0);
  step_.keep(0, 0);
  const double keep = 1.0 / (1.0 + t0);  // 1 - c0
  double w = 1.0;
  double log_scale = log_w0;
  log_w_.push_back(log_w0);
  // The terms at x_max, to know when enough weights are in: log t_j(x_max)
  // relative to t_0(x_max).
  double log_term = 0.0;
  double log_top = 0.0;
  const double big = std::ldexp(1.0, 600);
  const double small = std::ldexp(1.0, -600);
  const double log_two_600 = 600.0 * std::log(2.0);
  if (k == 0) return true;  // every sample has c0: one negative binomial
  for (std::size_t j = 0;; ++j) {
    if (log_w_.size() >= kMostTerms) return false;
    double sum = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      u[i] = d[i] * (u[i] + r * w);
      sum += u[i];
    }
    const double next = sum / static_cast<double>(j + 1);
    if (!(next > 0.0 && std::isfinite(next))) return false;
    const double ratio = next / w;
    w = next;
    double factor = 1.0;
    if (w > big) {
      factor = small;
      log_scale += log_two_600;
    } else if (w < small) {
      factor = big;
      log_scale -= log_two_600;
    }
    if (factor != 1.0) {
      w *= factor;
      for (std::size_t i = 0; i < k; ++i) u[i] *= factor;
    }
    log_w_.push_back(std::log(w) + log_scale);
    const double base = ratio * keep;
    const double step = base / (size_ + static_cast<double>(j));
    base_.push_back(base);
    step_.push_back(step);
    const double at_max = base + x_max * step;
    log_term += std::log(at_max);
    log_top = std::fmax(log_top, log_term);
    if (at_max < 1.0 && log_term < log_top - kWeightsLogFloor) return true;
  }
}

bool GroupMixture::log_density(double x, double* out) const {
  const std::size_t terms = log_w_.size();
  // The largest term: the first j whose ratio to the next is below 1 (the
  // ratios fall with j).
  std::size_t lo = 0;
  std::size_t hi = terms - 1;  // ratios exist for j < terms - 1
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (base_[mid] + x * step_[mid] < 1.0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  const std::size_t top = lo;
  if (top == terms - 1 && terms > 1) return false;  // still rising at the end
  double sum = 1.0;
  // Upward from the largest term: the rest past t is below t rho / (1 -
  // rho), rho the last ratio, as every later ratio is smaller.
  if (terms > 1) {
    double t = 1.0;
    std::size_t j = top;
    for (;;) {
      if (j + 1 >= terms) return false;
      const double rho = base_[j] + x * step_[j];
      t *= rho;
      sum += t;
      if (t * rho <= kTermsFloor * sum * (1.0 - rho)) break;
      ++j;
    }
    // Downward: t_(j) = t_(j + 1) / rho_j, with rho_j >= 1 below the top;
    // the rest below t is at most t / (rho - 1).
    double product = 1.0;
    for (std::size_t i = top; i > 0; --i) {
      const double rho = base_[i - 1] + x * step_[i - 1];
      product *= rho;
      const double term = 1.0 / product;
      sum += term;
      if (term <= kTermsFloor * sum * (rho - 1.0)) break;
    }
  }
  const double s = size_ + static_cast<double>(top);
  const double log_nb = log_nbinom(x, s, s * t0_);
  *out = log_w_[top] + log_nb + std::log(sum);
  return std::isfinite(*out);
}

bool MixtureSplit::build(const Buffer<double>& means_a,
                         const Buffer<double>& means_b, double dispersion,
                         std::int64_t total) {
  total_ = total;
  const double n = static_cast<double>(total);
  if (!a_.build(means_a, dispersion, n) || !b_.build(means_b, dispersion, n)) {
    return false;
  }
  Buffer<double> both;
  for (double m : means_a) both.push_back(m);
  for (double m : means_b) both.push_back(m);
  GroupMixture all;
  return all.build(both, dispersion, n) && all.log_density(n, &log_total_);
}

bool MixtureSplit::log_split(double k, double* out) const {
  double la = 0.0;
  double lb = 0.0;
  if (!a_.log_density(k, &la)) return false;
  if (!b_.log_density(static_cast<double>(total_) - k, &lb)) return false;
  *out = la + lb;
  return true;
}

}  // namespace engine
}  // namespace zarvo
