// Result columns that forked worker processes write into and the process
// that forked them reads: one anonymous shared mapping, made before the
// fork, that every process sees at the same address. A worker's rows then
// reach the main process without being serialised, sent through a pipe,
// unserialised and bound, which on millions of features allocated three
// times the results in the main process and, through the collections that
// set off while the workers still shared its pages, cost more than the
// workers' own share of the tests.
//
// The mapping starts with a header that says its shape, so a stale or
// foreign pointer is refused rather than read. Rf_error jumps out of these
// functions, so only plain values live here.

#define R_NO_REMAP
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include <R.h>
#include <Rinternals.h>

#ifndef _WIN32
#include <sys/mman.h>
#endif

#include "shared_columns.h"
#include "table_routines.h"

namespace {

constexpr std::uint64_t shared_magic = 0x5a61727653686172ULL;
constexpr int max_shared_columns = zarvo::binding::kMaxSharedColumns;

// Lock-free, so that processes sharing the mapping can draw from it.
static_assert(std::atomic<std::ptrdiff_t>::is_always_lock_free,
              "the shared row counter needs lock-free atomics");

struct SharedHeader {
  std::uint64_t magic;
  std::uint64_t rows;
  std::uint64_t bytes;
  int n_columns;
  int types[max_shared_columns];  // REALSXP or INTSXP
  std::uint64_t offsets[max_shared_columns];  // bytes from the mapping's start
  // The rows handed out so far to workers that draw theirs as they go, on
  // a cache line of its own so that drawing does not slow readers of the
  // header.
  alignas(64) std::atomic<std::ptrdiff_t> next_row;
};

std::size_t element_size(int type) {
  return type == REALSXP ? sizeof(double) : sizeof(int);
}

// Rounds up to a multiple of 8 bytes, so every column is aligned for doubles.
std::uint64_t aligned(std::uint64_t bytes) { return (bytes + 7) / 8 * 8; }

SharedHeader* header_of(SEXP shared) {
  if (TYPEOF(shared) != EXTPTRSXP) {
    Rf_error("`shared` must be the pointer nbinom_shared_columns() returned");
  }
  SharedHeader* header = static_cast<SharedHeader*>(R_ExternalPtrAddr(shared));
  if (header == nullptr || header->magic != shared_magic) {
    Rf_error("`shared` was released or is not a table of shared columns");
  }
  return header;
}

void release(SEXP shared) {
  void* base = R_ExternalPtrAddr(shared);
  if (base == nullptr) return;
#ifndef _WIN32
  munmap(base, static_cast<SharedHeader*>(base)->bytes);
#endif
  R_ClearExternalPtr(shared);
}

void finalize(SEXP shared) { release(shared); }

}  // namespace

zarvo::binding::SharedColumnsView zarvo::binding::shared_columns_view(
    SEXP shared) {
  SharedHeader* header = header_of(shared);
  SharedColumnsView view{};
  view.rows = header->rows;
  view.n_columns = header->n_columns;
  char* start = reinterpret_cast<char*>(header);
  for (int j = 0; j < header->n_columns; ++j) {
    view.types[j] = header->types[j];
    view.columns[j] = start + header->offsets[j];
  }
  view.next_row = &header->next_row;
  return view;
}

extern "C" SEXP nbinom_shared_columns(SEXP rows, SEXP types) {
#ifdef _WIN32
  Rf_error("shared columns need fork(), which this platform has not");
#else
  if (TYPEOF(rows) != REALSXP || XLENGTH(rows) != 1 || !(REAL(rows)[0] >= 0) ||
      REAL(rows)[0] > 4503599627370496.0 ||
      REAL(rows)[0] != static_cast<double>(
                            static_cast<std::uint64_t>(REAL(rows)[0]))) {
    Rf_error("`rows` must be one whole number from 0");
  }
  const std::uint64_t n = static_cast<std::uint64_t>(REAL(rows)[0]);
  if (TYPEOF(types) != VECSXP || XLENGTH(types) < 1 ||
      XLENGTH(types) > max_shared_columns) {
    Rf_error("`types` must be a list of 1 to %d vectors", max_shared_columns);
  }
  const int k = static_cast<int>(XLENGTH(types));
  int column_types[max_shared_columns];
  std::uint64_t offsets[max_shared_columns];
  std::uint64_t bytes = aligned(sizeof(SharedHeader));
  for (int j = 0; j < k; ++j) {
    const int type = TYPEOF(VECTOR_ELT(types, j));
    if (type != REALSXP && type != INTSXP) {
      Rf_error("`types` must hold double or integer vectors only");
    }
    column_types[j] = type;
    offsets[j] = bytes;
    // n is below 2^52, so no column's size can wrap around.
    bytes += aligned(n * element_size(type));
  }
  void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    Rf_error("could not map %.0f bytes of memory for the workers' results",
             static_cast<double>(bytes));
  }
  // A page-aligned mapping is aligned for the header.
  SharedHeader& header = *new (base) SharedHeader{};
  header.magic = shared_magic;
  header.rows = n;
  header.bytes = bytes;
  header.n_columns = k;
  for (int j = 0; j < k; ++j) {
    header.types[j] = column_types[j];
    header.offsets[j] = offsets[j];
  }
  header.next_row.store(0);
  // Rows no worker writes read back as NA, never as stale memory.
  char* start = static_cast<char*>(base);
  for (int j = 0; j < k; ++j) {
    if (header.types[j] == REALSXP) {
      double* column = reinterpret_cast<double*>(start + header.offsets[j]);
      for (std::uint64_t i = 0; i < n; ++i) column[i] = NA_REAL;
    } else {
      int* column = reinterpret_cast<int*>(start + header.offsets[j]);
      for (std::uint64_t i = 0; i < n; ++i) column[i] = NA_INTEGER;
    }
  }
  SEXP shared = PROTECT(R_MakeExternalPtr(base, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(shared, finalize, TRUE);
  UNPROTECT(1);
  return shared;
#endif
}

extern "C" SEXP nbinom_shared_write(SEXP shared, SEXP from, SEXP columns) {
  SharedHeader* header = header_of(shared);
  if (TYPEOF(columns) != VECSXP || XLENGTH(columns) != header->n_columns) {
    Rf_error("`columns` must be a list of the %d shared columns",
             header->n_columns);
  }
  if (TYPEOF(from) != REALSXP || XLENGTH(from) != 1 ||
      !(REAL(from)[0] >= 1) ||
      REAL(from)[0] > static_cast<double>(header->rows) ||
      REAL(from)[0] != std::trunc(REAL(from)[0])) {
    Rf_error("`from` must be a row of the shared columns, from 1 to %.0f",
             static_cast<double>(header->rows));
  }
  const std::uint64_t first = static_cast<std::uint64_t>(REAL(from)[0]) - 1;
  const R_xlen_t m = XLENGTH(VECTOR_ELT(columns, 0));
  // Every check before the first byte is written, so a refused call leaves
  // the columns as they were.
  for (int j = 0; j < header->n_columns; ++j) {
    SEXP column = VECTOR_ELT(columns, j);
    if (TYPEOF(column) != header->types[j] || XLENGTH(column) != m) {
      Rf_error("column %d must be %s vector of the first one's length",
               j + 1, header->types[j] == REALSXP ? "a double" : "an integer");
    }
  }
  if (static_cast<std::uint64_t>(m) > header->rows - first) {
    Rf_error("rows %.0f to %.0f are past the %.0f shared rows",
             static_cast<double>(first + 1), static_cast<double>(first + m),
             static_cast<double>(header->rows));
  }
  if (m == 0) return R_NilValue;
  char* start = reinterpret_cast<char*>(header);
  for (int j = 0; j < header->n_columns; ++j) {
    const std::size_t size = element_size(header->types[j]);
    SEXP column = VECTOR_ELT(columns, j);
    const void* values = header->types[j] == REALSXP
                             ? static_cast<const void*>(REAL(column))
                             : static_cast<const void*>(INTEGER(column));
    std::memcpy(start + header->offsets[j] + first * size, values, m * size);
  }
  return R_NilValue;
}

extern "C" SEXP nbinom_shared_read(SEXP shared) {
  SharedHeader* header = header_of(shared);
  const R_xlen_t n = static_cast<R_xlen_t>(header->rows);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, header->n_columns));
  const char* start = reinterpret_cast<const char*>(header);
  for (int j = 0; j < header->n_columns; ++j) {
    SEXP column = Rf_allocVector(header->types[j], n);
    SET_VECTOR_ELT(out, j, column);
    void* target = header->types[j] == REALSXP
                       ? static_cast<void*>(REAL(column))
                       : static_cast<void*>(INTEGER(column));
    std::memcpy(target, start + header->offsets[j],
                n * element_size(header->types[j]));
  }
  UNPROTECT(1);
  return out;
}

extern "C" SEXP nbinom_shared_release(SEXP shared) {
  if (TYPEOF(shared) != EXTPTRSXP) {
    Rf_error("`shared` must be the pointer nbinom_shared_columns() returned");
  }
  release(shared);
  return R_NilValue;
}
