// The samples' priors of the one-group log CPM (see the header).

#include "one_group_log_cpm.h"

#include <cmath>

namespace zarvo {
namespace engine {

void log_cpm_samples(const double* lib_size, int columns, double prior_count,
                     double* prior, double* library) {
  long double total = 0.0L;
  for (int j = 0; j < columns; ++j) total += lib_size[j];
  const double mean = static_cast<double>(total / columns);
  for (int j = 0; j < columns; ++j) {
    prior[j] = prior_count * lib_size[j] / mean;
    library[j] = lib_size[j] + 2.0 * prior[j];
  }
}

}  // namespace engine
}  // namespace zarvo
