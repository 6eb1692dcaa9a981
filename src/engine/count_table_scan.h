// What the checks before a test ask of a whole count table, found in one
// pass over it, block by block on threads: whether every count is R's NA
// or a whole number from 0, whether any is missing, the first row whose
// counts (NA left out) sum past an R integer, and for integer tables each
// column's total. The checks' passes of their own (one per question, each
// on one thread) cost a table of millions of rows more than the engine's
// test takes on eight threads of a tenth of it. Free of R: NA is read by
// its bits.

#ifndef ZARVO_ENGINE_COUNT_TABLE_SCAN_H
#define ZARVO_ENGINE_COUNT_TABLE_SCAN_H

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zarvo {
namespace engine {

// One block of rows' findings, or the table's once the blocks are merged.
struct CountScan {
  bool all_valid = true;
  bool any_missing = false;
  std::ptrdiff_t first_large_row = -1;  // from 0; -1 where none
  std::vector<std::int64_t> column_totals;  // integer tables only
  std::vector<char> column_missing;         // integer tables only
};

inline bool is_integer_missing(int c) { return c == INT_MIN; }

// R's NA among NaNs: the low word of its bits is 1954.
inline bool is_double_na(double x) {
  if (!std::isnan(x)) return false;
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return static_cast<std::uint32_t>(bits) == 1954u;
}

// Whether a count may be tested or left out: R's NA, or a whole number
// from 0.
inline bool count_is_valid(int c) { return is_integer_missing(c) || c >= 0; }
inline bool count_is_valid(double c) {
  return (std::isfinite(c) && c >= 0.0 && c == std::trunc(c)) ||
         is_double_na(c);
}

// Rows at a time whose totals stay in the cache while every column adds to
// them.
constexpr std::ptrdiff_t kScanPiece = 2048;

// Notes the first row of a piece (rows from .. to, their totals from
// totals[0]) whose total passes an R integer, unless an earlier piece has.
template <typename Total>
inline void note_first_large_row(const Total* totals, std::ptrdiff_t from,
                                 std::ptrdiff_t to, CountScan* out) {
  if (out->first_large_row >= 0) return;
  for (std::ptrdiff_t i = from; i < to; ++i) {
    if (totals[i - from] > INT_MAX) {
      out->first_large_row = i;
      return;
    }
  }
}

// Rows [begin, end) of an n x columns integer table.
inline void scan_rows(const int* counts, std::ptrdiff_t n, int columns,
                      std::ptrdiff_t begin, std::ptrdiff_t end,
                      CountScan* out) {
  out->column_totals.assign(static_cast<std::size_t>(columns), 0);
  out->column_missing.assign(static_cast<std::size_t>(columns), 0);
  std::int64_t totals[kScanPiece];
  for (std::ptrdiff_t from = begin; from < end; from += kScanPiece) {
    const std::ptrdiff_t to = std::min(end, from + kScanPiece);
    std::fill(totals, totals + (to - from), 0);
    // Column by column, each read in order, each row's total building up.
    for (int j = 0; j < columns; ++j) {
      const int* column = counts + static_cast<std::ptrdiff_t>(j) * n;
      std::int64_t column_total = 0;
      bool missing = false;
      bool valid = true;
      for (std::ptrdiff_t i = from; i < to; ++i) {
        const int c = column[i];
        const bool na = is_integer_missing(c);
        missing = missing || na;
        valid = valid && count_is_valid(c);
        const std::int64_t value = na ? 0 : c;
        column_total += value;
        totals[i - from] += value;
      }
      out->column_totals[static_cast<std::size_t>(j)] += column_total;
      char& column_missing = out->column_missing[static_cast<std::size_t>(j)];
      column_missing = column_missing || missing;
      out->any_missing = out->any_missing || missing;
      out->all_valid = out->all_valid && valid;
    }
    note_first_large_row(totals, from, to, out);
  }
}

// The same for a double table, whose totals are added as doubles in column
// order (as rowSums() adds them); no column totals.
inline void scan_rows(const double* counts, std::ptrdiff_t n, int columns,
                      std::ptrdiff_t begin, std::ptrdiff_t end,
                      CountScan* out) {
  double totals[kScanPiece];
  for (std::ptrdiff_t from = begin; from < end; from += kScanPiece) {
    const std::ptrdiff_t to = std::min(end, from + kScanPiece);
    std::fill(totals, totals + (to - from), 0.0);
    for (int j = 0; j < columns; ++j) {
      const double* column = counts + static_cast<std::ptrdiff_t>(j) * n;
      bool missing = false;
      bool valid = true;
      for (std::ptrdiff_t i = from; i < to; ++i) {
        const double c = column[i];
        const bool nan = std::isnan(c);
        missing = missing || nan;
        valid = valid && count_is_valid(c);
        if (!nan) totals[i - from] += c;
      }
      out->any_missing = out->any_missing || missing;
      out->all_valid = out->all_valid && valid;
    }
    note_first_large_row(totals, from, to, out);
  }
}

// Blocks merged in row order into the first.
inline void merge_scans(std::vector<CountScan>& blocks) {
  CountScan& all = blocks.front();
  for (std::size_t b = 1; b < blocks.size(); ++b) {
    const CountScan& block = blocks[b];
    all.all_valid = all.all_valid && block.all_valid;
    all.any_missing = all.any_missing || block.any_missing;
    if (all.first_large_row < 0) all.first_large_row = block.first_large_row;
    for (std::size_t j = 0; j < all.column_totals.size(); ++j) {
      all.column_totals[j] += block.column_totals[j];
      all.column_missing[j] = all.column_missing[j] || block.column_missing[j];
    }
  }
}

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_COUNT_TABLE_SCAN_H
