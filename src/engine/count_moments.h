// Each group's total count and its mean and variance for one feature, from
// two count tables: free of R, so the .Call binding only hands over
// pointers, and cheap enough to form on the thread that tests the feature
// instead of storing six vectors for all features first.

#ifndef ZARVO_ENGINE_COUNT_MOMENTS_H
#define ZARVO_ENGINE_COUNT_MOMENTS_H

#include <cmath>
#include <cstddef>

namespace zarvo {
namespace engine {

// One feature's counts and moments, the test's inputs.
struct FeatureInput {
  double k_a, k_b, mu_a, var_a, mu_b, var_b;
};

// A table of counts stored by column (features x samples), with its size
// factors, one per column. Where `column_index` is set, the group's columns
// are those (from 0) of a larger table with the same rows, read in place, so
// a caller with both groups in one table need not copy either.
template <class Count>
struct CountTable {
  const Count* counts;
  int columns;
  const double* size_factors;
  const int* column_index = nullptr;
};

// q is the pooled mean of count / size factor over both groups' samples, so
// sample j of a group has mean q * s_j, and the group's total has mean
// mu_g = q * sum(s) and variance mu_g + dispersion * q^2 * sum(s^2).
//
// Rows are summed across their columns in long double and in column order,
// as R's rowSums does, so the moments are those of the plain R formulas.
// `AsDouble` maps a count to a double and a missing count to NaN (the
// counts are checked: any NaN is a missing one); `dispersion` has one value
// per feature, or one for all where `one_dispersion`, NaN where missing.
template <class Count, class AsDouble>
class CountMoments {
 public:
  CountMoments(std::ptrdiff_t n, CountTable<Count> a, CountTable<Count> b,
               const double* dispersion, bool one_dispersion)
      : n_(n), a_(a), b_(b), dispersion_(dispersion),
        one_dispersion_(one_dispersion) {
    long double s = 0.0L, s2 = 0.0L;
    for (int j = 0; j < a.columns; ++j) {
      s += a.size_factors[j];
      s2 += a.size_factors[j] * a.size_factors[j];
    }
    sum_s_a_ = static_cast<double>(s);
    sum_s2_a_ = static_cast<double>(s2);
    s = s2 = 0.0L;
    for (int j = 0; j < b.columns; ++j) {
      s += b.size_factors[j];
      s2 += b.size_factors[j] * b.size_factors[j];
    }
    sum_s_b_ = static_cast<double>(s);
    sum_s2_b_ = static_cast<double>(s2);
    samples_ = static_cast<double>(a.columns + b.columns);
  }

  std::ptrdiff_t size() const { return n_; }

  // Row i's counts and moments; false where a count or the dispersion is
  // missing, which makes the feature missing.
  bool feature(std::ptrdiff_t i, FeatureInput* out) const {
    double scaled_a = 0.0, scaled_b = 0.0;
    out->k_a = row_sum(a_, i, &scaled_a);
    out->k_b = row_sum(b_, i, &scaled_b);
    const double d = dispersion_[one_dispersion_ ? 0 : i];
    const double q = (scaled_a + scaled_b) / samples_;
    if (std::isnan(q) || std::isnan(d)) return false;
    out->mu_a = q * sum_s_a_;
    out->mu_b = q * sum_s_b_;
    out->var_a = out->mu_a + d * (q * q) * sum_s2_a_;
    out->var_b = out->mu_b + d * (q * q) * sum_s2_b_;
    return true;
  }

 private:
  // The row's total, and its sum of count / size factor where `scaled`.
  double row_sum(const CountTable<Count>& t, std::ptrdiff_t i,
                 double* scaled) const {
    long double k = 0.0L, k_scaled = 0.0L;
    for (int j = 0; j < t.columns; ++j) {
      const std::ptrdiff_t column = t.column_index ? t.column_index[j] : j;
      const double x = AsDouble()(t.counts[i + column * n_]);
      k += x;
      k_scaled += x / t.size_factors[j];
    }
    if (scaled) *scaled = static_cast<double>(k_scaled);
    return static_cast<double>(k);
  }

  std::ptrdiff_t n_;
  CountTable<Count> a_, b_;
  const double* dispersion_;
  bool one_dispersion_;
  double sum_s_a_, sum_s2_a_, sum_s_b_, sum_s2_b_, samples_;
};

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_COUNT_MOMENTS_H
