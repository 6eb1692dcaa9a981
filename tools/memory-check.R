# Routine-level calls of Zarvo's native code, valid and invalid, for the
# memory checks (tools/test-memory.sh): every call is made once normally and
# once more with gctorture(TRUE), so that a missing PROTECT or a read of a
# collected object shows up as a wrong result or a crash, and the results must
# agree. Under valgrind the same calls look for invalid reads and writes.
#
#   Rscript tools/memory-check.R [--no-gctorture]

library(Zarvo)
torture <- !("--no-gctorture" %in% commandArgs(trailingOnly = TRUE))
calc_pvals <- getNativeSymbolInfo("calc_pvals", "Zarvo")

sums <- function(...) .Call(calc_pvals, ...)
caught <- function(expr) {
  tryCatch({ expr; "no error" }, error = function(e) conditionMessage(e))
}

# Valid calls: small and large totals, both ends of the split point, exact and
# strided walks, NaN and infinite moments that flow through, extra elements.
valid <- list(
  list(30L, 0.01, 10, 30, 15, 40, 1e-4),
  list(0L, 1, 2, 5, 3, 7, 1e-4),
  list(10L, 1, 2, 4, 1e-20, 2e-20, 1e-4),
  list(500L, 1e-6, 200, 4000, 300, 9000, 0),
  list(100000L, 1e-12, 5e4, 3e7, 5e4, 3e7, 1e-4),
  list(.Machine$integer.max, 1e-12, 1e9, 1e17, 1e9, 1e17, 1e-2),
  list(50L, NaN, 10, 30, 15, 40, 1e-4),
  list(50L, 0.5, 10, NaN, 15, 40, 1e-4),
  list(50L, 0.5, 10, Inf, 15, 40, NaN),
  list(50L, 0.5, 10, 5, 15, 40, 1e-4),
  list(c(40L, 1L), c(0.01, 2), c(10, 1), c(30, 1), c(15, 1), c(40, 1), 1e-4)
)
# Invalid calls: wrong types, empty vectors, NA total, undefined split point;
# each error must name the argument (or the split point).
invalid_names <- c("k_sum", "k_sum", "k_sum", "p_obs", "mu_a", "var_a", "mu_b",
                   "var_b", "eps", "split point", "split point", "split point")
invalid <- list(
  list(30, 0.01, 10, 30, 15, 40, 1e-4),
  list(integer(0), 0.01, 10, 30, 15, 40, 1e-4),
  list(NA_integer_, 0.01, 10, 30, 15, 40, 1e-4),
  list(30L, "0.01", 10, 30, 15, 40, 1e-4),
  list(30L, 0.01, numeric(0), 30, 15, 40, 1e-4),
  list(30L, 0.01, 10, 30L, 15, 40, 1e-4),
  list(30L, 0.01, 10, 30, NULL, 40, 1e-4),
  list(30L, 0.01, 10, 30, 15, list(40), 1e-4),
  list(30L, 0.01, 10, 30, 15, 40, TRUE),
  list(30L, 0.01, 0, 30, 0, 40, 1e-4),
  list(30L, 0.01, NaN, 30, 15, 40, 1e-4),
  list(.Machine$integer.max, 0.01, 1, 2, -1 + 1e-12, 2, 1e-4)
)

run_all <- function() {
  list(
    valid = lapply(valid, function(a) do.call(sums, a)),
    invalid = lapply(invalid, function(a) caught(do.call(sums, a))),
    test = if (exists("nbinom_exact_test", asNamespace("Zarvo"))) {
      suppressWarnings(Zarvo::nbinom_exact_test(
        k_a = c(a = 3, b = 40, c = 0, d = 7), k_b = c(9, 12, 0, NA),
        mu_a = c(6, 20, 1, 5), var_a = c(12, 80, 2, 9),
        mu_b = c(6, 20, 1, -1), var_b = c(12, 80, 2, 9)))
    }
  )
}

reference <- run_all()
stopifnot(
  all(vapply(reference$valid, length, 0L) == 2L),
  mapply(grepl, invalid_names, reference$invalid, fixed = TRUE)
)
if (torture) {
  gctorture(TRUE)
  tortured <- run_all()
  gctorture(FALSE)
  if (!identical(tortured, reference)) {
    str(tortured)
    str(reference)
    stop("results under gctorture(TRUE) differ from the normal ones")
  }
}
cat(sprintf("memory check: %d valid and %d invalid calls%s agree\n",
            length(valid), length(invalid),
            if (torture) ", with and without gctorture," else ""))
