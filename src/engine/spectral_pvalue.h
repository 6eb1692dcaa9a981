// The blocked test's p-value from tilted transform convolutions of the
// blocks' windows, taken only where the convolutions' proven error bounds
// decide every value's place in the rejection region and keep the p-value
// within kSpectralRelativeError of the exact convolution's.

#ifndef ZARVO_ENGINE_SPECTRAL_PVALUE_H
#define ZARVO_ENGINE_SPECTRAL_PVALUE_H

#include <cstdint>

#include "feature_pvalue.h"
#include "spectral_convolution.h"
#include "split_deviance.h"

namespace zarvo {
namespace engine {

constexpr double kSpectralRelativeError = 1e-11;

enum class SpectralOutcome {
  decided,      // *log_p is set
  undecided,    // the bounds do not decide it: convolve directly
  interrupted,  // options.cancel was raised
};

// `set` holds the blocks' truncated windows (its `linear` is filled here) (normalised before truncation),
// their first values summing to `first`; `observed` is the statistic;
// `log_dropped` the log of the mass the truncation left out, which must be
// at most e^kLogDroppedShare of the observed probability. Regions smallp
// and doubletail, with mid_p, as log_pvalue_of_distribution; the deviance
// region as log_pvalue_in_region, its values (and ties) given by
// `deviance` (without it the deviance region is undecided). `shared`, where
// given, holds transform tables the tilts read (tilted_convolution).
SpectralOutcome spectral_log_pvalue(WindowSet* set, std::int64_t first,
                                    std::int64_t observed, double log_dropped,
                                    double log_dropped_share,
                                    const TestOptions& options, double* log_p,
                                    double* terms,
                                    const DevianceRegion* deviance = nullptr,
                                    const SharedTables* shared = nullptr);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_SPECTRAL_PVALUE_H
