// One group's summed count as a mixture of negative binomials of one
// probability.

#include "samples_mixture.h"

#include <algorithm>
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
                         double x_max, bool estimate_reach) {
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
  // (j + 1) w_(j + 1) = sum_i u_i(j) = sum_i d_i u_i(j - 1) + (sum_i r d_i)
  // w_j, every term positive. w_0 = prod_i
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
  Buffer<double> d2(k, 0.0);
  Buffer<double> rd(k, 0.0);
  double a_total = 0.0;  // sum_i r d_i
  double m_total = 0.0;  // sum_i r d_i^2
  for (std::size_t i = 0; i < k; ++i) {
    d2[i] = d[i] * d[i];
    rd[i] = r * d[i];
    a_total += rd[i];
    m_total += rd[i] * d[i];
  }
  double v = 0.0;
  below_ = 0;
  above_ = 0;
  weight_.keep(0, 0);
  scale_.keep(0, 0);
  base_.keep(0, 0);
  step_.keep(0, 0);
  const double keep = 1.0 / (1.0 + t0);  // 1 - c0
  double w = 1.0;
  int scale = 0;
  log_w0_ = log_w0;
  weight_.push_back(1.0);
  scale_.push_back(0);
  const double big = std::ldexp(1.0, 600);
  const double small = std::ldexp(1.0, -600);
  if (k == 0) return true;  // every sample has c0: one negative binomial
  // Enough weights are in where log t_j(x_max), taken every 16 weights,
  // is falling and kWeightsLogFloor below its largest.
  double log_top = -INFINITY;
  double log_last = -INFINITY;
  double inverse = 1.0;  // 1 / (j + 1)
  for (std::size_t j = 0;; ++j) {
    if (weight_.size() >= kMostTerms) return false;
    // The reciprocal does not wait on the state, so its division runs
    // beside the chain from one weight to the next (formed a step before
    // its use); so do the samples' sums, taken one step ahead (v is sum_i d_i u_i(j - 1), and the next
    // one comes from the u_i(j - 1) and w_j alone), which leaves a
    // multiply-add and a multiply from w_j to w_(j + 1).
    const double next = (v + a_total * w) * inverse;
    inverse = 1.0 / static_cast<double>(j + 2);  // for the next step
    if (!(next > 0.0 && std::isfinite(next))) return false;
    double ahead = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      ahead += d2[i] * u[i];
      u[i] = d[i] * u[i] + rd[i] * w;
    }
    v = ahead + m_total * w;
    w = next;
    double factor = 1.0;
    if (w > big) {
      factor = small;
      scale += 1;
    } else if (w < small) {
      factor = big;
      scale -= 1;
    }
    if (factor != 1.0) {
      w *= factor;
      v *= factor;
      for (std::size_t i = 0; i < k; ++i) u[i] *= factor;
    }
    weight_.push_back(w);
    scale_.push_back(scale);
    if (j % 16 == 15) {
      const double s = size_ + static_cast<double>(j + 1);
      const double log_term = log_weight(j + 1) + log_nbinom(x_max, s, s * t0);
      const bool falling = log_term < log_last;
      log_last = log_term;
      log_top = std::fmax(log_top, log_term);
      if (falling && log_term < log_top - kWeightsLogFloor) break;
    }
  }
  // The terms' ratios from the weights, in a pass of its own whose
  // divisions do not wait on one another.
  const std::size_t terms = weight_.size();
  base_.resize_for_overwrite(terms - 1);
  step_.resize_for_overwrite(terms - 1);
  const double* __restrict weight = weight_.data();
  double* __restrict base = base_.data();
  double* __restrict step = step_.data();
  for (std::size_t j = 0; j + 1 < terms; ++j) {
    base[j] = weight[j + 1] / weight[j] * keep;
  }
  // Where the scale changed between two weights, their ratio takes it in.
  for (std::size_t j = 0; j + 1 < terms; ++j) {
    const int jump = scale_[j + 1] - scale_[j];
    if (jump != 0) base[j] = std::ldexp(base[j], 600 * jump);
  }
  for (std::size_t j = 0; j + 1 < terms; ++j) {
    step[j] = base[j] / (size_ + static_cast<double>(j));
  }
  if (!estimate_reach) return true;
  // The batched sums' reach about the largest term, from the terms
  // log_density takes at a few counts (any it misses is caught by the
  // bounds and summed alone).
  for (double share : {0.25, 1.0}) {
    double v = 0.0;
    std::size_t down = 0;
    std::size_t up = 0;
    if (evaluate(share * x_max, &v, &down, &up)) {
      below_ = std::max(below_, down + down / 4 + 8);
      above_ = std::max(above_, up + up / 4 + 8);
    }
  }
  return true;
}

std::size_t GroupMixture::largest_term(double x) const {
  // The first j whose ratio to the next is below 1 (the ratios fall with
  // j); terms - 1 where every ratio is above it.
  // The search's steps as selects, not branches, which the processor
  // would mispredict half the time.
  std::size_t lo = 0;
  std::size_t length = weight_.size() - 1;  // ratios exist for j < terms - 1
  const double* base = base_.data();
  const double* step = step_.data();
  while (length > 0) {
    const std::size_t half = length / 2;
    const std::size_t mid = lo + half;
    const bool rising = base[mid] + x * step[mid] >= 1.0;
    lo = rising ? mid + 1 : lo;
    length = rising ? length - half - 1 : half;
  }
  return lo;
}

bool GroupMixture::evaluate(double x, double* out, std::size_t* below,
                            std::size_t* above) const {
  const std::size_t terms = weight_.size();
  const std::size_t top = largest_term(x);
  if (top == terms - 1 && terms > 1) return false;  // still rising at the end
  double sum = 1.0;
  std::size_t up = 0;
  std::size_t down = 0;
  if (terms > 1) {
    // Upward from the largest term: the rest past t is below t rho / (1 -
    // rho), rho the last ratio, as every later ratio is smaller.
    double t = 1.0;
    for (std::size_t j = top;; ++j) {
      if (j + 1 >= terms) return false;
      const double rho = base_[j] + x * step_[j];
      t *= rho;
      sum += t;
      ++up;
      if (t * rho <= kTermsFloor * sum * (1.0 - rho)) break;
    }
    // Downward: t_(j) = t_(j + 1) / rho_j, with rho_j >= 1 below the top;
    // the rest below t is at most t / (rho - 1).
    double product = 1.0;
    for (std::size_t i = top; i > 0; --i) {
      const double rho = base_[i - 1] + x * step_[i - 1];
      product *= rho;
      const double term = 1.0 / product;
      sum += term;
      ++down;
      if (term <= kTermsFloor * sum * (rho - 1.0)) break;
    }
  }
  if (below != nullptr) *below = down;
  if (above != nullptr) *above = up;
  const double s = size_ + static_cast<double>(top);
  *out = log_weight(top) + log_nbinom(x, s, s * t0_) + std::log(sum);
  return std::isfinite(*out);
}

bool GroupMixture::log_density(double x, double* out) const {
  return evaluate(x, out, nullptr, nullptr);
}

namespace {

// Eight points' sums of terms from j = lo to lo + length - 1, t_lo = 1 and
// t_(j + 1) = t_j (base[j] + x step[j]): the same operations in each lane,
// two four-lane vectors whose chains overlap.
#if defined(__GNUC__) || defined(__clang__)
typedef double Four __attribute__((vector_size(4 * sizeof(double))));
#define ZARVO_TERMS_INLINE inline __attribute__((always_inline))
#define ZARVO_FOUR(v) Four{v, v, v, v}
#else
struct Four {
  double v[4];
  double operator[](int i) const { return v[i]; }
  double& operator[](int i) { return v[i]; }
};
inline Four operator+(Four a, Four b) {
  return Four{{a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]}};
}
inline Four operator*(Four a, Four b) {
  return Four{{a[0] * b[0], a[1] * b[1], a[2] * b[2], a[3] * b[3]}};
}
#define ZARVO_TERMS_INLINE inline
#define ZARVO_FOUR(v) Four{{v, v, v, v}}
#endif

ZARVO_TERMS_INLINE void eight_sums(const double* base, const double* step,
                                   std::size_t lo, std::size_t length,
                                   const double* x, double* sum,
                                   double* last) {
  Four x0, x1;
  for (int i = 0; i < 4; ++i) {
    x0[i] = x[i];
    x1[i] = x[4 + i];
  }
  Four t0 = ZARVO_FOUR(1.0);
  Four t1 = t0;
  Four s0 = t0;
  Four s1 = t0;
  for (std::size_t m = 0; m + 1 < length; ++m) {
    const double b = base[lo + m];
    const double d = step[lo + m];
    const Four bv = ZARVO_FOUR(b);
    const Four dv = ZARVO_FOUR(d);
    t0 = t0 * (bv + x0 * dv);
    t1 = t1 * (bv + x1 * dv);
    s0 = s0 + t0;
    s1 = s1 + t1;
  }
  for (int i = 0; i < 4; ++i) {
    sum[i] = s0[i];
    sum[4 + i] = s1[i];
    last[i] = t0[i];
    last[4 + i] = t1[i];
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2,fma"))) void eight_sums_wide(
    const double* base, const double* step, std::size_t lo,
    std::size_t length, const double* x, double* sum, double* last) {
  eight_sums(base, step, lo, length, x, sum, last);
}
void eight_sums_plain(const double* base, const double* step, std::size_t lo,
                      std::size_t length, const double* x, double* sum,
                      double* last) {
  eight_sums(base, step, lo, length, x, sum, last);
}
bool wide_sums() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#endif

void sums_of_eight(const double* base, const double* step, std::size_t lo,
                   std::size_t length, const double* x, double* sum,
                   double* last) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (wide_sums()) {
    eight_sums_wide(base, step, lo, length, x, sum, last);
  } else {
    eight_sums_plain(base, step, lo, length, x, sum, last);
  }
#else
  eight_sums(base, step, lo, length, x, sum, last);
#endif
}

}  // namespace

bool GroupMixture::log_densities(const double* x, int count,
                                 double* out) const {
  const std::size_t terms = weight_.size();
  for (int from = 0; from < count; from += 8) {
    const int lanes = std::min(8, count - from);
    if (terms < 2 || lanes == 1) {
      for (int i = 0; i < lanes; ++i) {
        if (!log_density(x[from + i], &out[from + i])) return false;
      }
      continue;
    }
    // The largest term's j rises with x (every ratio does), so the range
    // is set by the smallest and largest x alone.
    double xs[8];
    double x_low = INFINITY;
    double x_high = -INFINITY;
    for (int i = 0; i < 8; ++i) {
      xs[i] = x[from + std::min(i, lanes - 1)];
      x_low = std::fmin(x_low, xs[i]);
      x_high = std::fmax(x_high, xs[i]);
    }
    const std::size_t top_low = largest_term(x_low);
    const std::size_t lo = top_low > below_ ? top_low - below_ : 0;
    std::size_t hi = largest_term(x_high) + above_;
    // The last ratio's index must exist: hi <= terms - 2; a range that
    // closes up (too few weights) leaves each point to log_density.
    if (hi > terms - 2) hi = terms - 2;
    if (lo > hi) {
      for (int i = 0; i < lanes; ++i) {
        if (!log_density(xs[i], &out[from + i])) return false;
      }
      continue;
    }
    double sum[8];
    double last[8];
    sums_of_eight(base_.data(), step_.data(), lo, hi - lo + 1, xs, sum, last);
    const double s = size_ + static_cast<double>(lo);
    const double log_w_lo = log_weight(lo);
    for (int i = 0; i < lanes; ++i) {
      const double xi = xs[i];
      bool bounded = sum[i] >= 1.0 && std::isfinite(sum[i]);
      if (bounded && lo > 0) {
        const double rho = base_[lo - 1] + xi * step_[lo - 1];
        bounded = rho > 1.0 && 1.0 <= kTermsFloor * sum[i] * (rho - 1.0);
      }
      if (bounded) {
        const double rho = base_[hi] + xi * step_[hi];
        bounded = rho < 1.0 &&
                  last[i] * rho <= kTermsFloor * sum[i] * (1.0 - rho);
      }
      if (bounded) {
        out[from + i] = log_w_lo + log_nbinom(xi, s, s * t0_) +
                        std::log(sum[i]);
        bounded = std::isfinite(out[from + i]);
      }
      if (!bounded && !log_density(xi, &out[from + i])) return false;
    }
  }
  return true;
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
  return all.build(both, dispersion, n, false) &&
         all.log_density(n, &log_total_);
}

bool MixtureSplit::log_splits(const double* k, int count, double* out) const {
  double y[64];
  double lb[64];
  for (int from = 0; from < count; from += 64) {
    const int m = std::min(64, count - from);
    for (int i = 0; i < m; ++i) y[i] = static_cast<double>(total_) - k[from + i];
    if (!a_.log_densities(k + from, m, out + from)) return false;
    if (!b_.log_densities(y, m, lb)) return false;
    for (int i = 0; i < m; ++i) out[from + i] += lb[i];
  }
  return true;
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
