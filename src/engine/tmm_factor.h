// One sample's TMM factor against the reference sample, free of R: the
// weighted mean of the log ratios left after trimming 30% of them and 5% of
// the abundances from each end. Every step is the arithmetic of the R
// expression it replaces (R's log2 is the C library's for positive values;
// its sums with na.rm = TRUE add in a long double and skip NaN; its ranks
// give ties their average position), so the factor is the same double;
// what the R form made as a dozen vectors per sample is three scratch
// arrays here, reused from one sample to the next.

#ifndef ZARVO_ENGINE_TMM_FACTOR_H
#define ZARVO_ENGINE_TMM_FACTOR_H

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace zarvo {
namespace engine {

// The reference sample's terms, one per row: its counts over its library
// size, their log2, and its part of each ratio's variance.
struct TmmReference {
  const double* scaled;
  const double* log_scaled;
  const double* variance;
};

// Room for n values of each kind.
struct TmmScratch {
  double* log_ratio;
  double* abundance;
  double* variance;
  double* rank_ratio;
  double* rank_abundance;
  std::ptrdiff_t* order;
};

inline constexpr double tmm_log_ratio_trim = 0.3;
inline constexpr double tmm_sum_trim = 0.05;
inline constexpr double tmm_abundance_cutoff = -1e10;

// Average ranks (from 1) of values[0..n) into `ranks`, ties sharing the
// mean of their positions.
inline void average_ranks(const double* values, std::ptrdiff_t n,
                          std::ptrdiff_t* order, double* ranks) {
  for (std::ptrdiff_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order, order + n, [values](std::ptrdiff_t a, std::ptrdiff_t b) {
    return values[a] < values[b];
  });
  std::ptrdiff_t i = 0;
  while (i < n) {
    std::ptrdiff_t j = i;
    while (j + 1 < n && values[order[j + 1]] == values[order[i]]) ++j;
    const double rank = static_cast<double>(i + j + 2) / 2.;
    for (std::ptrdiff_t k = i; k <= j; ++k) ranks[order[k]] = rank;
    i = j + 1;
  }
}

// log2 of the factor (0 where the sample has no usable ratio, or all its
// ratios are within 1e-6 of 0, as a factor of 1), for `n_rows` counts of
// the sample as doubles.
template <class Count, class AsDouble>
double tmm_log_factor(const Count* column, std::ptrdiff_t n_rows,
                      double lib_size, const TmmReference& ref,
                      const TmmScratch& scratch) {
  const AsDouble as_double;
  std::ptrdiff_t n = 0;
  double largest = 0;
  for (std::ptrdiff_t i = 0; i < n_rows; ++i) {
    const double obs = as_double(column[i]);
    const double scaled = obs / lib_size;
    const double log_ratio = std::log2(scaled / ref.scaled[i]);
    const double abundance = (std::log2(scaled) + ref.log_scaled[i]) / 2;
    if (!std::isfinite(log_ratio) || !std::isfinite(abundance) ||
        !(abundance > tmm_abundance_cutoff)) {
      continue;
    }
    scratch.log_ratio[n] = log_ratio;
    scratch.abundance[n] = abundance;
    scratch.variance[n] =
        (lib_size - obs) / lib_size / obs + ref.variance[i];
    largest = std::max(largest, std::fabs(log_ratio));
    ++n;
  }
  if (n == 0 || largest < 1e-06) return 0;
  const double count = static_cast<double>(n);
  const double lo_ratio = std::floor(count * tmm_log_ratio_trim) + 1;
  const double hi_ratio = count + 1 - lo_ratio;
  const double lo_sum = std::floor(count * tmm_sum_trim) + 1;
  const double hi_sum = count + 1 - lo_sum;
  average_ranks(scratch.log_ratio, n, scratch.order, scratch.rank_ratio);
  average_ranks(scratch.abundance, n, scratch.order, scratch.rank_abundance);
  long double numerator = 0;
  long double denominator = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double r = scratch.rank_ratio[i];
    const double e = scratch.rank_abundance[i];
    if (!(r >= lo_ratio && r <= hi_ratio && e >= lo_sum && e <= hi_sum)) {
      continue;
    }
    const double term = scratch.log_ratio[i] / scratch.variance[i];
    const double weight = 1 / scratch.variance[i];
    if (!std::isnan(term)) numerator += term;
    if (!std::isnan(weight)) denominator += weight;
  }
  const double f =
      static_cast<double>(numerator) / static_cast<double>(denominator);
  return std::isnan(f) ? 0 : f;
}

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_TMM_FACTOR_H
