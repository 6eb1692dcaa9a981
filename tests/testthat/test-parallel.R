# Spreading the features over BiocParallel workers gives the serial result
# bit for bit, whatever the back end, and fits the features back in order.

# Features of very different cost (totals from 0 to tens of thousands), with
# NA, a total of 0 and invalid moments mixed in, so the chunks are uneven and
# the serial-only rules interleave with the parallel sums.
parallel_case <- function() {
  set.seed(7)
  n <- 203L
  mu <- exp(runif(n, log(0.5), log(5e3)))
  k_a <- rnbinom(n, mu = 3 * mu, size = 5)
  k_b <- rnbinom(n, mu = 3 * mu, size = 5)
  k_a[c(5, 60)] <- NA
  k_a[9] <- 0
  k_b[9] <- 0
  var <- 3 * mu + 0.1 * mu^2
  var[17] <- mu[17]
  list(k_a = stats::setNames(k_a, sprintf("f%d", seq_len(n))), k_b = k_b,
       mu_a = 3 * mu, var_a = var, mu_b = 3 * mu, var_b = var)
}

test_that("BPPARAM back ends give results identical to the serial run", {
  skip_if_not_installed("BiocParallel")
  case <- parallel_case()
  run <- function(BPPARAM) {
    suppressWarnings(do.call(nbinom_exact_test,
                             c(case, list(eps = 1e-4, BPPARAM = BPPARAM))))
  }
  serial <- run(NULL)
  expect_identical(sum(is.na(serial)), 3L)

  # Socket workers are separate R processes: they must load the package to
  # find the routine. Two workers at most, the limit of a package check.
  backends <- list(BiocParallel::SerialParam(), BiocParallel::SnowParam(2))
  if (.Platform$OS.type != "windows") {
    backends <- c(backends, list(BiocParallel::MulticoreParam(2)))
  }
  for (bp in backends) {
    expect_identical(run(bp), serial, label = class(bp)[1])
  }
})

test_that("nbinom_exact_test_counts passes BPPARAM through", {
  skip_if_not_installed("BiocParallel")
  skip_on_os("windows")
  set.seed(3)
  counts_a <- matrix(rnbinom(40 * 3, mu = 200, size = 4), 40)
  counts_b <- matrix(rnbinom(40 * 2, mu = 300, size = 4), 40)
  expect_identical(
    nbinom_exact_test_counts(counts_a, counts_b, 0.25,
                             BPPARAM = BiocParallel::MulticoreParam(2)),
    nbinom_exact_test_counts(counts_a, counts_b, 0.25))
})

test_that("BPPARAM must be NULL or a BiocParallel back end", {
  skip_if_not_installed("BiocParallel")
  expect_error(nbinom_exact_test(1, 2, 3, 9, 3, 9, BPPARAM = "multicore"),
               "`BPPARAM` must be NULL or a BiocParallel back end")
  expect_error(nbinom_exact_test(1, 2, 3, 9, 3, 9, BPPARAM = 2L),
               "`BPPARAM`")
})
