// Each group's total count and its mean and variance, per feature, from two
// count tables: free of R, so the .Call binding only hands over pointers.

#ifndef ZARVO_ENGINE_COUNT_MOMENTS_H
#define ZARVO_ENGINE_COUNT_MOMENTS_H

#include <cmath>
#include <cstddef>

namespace zarvo {
namespace engine {

// Outputs, one value per feature each.
struct FeatureMoments {
  double* k_a;
  double* k_b;
  double* mu_a;
  double* var_a;
  double* mu_b;
  double* var_b;
};

// A table of counts stored by column (features x samples), with its size
// factors, one per column.
template <class Count>
struct CountTable {
  const Count* counts;
  int columns;
  const double* size_factors;
};

// q is the pooled mean of count / size factor over both groups' samples, so
// sample j of a group has mean q * s_j, and the group's total has mean
// mu_g = q * sum(s) and variance mu_g + dispersion * q^2 * sum(s^2).
//
// Rows are summed across their columns in long double and in column order,
// as R's rowSums does, so the moments are those of the plain R formulas.
// `as_double` maps a count to a double and a missing count to NaN; a
// feature with a missing count or dispersion gets `missing` (R's NA, which
// the engine tells from other NaNs) for its sums and moments. `dispersion`
// has one value per feature, or one for all where `one_dispersion`.
template <class Count, class AsDouble>
void moments_from_counts(std::ptrdiff_t n, CountTable<Count> a,
                         CountTable<Count> b, const double* dispersion,
                         bool one_dispersion, AsDouble as_double,
                         double missing, FeatureMoments out) {
  long double sum_s_a = 0.0L, sum_s2_a = 0.0L;
  for (int j = 0; j < a.columns; ++j) {
    sum_s_a += a.size_factors[j];
    sum_s2_a += a.size_factors[j] * a.size_factors[j];
  }
  long double sum_s_b = 0.0L, sum_s2_b = 0.0L;
  for (int j = 0; j < b.columns; ++j) {
    sum_s_b += b.size_factors[j];
    sum_s2_b += b.size_factors[j] * b.size_factors[j];
  }
  const double s_a = static_cast<double>(sum_s_a);
  const double s2_a = static_cast<double>(sum_s2_a);
  const double s_b = static_cast<double>(sum_s_b);
  const double s2_b = static_cast<double>(sum_s2_b);
  const double samples = static_cast<double>(a.columns + b.columns);

  for (std::ptrdiff_t i = 0; i < n; ++i) {
    long double k_a = 0.0L, scaled_a = 0.0L;
    for (int j = 0; j < a.columns; ++j) {
      const double x = as_double(a.counts[i + j * n]);
      k_a += x;
      scaled_a += x / a.size_factors[j];
    }
    long double k_b = 0.0L, scaled_b = 0.0L;
    for (int j = 0; j < b.columns; ++j) {
      const double x = as_double(b.counts[i + j * n]);
      k_b += x;
      scaled_b += x / b.size_factors[j];
    }
    const double d = dispersion[one_dispersion ? 0 : i];
    out.k_a[i] = std::isnan(static_cast<double>(k_a)) ? missing
                                                      : static_cast<double>(k_a);
    out.k_b[i] = std::isnan(static_cast<double>(k_b)) ? missing
                                                      : static_cast<double>(k_b);
    const double q = (static_cast<double>(scaled_a) +
                      static_cast<double>(scaled_b)) / samples;
    if (std::isnan(q)) {
      out.mu_a[i] = out.var_a[i] = out.mu_b[i] = out.var_b[i] = missing;
      continue;
    }
    out.mu_a[i] = q * s_a;
    out.mu_b[i] = q * s_b;
    if (std::isnan(d)) {
      out.var_a[i] = out.var_b[i] = missing;
    } else {
      out.var_a[i] = out.mu_a[i] + d * (q * q) * s2_a;
      out.var_b[i] = out.mu_b[i] + d * (q * q) * s2_b;
    }
  }
}

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_COUNT_MOMENTS_H
