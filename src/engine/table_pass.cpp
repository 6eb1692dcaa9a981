// The table's passes over its rows (table_pass.h). Each row is written
// by one thread only, and a row's values depend on its own counts alone, so
// the columns are those of a serial pass whatever the number of threads.

#include "table_pass.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <thread>
#include <vector>

#include "feature_sources.h"
#include "radix_order.h"

namespace zarvo {
namespace engine {
namespace {

// Calls range(t, begin, end) for `parts` consecutive ranges of [0, n), each
// on a thread of its own where one can be started and on this thread
// otherwise, and beside() on this thread meanwhile. Neither may throw.
template <class Range, class Beside>
void split_rows(std::ptrdiff_t n, int parts, Range range,
                Beside beside) noexcept {
  const auto bound = [n, parts](int t) {
    return n * static_cast<std::ptrdiff_t>(t) / parts;
  };
  std::vector<std::thread> workers;
  int started = 0;
  try {
    workers.reserve(static_cast<std::size_t>(parts));
    for (; started < parts; ++started) {
      const std::ptrdiff_t begin = bound(started);
      const std::ptrdiff_t end = bound(started + 1);
      workers.emplace_back([&range, started, begin, end] {
        range(started, begin, end);
      });
    }
  } catch (...) {
    // Out of threads (or of memory for their list): the ranges not started
    // run here, after beside().
  }
  beside();
  for (int t = started; t < parts; ++t) range(t, bound(t), bound(t + 1));
  for (std::thread& worker : workers) worker.join();
}

// Threads worth starting for n rows: a pass reads a row in a few
// nanoseconds, so below some 100,000 rows a thread's start costs more than
// its share.
int parts_for(std::ptrdiff_t n, int threads) {
  constexpr std::ptrdiff_t kRowsPerThread = 100000;
  const std::ptrdiff_t useful = std::max<std::ptrdiff_t>(1, n / kRowsPerThread);
  return static_cast<int>(std::clamp<std::ptrdiff_t>(useful, 1,
                                                     std::max(threads, 1)));
}

template <class Count, class AsDouble>
double sum_of(const Count* counts, const TableCounts& t, std::ptrdiff_t i,
              bool group_a) {
  return group_a ? row_group_sum<Count, AsDouble>(counts, t.n, i, t.columns_a,
                                                  t.n_columns_a)
                 : row_group_sum<Count, AsDouble>(counts, t.n, i, t.columns_b,
                                                  t.n_columns_b);
}

template <class Count, class AsDouble>
void check_fit(const Count* counts, const TableCounts& t, std::ptrdiff_t begin,
               std::ptrdiff_t end, bool* fits) {
  for (int g = 0; g < 2; ++g) {
    bool ok = true;
    for (std::ptrdiff_t i = begin; i < end && ok; ++i) {
      const double total = sum_of<Count, AsDouble>(counts, t, i, g == 0);
      ok = std::isnan(total) || total <= INT_MAX;
    }
    fits[g] = ok;
  }
}

void store_sum(double total, std::ptrdiff_t i, int* as_int, double* as_double,
               const TableOutputs& out) {
  if (as_int != nullptr) {
    as_int[i] = std::isnan(total) ? out.missing_int : static_cast<int>(total);
  } else {
    as_double[i] = std::isnan(total) ? out.missing_double : total;
  }
}

template <class Count, class AsDouble>
void fill_rows(const Count* counts, const TableCounts& t,
               const FoldChange& fold, const TableOutputs& out,
               std::ptrdiff_t begin, std::ptrdiff_t end) {
  for (std::ptrdiff_t i = begin; i < end; ++i) {
    const double a = sum_of<Count, AsDouble>(counts, t, i, true);
    const double b = sum_of<Count, AsDouble>(counts, t, i, false);
    store_sum(a, i, out.k_a_int, out.k_a_double, out);
    store_sum(b, i, out.k_b_int, out.k_b_double, out);
    out.log_fc[i] =
        std::isnan(a) || std::isnan(b) ? out.missing_double : fold(a, b);
  }
}

// bh_adjust() of the m values of p in `order` (positions from 1) on up to
// `threads` threads. Each part of the order takes the running minimum of its
// own values, and a second pass lowers each value to the minimum of the
// parts before its own and caps it. A minimum is exact, and each value's
// product (or sum of logs) is the one pass's, so the adjusted values are
// the one pass's too; the parts only spread its reads and writes, which go
// to rows in the order of the p-values, over the threads.
void bh_adjust_on_threads(const double* p, std::ptrdiff_t n, const int* order,
                          std::ptrdiff_t m, bool log_scale, int threads,
                          double missing, double* out) noexcept {
  constexpr int kMaxParts = 256;
  const int parts = std::min(parts_for(m, threads), kMaxParts);
  if (parts <= 1) {
    bh_adjust(p, n, order, m, 1, log_scale, missing, out);
    return;
  }
  const double tests = static_cast<double>(m);
  const double cap = log_scale ? 0.0 : 1.0;
  double part_minimum[kMaxParts];
  const auto position = [order](std::ptrdiff_t k) {
    return static_cast<std::ptrdiff_t>(order[k]) - 1;
  };
  split_rows(
      m, parts,
      [&](int t, std::ptrdiff_t begin, std::ptrdiff_t end) {
        double running = INFINITY;
        for (std::ptrdiff_t k = begin; k < end; ++k) {
          const double rank = static_cast<double>(m - k);
          const std::ptrdiff_t at = position(k);
          const double x = log_scale ? std::log(tests / rank) + p[at]
                                     : tests / rank * p[at];
          if (x < running) running = x;
          out[at] = running;
        }
        part_minimum[t] = running;
      },
      // The rows left out of the order (NaN p) are not the threads' rows.
      [&] {
        for (std::ptrdiff_t i = 0; i < n; ++i) {
          if (std::isnan(p[i])) out[i] = missing;
        }
      });
  double before[kMaxParts];
  before[0] = INFINITY;
  for (int t = 1; t < parts; ++t) {
    before[t] = std::min(before[t - 1], part_minimum[t - 1]);
  }
  split_rows(
      m, parts,
      [&](int t, std::ptrdiff_t begin, std::ptrdiff_t end) {
        for (std::ptrdiff_t k = begin; k < end; ++k) {
          const std::ptrdiff_t at = position(k);
          const double running = out[at] < before[t] ? out[at] : before[t];
          out[at] = running < cap ? running : cap;
        }
      },
      [] {});
}

}  // namespace

void exp_of_log_p(const double* log_p, std::ptrdiff_t n, int threads,
                  double missing, double* p) noexcept {
  split_rows(
      n, parts_for(n, threads),
      [&](int, std::ptrdiff_t begin, std::ptrdiff_t end) {
        for (std::ptrdiff_t i = begin; i < end; ++i) {
          p[i] = std::isnan(log_p[i]) ? missing : std::exp(log_p[i]);
        }
      },
      [] {});
}

void check_sums_fit(const TableCounts& table, int threads,
                    bool* fits) noexcept {
  constexpr int kMaxFlagParts = 1024;
  const int parts = std::min(parts_for(table.n, threads), kMaxFlagParts);
  bool part_fits[kMaxFlagParts][2];
  split_rows(
      table.n, parts,
      [&](int t, std::ptrdiff_t begin, std::ptrdiff_t end) {
        if (table.integer_counts != nullptr) {
          check_fit<int, IntegerCount>(table.integer_counts, table, begin, end,
                                       part_fits[t]);
        } else {
          check_fit<double, DoubleCount>(table.double_counts, table, begin,
                                         end, part_fits[t]);
        }
      },
      [] {});
  fits[0] = fits[1] = true;
  for (int t = 0; t < parts; ++t) {
    fits[0] = fits[0] && part_fits[t][0];
    fits[1] = fits[1] && part_fits[t][1];
  }
}

void fill_table_columns(const TableCounts& table, const FoldChange& fold,
                        const double* p, const int* order, std::ptrdiff_t m,
                        bool log_scale, int threads,
                        const TableOutputs& out) noexcept {
  split_rows(
      table.n, parts_for(table.n, threads),
      [&](int, std::ptrdiff_t begin, std::ptrdiff_t end) {
        if (table.integer_counts != nullptr) {
          fill_rows<int, IntegerCount>(table.integer_counts, table, fold, out,
                                       begin, end);
        } else {
          fill_rows<double, DoubleCount>(table.double_counts, table, fold, out,
                                         begin, end);
        }
      },
      [] {});
  bh_adjust_on_threads(p, table.n, order, m, log_scale, threads,
                       out.missing_double, out.fdr);
}

}  // namespace engine
}  // namespace zarvo
