// Convolution of discrete distributions held in log space, with the
// truncation that keeps it affordable and an exact account of what the
// truncation leaves out.

#ifndef ZARVO_ENGINE_BLOCK_CONVOLUTION_H
#define ZARVO_ENGINE_BLOCK_CONVOLUTION_H

#include <atomic>
#include <cstdint>

#include "buffer.h"

namespace zarvo {
namespace engine {

// log P(first + i) for i in [0, log_p.size()).
struct LogWindow {
  std::int64_t first = 0;
  Buffer<double> log_p;
};

// Keeps the smallest interval that holds every value within `depth` (in log
// units) of the window's largest one, and returns the log of the mass it
// dropped (the exact log-sum of the dropped values; -Inf for none).
double trim_window(LogWindow* window, double depth);

// out = the distribution of the sum of independent draws from a and b.
// Within each output value the terms more than kNegligibleTerm below its
// largest term are left out: at most 2^31 of them, each below e^-60 of it,
// so the value's relative error from them is below 2e-17. Counts the terms
// formed in *terms. False, with out unspecified, where `cancel` was raised.
bool log_convolve(const LogWindow& a, const LogWindow& b, LogWindow* out,
                  const std::atomic<bool>* cancel, double* terms);

constexpr double kNegligibleTerm = 60.0;

// The same convolution in linear doubles, each input scaled to its largest
// value: one multiply-add a term, which the compiler vectorises, instead of
// an exp. Terms that underflow are lost: each is below 2^-1022 of the
// product of the two largest values, so no output is off by more than
// 2^-991 of it (at most 2^31 terms an output); *log_lost gets the log of
// that bound summed over the outputs, relative to the inputs' own scale,
// to be counted with the truncation's dropped mass. Outputs below 2^-960 of
// it, whose relative error the bound does not cover, are left out (-Inf)
// and counted the same way.
bool linear_convolve(const LogWindow& a, const LogWindow& b, LogWindow* out,
                     const std::atomic<bool>* cancel, double* terms,
                     double* log_lost);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_BLOCK_CONVOLUTION_H
