// The blocked (stratified) exact test and the samples model.

#include "buffer.h"
#include "stratified_test.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "block_convolution.h"
#include "distribution_pvalue.h"
#include "group_moments.h"
#include "log_add.h"
#include "profile_deviance.h"
#include "samples_pvalue.h"
#include "spectral_convolution.h"
#include "spectral_pvalue.h"
#include "split_distribution.h"
#include "weighted_blocks.h"

namespace zarvo {
namespace engine {
namespace {

// One block's sums, in long double and in column order, as the two-group
// moments (count_moments.h) form them, so that a single block reproduces
// them bit for bit.
struct BlockSums {
  long double k[2] = {0.0L, 0.0L};
  long double scaled[2] = {0.0L, 0.0L};
  long double s[2] = {0.0L, 0.0L};
  long double s2[2] = {0.0L, 0.0L};
  int samples = 0;
  double first_s[2] = {NAN, NAN};
  bool equal_s[2] = {true, true};  // one size factor per group
};

struct BlockMoments {
  double k_a, k_b, mu_a, var_a, mu_b, var_b, q;
  bool equal_sizes;
  int index;  // the block's number in the design
};

TestResult missing(Status status) { return TestResult{NAN, status, 0.0}; }

// The means q s_j of block m's samples in each group, as the samples model
// takes them.
void block_sample_means(const BlockDesign& design, const BlockMoments& m,
                        Buffer<double>* means_a, Buffer<double>* means_b) {
  for (int j = 0; j < design.n_samples; ++j) {
    if (design.block[j] != m.index) continue;
    (design.group[j] == 0 ? means_a : means_b)
        ->push_back(m.q * design.size_factor[j]);
  }
}

// The dropped mass may be at most this share of the observed value's
// probability: then every probability of the summed distribution is off by
// less than 1e-20 of the observed one, far inside the tie band, and p (at
// least the observed probability) by less than 1e-20 relative.
constexpr double kLogDroppedShare = -46.0;  // log(1e-20)
// Truncation depths tried, widest last; after them nothing is dropped.
constexpr int kTruncationPasses = 4;
// The deepest truncation the linear convolution serves: kept values within
// e^-600 of their window's largest are normal doubles once scaled.
constexpr double kLinearDepth = 600.0;

// One transform's cost, per value and level, in direct convolution terms,
// and the per-value cost of reading the transforms' values and bounds.
constexpr double kTransformCost = 1.5;
constexpr double kReadCost = 30.0;

// Whether the transforms are cheaper than the direct convolution of the
// truncated windows (a running sum times each next window).
bool transforms_cheaper(const WindowSet& set) {
  const std::size_t n = set.count();
  double direct = 0.0;
  double running = static_cast<double>(set.span(0));
  std::size_t support = set.span(0);
  for (std::size_t i = 1; i < n; ++i) {
    direct += running * static_cast<double>(set.span(i));
    running += static_cast<double>(set.span(i)) - 1.0;
    support += set.span(i) - 1;
  }
  const double size = static_cast<double>(transform_size_for(support));
  const double transforms = static_cast<double>((n + 1) / 2 + 1);
  return direct > size * (kTransformCost * transforms * std::log2(size) +
                          kReadCost);
}

}  // namespace

TestResult from_log_p(double log_p, double terms, const TestOptions& options) {
  if (std::isnan(log_p)) return TestResult{NAN, Status::outside_model, terms};
  return TestResult{options.log_p ? log_p : std::exp(log_p), Status::ok,
                    terms};
}

TestResult stratified_test(const double* counts, std::ptrdiff_t stride,
                           const BlockDesign& design, double dispersion,
                           SumModel model, const TestOptions& options,
                           BlockStatistic statistic,
                           ScaledSamples* scaled,
                           const SharedTables* tables) {
  if (std::isnan(dispersion)) return missing(Status::missing);
  Buffer<BlockSums> sums(static_cast<std::size_t>(design.n_blocks));
  for (int j = 0; j < design.n_samples; ++j) {
    const double x = counts[j * stride];
    if (std::isnan(x)) return missing(Status::missing);
    BlockSums& b = sums[static_cast<std::size_t>(design.block[j])];
    const int g = design.group[j];
    const double s = design.size_factor[j];
    b.k[g] += x;
    b.scaled[g] += x / s;
    b.s[g] += s;
    b.s2[g] += s * s;
    b.samples += 1;
    if (std::isnan(b.first_s[g])) b.first_s[g] = s;
    if (s != b.first_s[g]) b.equal_s[g] = false;
  }

  // Blocks with a total of 0 hold no information (their split is 0 of 0).
  Buffer<BlockMoments> active;
  bool all_equal_sizes = true;
  for (int j = 0; j < design.n_blocks; ++j) {
    const BlockSums& b = sums[static_cast<std::size_t>(j)];
    const double k_a = static_cast<double>(b.k[0]);
    const double k_b = static_cast<double>(b.k[1]);
    if (k_a + k_b == 0.0) continue;
    const double q = (static_cast<double>(b.scaled[0]) +
                      static_cast<double>(b.scaled[1])) /
                     static_cast<double>(b.samples);
    BlockMoments m;
    m.k_a = k_a;
    m.k_b = k_b;
    m.q = q;
    m.mu_a = q * static_cast<double>(b.s[0]);
    m.mu_b = q * static_cast<double>(b.s[1]);
    m.var_a = m.mu_a + dispersion * (q * q) * static_cast<double>(b.s2[0]);
    m.var_b = m.mu_b + dispersion * (q * q) * static_cast<double>(b.s2[1]);
    m.equal_sizes = b.equal_s[0] && b.equal_s[1];
    m.index = j;
    all_equal_sizes = all_equal_sizes && m.equal_sizes;
    active.push_back(m);
  }
  if (active.size() == 0) {
    return TestResult{options.log_p ? 0.0 : 1.0, Status::ok, 0.0};
  }
  // Where every group's samples share one size factor their sum is one
  // negative binomial: the samples model is the moments model exactly.
  const bool samples = model == SumModel::samples && !all_equal_sizes;
  if (active.size() == 1 && !samples) {
    const BlockMoments& m = active[0];
    return test_feature(m.k_a, m.k_b, m.mu_a, m.var_a, m.mu_b, m.var_b,
                        options);
  }
  if (active.size() == 1 && !(scaled != nullptr && scaled->skip)) {
    // One block under the samples model: scaled doubles where they keep
    // every digit, which is nearly everywhere and an order of magnitude
    // cheaper than the log-space distribution below.
    const BlockMoments& m = active[0];
    Buffer<double> means_a;
    Buffer<double> means_b;
    block_sample_means(design, m, &means_a, &means_b);
    double log_p = NAN;
    const std::int64_t k_sum = static_cast<std::int64_t>(m.k_a + m.k_b);
    if (scaled != nullptr) {
      scaled->deferred = true;
      scaled->k_a = static_cast<std::int64_t>(m.k_a);
      scaled->k_sum = k_sum;
      scaled->means_a.swap(means_a);
      scaled->means_b.swap(means_b);
      return TestResult{NAN, Status::ok, 0.0};
    }
    if (samples_log_pvalue(static_cast<std::int64_t>(m.k_a), k_sum, means_a,
                           means_b, dispersion, options.region,
                           options.mid_p, &log_p)) {
      return from_log_p(log_p, static_cast<double>(k_sum + 1), options);
    }
  }
  // Each block's weight in the statistic (weighted_blocks.h), from what the
  // test conditions on.
  Buffer<std::int64_t> weight(active.size());
  {
    Buffer<BlockScale> scale(active.size());
    for (std::size_t i = 0; i < active.size(); ++i) {
      const BlockSums& b = sums[static_cast<std::size_t>(active[i].index)];
      scale[i] = BlockScale{active[i].k_a + active[i].k_b,
                            static_cast<double>(b.s[0]),
                            static_cast<double>(b.s[1]),
                            static_cast<double>(b.s2[0]),
                            static_cast<double>(b.s2[1])};
    }
    block_weights(scale.data(), active.size(), dispersion, statistic,
                  weight.data());
    Buffer<std::size_t> order(active.size());
    lightest_first(weight.data(), active.size(), order.data());
    const Buffer<BlockMoments> as_given = active;
    const Buffer<std::int64_t> weight_given = weight;
    for (std::size_t i = 0; i < active.size(); ++i) {
      active[i] = as_given[order[i]];
      weight[i] = weight_given[order[i]];
    }
  }

  // The deviance region orders the values of the statistic by the profile
  // deviance of the blocks' splits (profile_deviance.h), each block's groups
  // taken with the moments model's means and variances under either model,
  // as one block's samples model orders its splits.
  const bool by_deviance = options.region == Region::deviance;
  DevianceRegion deviance;
  if (by_deviance) {
    Buffer<DevianceBlock> blocks(active.size());
    std::int64_t observed_value = 0;
    for (std::size_t i = 0; i < active.size(); ++i) {
      const BlockMoments& m = active[i];
      DevianceBlock& block = blocks[i];
      if (!group_from_moments(m.mu_a, m.var_a, &block.a) ||
          !group_from_moments(m.mu_b, m.var_b, &block.b)) {
        return missing(Status::outside_model);
      }
      block.total = static_cast<std::int64_t>(m.k_a + m.k_b);
      block.weight = weight[i];
      observed_value += weight[i] * static_cast<std::int64_t>(m.k_a);
    }
    deviance = profile_deviance_region(blocks.data(), blocks.size(),
                                       observed_value, options.mid_p);
    // Every value in the region: p is 1 whatever the probabilities (with
    // mid-p the ties still need them).
    if (deviance.everything && !options.mid_p) {
      return TestResult{options.log_p ? 0.0 : 1.0, Status::ok,
                        deviance.evaluations};
    }
  }
  auto log_pvalue = [&](const double* log_p, std::int64_t size,
                        std::int64_t first, std::int64_t at) {
    return by_deviance
               ? log_pvalue_in_region(log_p, size, first, deviance,
                                      options.mid_p)
               : log_pvalue_of_distribution(log_p, size, at, options.region,
                                            options.mid_p);
  };

  // Each block's whole split distribution, normalised, one after another
  // in `all`: block i's from offset[i] to offset[i + 1].
  Buffer<double> all;
  Buffer<std::int64_t> offset;
  offset.push_back(0);
  double terms = 0.0;
  std::int64_t observed = 0;
  std::int64_t support = 0;
  Buffer<double> one;
  for (std::size_t i = 0; i < active.size(); ++i) {
    const BlockMoments& m = active[i];
    const std::int64_t k_sum = static_cast<std::int64_t>(m.k_a + m.k_b);
    observed += weight[i] * static_cast<std::int64_t>(m.k_a);
    support += weight[i] * k_sum;
    bool ok = false;
    if (samples && !m.equal_sizes) {
      Buffer<double> means_a;
      Buffer<double> means_b;
      block_sample_means(design, m, &means_a, &means_b);
      ok = samples_split_log_distribution(k_sum, means_a, means_b, dispersion,
                                          &one);
    } else {
      GroupMoments a;
      GroupMoments b;
      ok = group_from_moments(m.mu_a, m.var_a, &a) &&
           group_from_moments(m.mu_b, m.var_b, &b) &&
           moments_split_log_distribution(k_sum, a, b, &one);
    }
    if (!ok) return missing(Status::outside_model);
    for (double v : one) all.push_back(v);
    offset.push_back(static_cast<std::int64_t>(all.size()));
    terms += static_cast<double>(k_sum + 1);
  }
  const std::size_t n_active = active.size();
  auto block_window = [&](std::size_t i) {
    LogWindow w;
    const std::size_t first = static_cast<std::size_t>(offset[i]);
    const std::size_t size = static_cast<std::size_t>(offset[i + 1]) - first;
    // On the block's lattice weight * k (weight 1: the values as they are).
    w.log_p.resize_for_overwrite(
        (size - 1) * static_cast<std::size_t>(weight[i]) + 1);
    spread_on_lattice(all.data() + first, size, weight[i], w.log_p.data());
    return w;
  };
  if (n_active == 1) {
    const double log_p = log_pvalue(
        all.data(), static_cast<std::int64_t>(all.size()), 0, observed);
    return from_log_p(log_p, terms + deviance.evaluations, options);
  }

  // Truncated at depth L, a distribution drops values below e^-L of its
  // largest: the first depth covers an observed probability down to about
  // e^-30 of the largest; a smaller one sets the next depth from its own
  // estimate (an underestimate, since truncation only removes mass).
  const double log_support = std::log(static_cast<double>(support) + 1.0);
  double depth = 30.0 - kLogDroppedShare + log_support;

  // Wide windows: their convolution by transforms, where its error bounds
  // decide the p-value. The windows stay compact, each with its weight as
  // its lattice step (trimming a spread window would keep the same lattice
  // points, and the values between them are zeros).
  {
    WindowSet set;
    set.offset.push_back(0);
    std::int64_t first = 0;
    double log_dropped = -INFINITY;
    for (std::size_t i = 0; i < n_active; ++i) {
      LogWindow w;
      const std::size_t from = static_cast<std::size_t>(offset[i]);
      const std::size_t size = static_cast<std::size_t>(offset[i + 1]) - from;
      w.log_p.resize_for_overwrite(size);
      std::copy(all.data() + from, all.data() + from + size, w.log_p.data());
      log_dropped = log_add(log_dropped, trim_window(&w, depth));
      first += w.first * weight[i];
      for (double v : w.log_p) set.log_p.push_back(v);
      set.offset.push_back(set.log_p.size());
      set.step.push_back(weight[i]);
    }
    if (transforms_cheaper(set)) {
      double log_p = NAN;
      const SpectralOutcome outcome = spectral_log_pvalue(
          &set, first, observed, log_dropped, kLogDroppedShare, options,
          &log_p, &terms, by_deviance ? &deviance : nullptr, tables);
      if (outcome == SpectralOutcome::interrupted) {
        return TestResult{NAN, Status::interrupted, terms};
      }
      if (outcome == SpectralOutcome::decided) {
        return from_log_p(log_p, terms + deviance.evaluations, options);
      }
    }
  }
  for (int pass = 0;; ++pass) {
    const bool last = pass == kTruncationPasses;
    // Linear doubles hold every kept value while the depth leaves room below
    // it; the underflow they lose is counted as dropped mass.
    const bool linear = !last && depth <= kLinearDepth;
    double log_dropped = -INFINITY;
    LogWindow running = block_window(0);
    if (!last) log_dropped = trim_window(&running, depth);
    for (std::size_t i = 1; i < n_active; ++i) {
      LogWindow next = block_window(i);
      if (!last) log_dropped = log_add(log_dropped, trim_window(&next, depth));
      LogWindow sum;
      double log_lost = -INFINITY;
      const bool done =
          linear ? linear_convolve(running, next, &sum, options.cancel,
                                   &terms, &log_lost)
                 : log_convolve(running, next, &sum, options.cancel, &terms);
      if (!done) return TestResult{NAN, Status::interrupted, terms};
      log_dropped = log_add(log_dropped, log_lost);
      running.first = sum.first;
      running.log_p.swap(sum.log_p);
      if (!last) log_dropped = log_add(log_dropped, trim_window(&running, depth));
    }
    const std::int64_t at = observed - running.first;
    const std::int64_t size = static_cast<std::int64_t>(running.log_p.size());
    const bool inside = at >= 0 && at < size;
    const double log_obs = inside ? running.log_p[at] : -INFINITY;
    if (last || (inside && log_dropped <= log_obs + kLogDroppedShare)) {
      if (!inside) return missing(Status::outside_model);
      const double log_p =
          log_pvalue(running.log_p.data(), size, running.first, at);
      return from_log_p(log_p, terms + deviance.evaluations, options);
    }
    depth = inside ? std::max(2.0 * depth,
                              -log_obs - kLogDroppedShare + log_support + 10.0)
                   : 4.0 * depth;
  }
}

}  // namespace engine
}  // namespace zarvo
