// The average log2 count per million of a feature over all its samples, as
// the results table reports it: free of R, so the fit can run on the
// engine's worker threads and be tested on its own.
//
// Each sample's count gets a prior count proportional to its library size
// (prior_count per sample on average), and each library size is augmented
// by twice its sample's prior, so that a feature with no counts still has a
// finite value. The feature's mean is the one-group negative binomial fit
// with the samples' log augmented library sizes as offsets: the log mean
// beta solves sum_j (y_j - mu_j) / (1 + phi mu_j) = 0, mu_j = exp(beta) L_j,
// found by Fisher scoring from the log of the mean of y_j / L_j. Every row
// stops on its own step, so its value does not depend on the rows it is
// worked out with (threads, chunks, workers).

#ifndef ZARVO_ENGINE_ONE_GROUP_LOG_CPM_H
#define ZARVO_ENGINE_ONE_GROUP_LOG_CPM_H

#include <cmath>
#include <cstddef>

namespace zarvo {
namespace engine {

// Fisher scoring stops once a step in log mean is below this, or after
// kLogCpmMaxSteps steps (a row whose steps never shrink keeps its last
// value, which no count a double holds has been seen to need).
constexpr double kLogCpmStepTolerance = 1e-10;
constexpr int kLogCpmMaxSteps = 50;

// The prior count per sample, on average over the samples, of the table's
// logCPM on every route (the one-call table and the started test alike).
constexpr double kLogCpmPriorCount = 2.0;

constexpr double kLogMillion = 13.815510557964274;  // log(1e6)
constexpr double kLog2 = 0.69314718055994531;       // log(2)

// The samples' priors and augmented library sizes, one per column, from
// their (effective) library sizes.
struct LogCpmSamples {
  int columns;
  const double* prior;    // prior_count * lib_size / mean(lib_size)
  const double* library;  // lib_size + 2 * prior
  double dispersion;      // phi, at or above 0
};

// Fills `prior` and `library` (each `columns` long) from the library sizes,
// which must be finite and above 0; the mean is summed in long double.
void log_cpm_samples(const double* lib_size, int columns, double prior_count,
                     double* prior, double* library);

// log2 CPM of one feature whose count in column j is first[j * stride]:
// `AsDouble` maps a count to a double and a missing one to NaN, and a row
// with a missing count gets `missing` (R's NA, say).
template <class Count, class AsDouble>
double one_group_log_cpm(const Count* first, std::ptrdiff_t stride,
                         const LogCpmSamples& samples, double missing) {
  const int m = samples.columns;
  long double scaled = 0.0L;
  for (int j = 0; j < m; ++j) {
    const double y = AsDouble()(first[j * stride]);
    if (std::isnan(y)) return missing;
    scaled += (y + samples.prior[j]) / samples.library[j];
  }
  double beta = std::log(static_cast<double>(scaled / m));
  for (int step_number = 0; step_number < kLogCpmMaxSteps; ++step_number) {
    // exp(beta) once a step, the offsets' factors being the library sizes:
    // a step costs one exp however many samples there are.
    const double mean = std::exp(beta);
    double score = 0.0, information = 0.0;
    for (int j = 0; j < m; ++j) {
      const double mu = mean * samples.library[j];
      const double weight = 1.0 / (1.0 + samples.dispersion * mu);
      score += (AsDouble()(first[j * stride]) + samples.prior[j] - mu) * weight;
      information += mu * weight;
    }
    const double step = score / information;
    beta += step;
    if (std::fabs(step) < kLogCpmStepTolerance) break;
  }
  // log2 of the mean per million counts of library size.
  return (beta + kLogMillion) / kLog2;
}

// Rows [begin, end) of a column-major table of n rows into out[begin, end).
template <class Count, class AsDouble>
void log_cpm_rows(const Count* counts, std::ptrdiff_t n,
                  const LogCpmSamples& samples, std::ptrdiff_t begin,
                  std::ptrdiff_t end, double missing, double* out) {
  for (std::ptrdiff_t i = begin; i < end; ++i) {
    out[i] = one_group_log_cpm<Count, AsDouble>(counts + i, n, samples,
                                                missing);
  }
}

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_ONE_GROUP_LOG_CPM_H
