// Which methods the exact engine takes for each feature of a list: reads
// features, one a line (k_a k_b mu_a var_a mu_b var_b), from stdin and
// prints a count of each combination the plan and the sums ended in, most
// common first, with the mean terms of the features that took it. Used to
// see where a benchmark's features go before profiling them.
//
//   plan_census < features.txt

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include <algorithm>

#include "exact_pvalue.h"
#include "group_moments.h"

namespace {

const char* total_name(zarvo::engine::TotalMethod t) {
  switch (t) {
    case zarvo::engine::TotalMethod::closed_form: return "closed-form";
    case zarvo::engine::TotalMethod::grid: return "grid";
    case zarvo::engine::TotalMethod::mixture: return "mixture";
    default: return "summed";
  }
}

}  // namespace

int main() {
  using namespace zarvo::engine;
  std::map<std::string, std::pair<long, double>> census;
  char line[1024];
  double k_a, k_b, mu_a, var_a, mu_b, var_b;
  while (std::fgets(line, sizeof line, stdin)) {
    if (std::sscanf(line, "%lf %lf %lf %lf %lf %lf", &k_a, &k_b, &mu_a,
                    &var_a, &mu_b, &var_b) != 6) {
      continue;
    }
    GroupMoments a, b;
    const auto ka = static_cast<std::int64_t>(k_a);
    const auto n = ka + static_cast<std::int64_t>(k_b);
    std::string key;
    double terms = 0.0;
    if (n == 0) {
      key = "no counts";
    } else if (!group_from_moments(mu_a, var_a, &a) ||
               !group_from_moments(mu_b, var_b, &b)) {
      key = "outside the model";
    } else {
      MethodsUsed used;
      terms = exact_log_pvalue(ka, n, a, b, false, &used).terms;
      const FeaturePlan& p = used.plan;
      char buf[256];
      std::snprintf(buf, sizeof buf,
                    "runs %d, total %s%s%s%s%s | %s tails: formula %d, "
                    "summed %d, mirrored %d",
                    p.n_runs, total_name(p.total), p.far_out ? ", far out" : "",
                    p.tail_formula ? ", tail formula" : "",
                    p.centre_first ? ", centre first" : "",
                    p.centre_formula ? ", centre formula planned" : "",
                    used.p_from_centre
                        ? (used.centre_by_formula ? "p from centre formula;"
                                                  : "p from summed centre;")
                        : "p from tails;",
                    used.tails_by_formula, used.tails_by_sum,
                    used.tails_mirrored);
      key = buf;
    }
    auto& entry = census[key];
    entry.first += 1;
    entry.second += terms;
  }
  std::vector<std::pair<std::string, std::pair<long, double>>> rows(
      census.begin(), census.end());
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
    return x.second.first > y.second.first;
  });
  for (const auto& r : rows) {
    std::printf("%6ld  terms %8.1f  %s\n", r.second.first,
                r.second.second / static_cast<double>(r.second.first),
                r.first.c_str());
  }
  return 0;
}
