# Routine-level calls of Zarvo's native code, valid and invalid, for the
# memory checks (tools/test-memory.sh): the published library's calc_pvals and
# the engine's nbinom_test_features. Every call is made once normally and
# once more with gctorture(TRUE), so that a missing PROTECT or a read of a
# collected object shows up as a wrong result or a crash, and the results must
# agree. Under valgrind the same calls look for invalid reads and writes.
#
#   Rscript tools/memory-check.R [--no-gctorture]

library(Zarvo)
torture <- !("--no-gctorture" %in% commandArgs(trailingOnly = TRUE))
calc_pvals <- getNativeSymbolInfo("calc_pvals", "Zarvo")
# The engine is reached through its registered symbol only.
engine_routine <- getDLLRegisteredRoutines("ZarvoEngine")$.Call$nbinom_test_features

sums <- function(...) .Call(calc_pvals, ...)
engine <- function(...) .Call(engine_routine, ...)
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

# Engine calls: both methods, mid-p and log p, an NA, moments outside the
# model, the walk's underflow, totals of 0 and of 2^31 - 1, no features.
features <- list(k_a = c(3, 40, 0, NA, 3, 5e4, 999000, 12),
                 k_b = c(9, 12, 0, 1, 4, 5e4, 2147483647 - 1e6, 30),
                 mu_a = c(6, 20, 1, 6, 5, 1, 1e6, 0.5),
                 var_a = c(12, 80, 2, 12, 4, 1.01, 1.5e6, 0.9),
                 mu_b = c(6, 20, 1, 6, 5, 1, 2147483647 - 1e6, 4),
                 var_b = c(12, 80, 2, 12, 9, 1.01, (2147483647 - 1e6) * 1.001, 4))
engine_call <- function(method = 0L, eps = 0, log_p = FALSE, mid_p = FALSE,
                        f = features, threads = 1L) {
  c(unname(f), list(method, eps, log_p, mid_p, 0L, threads))
}
# The walk steps over every split of a narrow peak in 2^31 - 1 (minutes under
# valgrind), so it leaves that feature out.
walk_features <- lapply(features, `[`, -7)
engine_valid <- list(
  engine_call(),
  engine_call(log_p = TRUE, mid_p = TRUE),
  engine_call(method = 1L, eps = 1e-4, f = walk_features),
  engine_call(method = 1L, eps = 0, log_p = TRUE, f = walk_features),
  engine_call(f = lapply(features, `[`, integer(0))),
  engine_call(threads = 3L)
)
engine_invalid_names <- c("k_a", "k_b", "k_a", "k_a + k_b", "mu_a", "var_b",
                          "method", "eps", "log_p", "mid_p", "region",
                          "threads")
engine_invalid <- list(
  list(3L, 9, 6, 12, 6, 12, 0L, 0, FALSE, FALSE, 0L, 1L),
  list(3, c(9, 1), 6, 12, 6, 12, 0L, 0, FALSE, FALSE, 0L, 1L),
  list(-3, 9, 6, 12, 6, 12, 0L, 0, FALSE, FALSE, 0L, 1L),
  list(2^31 - 2, 9, 6, 12, 6, 12, 0L, 0, FALSE, FALSE, 0L, 1L),
  list(3, 9, "6", 12, 6, 12, 0L, 0, FALSE, FALSE, 0L, 1L),
  list(3, 9, 6, 12, 6, NULL, 0L, 0, FALSE, FALSE, 0L, 1L),
  list(3, 9, 6, 12, 6, 12, 2L, 0, FALSE, FALSE, 0L, 1L),
  list(3, 9, 6, 12, 6, 12, 0L, c(0, 1), FALSE, FALSE, 0L, 1L),
  list(3, 9, 6, 12, 6, 12, 0L, 0, NA, FALSE, 0L, 1L),
  list(3, 9, 6, 12, 6, 12, 1L, 0, FALSE, TRUE, 0L, 1L),
  list(3, 9, 6, 12, 6, 12, 0L, 0, FALSE, FALSE, 3L, 1L),
  list(3, 9, 6, 12, 6, 12, 0L, 0, FALSE, FALSE, 0L, 0L)
)

run_all <- function() {
  list(
    valid = lapply(valid, function(a) do.call(sums, a)),
    invalid = lapply(invalid, function(a) caught(do.call(sums, a))),
    engine_valid = lapply(engine_valid, function(a) do.call(engine, a)),
    engine_invalid = lapply(engine_invalid,
                            function(a) caught(do.call(engine, a))),
    # The count-table route: its routine, the moments and the checks, on
    # integer and double tables, one with a missing count.
    counts = if (exists("nbinom_exact_test_counts", asNamespace("Zarvo"))) {
      a <- matrix(c(3L, 40L, 0L, NA, 5L, 2L, 0L, 1L), 4)
      b <- matrix(c(9L, 12L, 0L, 4L), 4)
      list(Zarvo::nbinom_exact_test_counts(a, b, c(0.1, 0.2, 0, 0.3),
                                           threads = 2L),
           Zarvo::nbinom_exact_test_counts(a + 0, b + 0, 0.1, c(1, 2), 3),
           caught(Zarvo::nbinom_exact_test_counts(a, b - 20L, 0.1)))
    },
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
  mapply(grepl, invalid_names, reference$invalid, fixed = TRUE),
  vapply(reference$engine_valid, function(r) identical(names(r), c("p", "status", "terms")), NA),
  mapply(grepl, paste0("`", engine_invalid_names, "`"),
         reference$engine_invalid, fixed = TRUE)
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
            length(valid) + length(engine_valid),
            length(invalid) + length(engine_invalid),
            if (torture) ", with and without gctorture," else ""))
