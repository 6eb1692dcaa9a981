// The profile deviance of the blocked statistic and its region.

#include "profile_deviance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "first_true.h"
#include "split_deviance.h"
#include "tolerances.h"

namespace zarvo {
namespace engine {
namespace {

bool is_poisson(const GroupMoments& g) {
  return !(g.theta > 0.0 && std::isfinite(g.size));
}

// The size-dependent part of a group's half-deviance slope at y:
//   d/dy [half deviance] = log(y / mu) + log((mu + s) / (y + s)),
// the second term log1p((mu - y) / (y + s)), 0 in the Poisson limit.
double size_term(const GroupMoments& g, double y) {
  if (is_poisson(g)) return 0.0;
  return std::log1p((g.mu - y) / (y + g.size));
}

// 1 / (y + s), the size term's (negated) slope.
double size_slope(const GroupMoments& g, double y) {
  return is_poisson(g) ? 0.0 : 1.0 / (y + g.size);
}

// The multiplier's steps move every block's log odds by at most this (each
// block's x moves by at most its weight times the step): far in a tail, where
// the sum of splits is nearly exponential in mu, a full Newton step from the
// wrong side would overshoot by as much as the log of the distance.
constexpr double kLargestLogOddsStep = 2.0;
// The sum of the splits is taken as s once within this of it, relative: the
// first-order correction below then leaves D* off by the square of the
// residual over the sum's slope, far below D*'s own rounding.
constexpr double kSumTolerance = 1e-13;
constexpr int kMostSteps = 200;
// A block's Newton iteration stops after a step this small (relative to
// its log odds, or absolute below 1).
constexpr double kSettledStep = 1e-10;
// Newton steps toward the far edge of the region before its bisection.
constexpr int kEdgeNewtonSteps = 8;

}  // namespace

ProfileDeviance::ProfileDeviance(const DevianceBlock* blocks,
                                 std::size_t count)
    : blocks_(blocks),
      count_(count),
      x_(count),
      t_(count, NAN),
      slope_(count, 1.0),
      k_(count),
      rest_(count) {
  for (std::size_t j = 0; j < count; ++j) {
    top_ += blocks[j].weight * blocks[j].total;
    // Each block's own minimum is near its means' share of the total.
    x_[j] = std::log(blocks[j].a.mu / blocks[j].b.mu);
  }
}

void ProfileDeviance::solve(double mu, double* s, double* slope,
                            double* half) {
  double sum = 0.0;
  double ds = 0.0;
  double h = 0.0;
  for (std::size_t j = 0; j < count_; ++j) {
    const DevianceBlock& block = blocks_[j];
    const double n = static_cast<double>(block.total);
    const double w = static_cast<double>(block.weight);
    const double t = mu * w;
    // With x = log(k / (n - k)) the condition D_j'(k) = 2 t reads
    //   g(x) = x - log(mu_a / mu_b) + size_a(k) - size_b(n - k) - t = 0,
    // g increasing with slope in (0, 1], and the size terms bounded over
    // [0, n]: a fixed bracket, and Newton's steps inside it.
    const double base = t + std::log(block.a.mu / block.b.mu);
    double lo = base - size_term(block.a, 0.0) + size_term(block.b, n);
    double hi = base - size_term(block.a, n) + size_term(block.b, 0.0);
    // From the last solve's root, moved by its first-order change in t.
    double x = x_[j];
    if (std::isfinite(t_[j])) x += (t - t_[j]) / slope_[j];
    x = std::min(std::max(x, lo), hi);
    double k = 0.0;
    double rest = 0.0;
    double g_slope = 1.0;
    for (int step = 0; step < kMostSteps; ++step) {
      // k and n - k each from its own logistic, so that neither is a
      // difference near the ends.
      k = n / (1.0 + std::exp(-x));
      rest = n / (1.0 + std::exp(x));
      const double g = x - base + size_term(block.a, k) -
                       size_term(block.b, rest);
      const double spread = k * (rest / n);  // dk / dx
      g_slope = 1.0 - spread * (size_slope(block.a, k) +
                                size_slope(block.b, rest));
      if (g == 0.0 || lo == hi) break;
      if (g > 0.0) {
        hi = x;
      } else {
        lo = x;
      }
      double next = x - g / g_slope;
      if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
      // Newton's error after a step of 1e-10 is of the order of its square.
      const bool settled =
          std::fabs(next - x) <= kSettledStep * std::max(1.0, std::fabs(x));
      x = next;
      if (settled) {
        k = n / (1.0 + std::exp(-x));
        rest = n / (1.0 + std::exp(x));
        g_slope = 1.0 - k * (rest / n) * (size_slope(block.a, k) +
                                           size_slope(block.b, rest));
        break;
      }
    }
    x_[j] = x;
    t_[j] = t;
    slope_[j] = std::max(g_slope, 1e-300);
    k_[j] = k;
    rest_[j] = rest;
    sum += w * k;
    // dk / dmu = w (dk / dx) / g'(x).
    ds += w * w * (k * (rest / n)) / std::max(g_slope, 1e-300);
    h += group_half_deviance(block.a, k) + group_half_deviance(block.b, rest);
    evaluations_ += 1.0;
  }
  *s = sum;
  *slope = ds;
  *half = h;
}

double ProfileDeviance::centre() {
  double s = 0.0;
  double slope = 0.0;
  double half = 0.0;
  solve(0.0, &s, &slope, &half);
  last_mu_ = 0.0;
  last_sum_ = s;
  last_slope_ = slope;
  return s;
}

double ProfileDeviance::at_real(double s, double* d_slope) {
  if (d_slope != nullptr) *d_slope = 0.0;
  if (!(s > 0.0 && s < static_cast<double>(top_))) {
    // Every block at an end of its splits: the sum's only set of splits.
    const bool upper = s > 0.0;
    double h = 0.0;
    for (std::size_t j = 0; j < count_; ++j) {
      const double n = static_cast<double>(blocks_[j].total);
      h += group_half_deviance(blocks_[j].a, upper ? n : 0.0) +
           group_half_deviance(blocks_[j].b, upper ? 0.0 : n);
      evaluations_ += 1.0;
    }
    return 2.0 * h;
  }
  double largest_weight = 1.0;
  for (std::size_t j = 0; j < count_; ++j) {
    largest_weight =
        std::max(largest_weight, static_cast<double>(blocks_[j].weight));
  }
  const double largest_step = kLargestLogOddsStep / largest_weight;
  double lo = -INFINITY;
  double hi = INFINITY;
  // From the last solve, a first-order step toward s: the searches move
  // between nearby values, where this is within a step or two of the root.
  double mu = last_mu_;
  if (last_slope_ > 0.0) {
    const double change = (s - last_sum_) / last_slope_;
    if (std::fabs(change) <= largest_step) mu += change;
  }
  double sum = 0.0;
  double slope = 0.0;
  double half = 0.0;
  for (int step = 0; step < kMostSteps; ++step) {
    solve(mu, &sum, &slope, &half);
    const double residual = s - sum;
    if (std::fabs(residual) <= kSumTolerance * s) break;
    if (residual > 0.0) {
      lo = mu;
    } else {
      hi = mu;
    }
    double change = residual / slope;
    if (!std::isfinite(change) || std::fabs(change) > largest_step) {
      change = residual > 0.0 ? largest_step : -largest_step;
    }
    double next = mu + change;
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    if (next == mu) break;
    mu = next;
  }
  last_mu_ = mu;
  last_sum_ = sum;
  last_slope_ = slope;
  if (d_slope != nullptr) *d_slope = 2.0 * mu;
  // D* has slope 2 mu at the sum reached: the first-order step to s.
  return 2.0 * (half + mu * (s - sum));
}

DevianceRegion profile_deviance_region(const DevianceBlock* blocks,
                                       std::size_t count,
                                       std::int64_t observed, bool with_ties) {
  ProfileDeviance profile(blocks, count);
  const std::int64_t top = profile.top();
  // The searches come back to the same values and their neighbours: the
  // last deviances are kept by value.
  constexpr int kCached = 16;
  std::int64_t cached_s[kCached];
  double cached_d[kCached] = {};
  for (std::int64_t& s : cached_s) s = -1;
  auto deviance = [&](std::int64_t s) {
    const int slot = static_cast<int>(s & (kCached - 1));
    if (cached_s[slot] != s) {
      cached_s[slot] = s;
      cached_d[slot] = profile.at(s);
    }
    return cached_d[slot];
  };

  // The whole value at which D* is least: next to its real minimum.
  const double centre = profile.centre();
  const std::int64_t below = std::min<std::int64_t>(
      std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(centre)), 0),
      top);
  std::int64_t s_min = below;
  if (below < top && deviance(below + 1) < deviance(below)) s_min = below + 1;

  const double d_obs = deviance(observed);
  const double tie = kDevianceTieTolerance * std::fabs(d_obs);
  const double d_low = d_obs - tie;
  const double d_high = d_obs + tie;

  // As for one block's splits: [0, L] below the minimum, [R, top] above it,
  // the observed value bounding its own side. On the other side the real s
  // at which D* comes back to the observed value is a few Newton steps
  // from the observed value's mirror image (D* is convex and its slope
  // comes with it), and the whole edge a step or two from there.
  const bool obs_left = observed <= s_min;
  double guess = std::min(std::max(2.0 * static_cast<double>(s_min) -
                                       static_cast<double>(observed),
                                   0.0),
                          static_cast<double>(top));
  {
    const double from = static_cast<double>(obs_left ? s_min : 0);
    const double to = static_cast<double>(obs_left ? top : s_min);
    for (int step = 0; step < kEdgeNewtonSteps; ++step) {
      double slope = 0.0;
      const double d = profile.at_real(guess, &slope);
      if (!(slope != 0.0) || !std::isfinite(d)) break;
      const double next =
          std::min(std::max(guess - (d - d_obs) / slope, from), to);
      const bool settled = std::fabs(next - guess) < 0.25;
      guess = next;
      if (settled) break;
    }
  }
  const std::int64_t mirror = std::min(
      std::max<std::int64_t>(static_cast<std::int64_t>(std::llround(guess)),
                             0),
      top);
  std::int64_t last_left =
      first_true(0, s_min, obs_left ? observed : mirror,
                 [&](std::int64_t s) { return deviance(s) < d_low; }) -
      1;
  std::int64_t first_right =
      first_true(s_min, top, obs_left ? mirror : observed,
                 [&](std::int64_t s) { return deviance(s) >= d_low; });
  if (obs_left) last_left = std::max(last_left, observed);
  if (!obs_left) first_right = std::min(first_right, observed);
  DevianceRegion region;
  region.last_left = last_left;
  region.first_right = first_right;
  region.everything = last_left + 1 >= first_right;
  if (with_ties) {
    region.tie_left_from =
        first_true(0, last_left, last_left,
                   [&](std::int64_t s) { return deviance(s) <= d_high; });
    region.tie_right_to =
        first_true(first_right, top, first_right,
                   [&](std::int64_t s) { return deviance(s) > d_high; }) -
        1;
    region.tie_right_from =
        region.everything ? std::max(first_right, last_left + 1) : first_right;
  }
  region.evaluations = profile.evaluations();
  return region;
}

}  // namespace engine
}  // namespace zarvo
