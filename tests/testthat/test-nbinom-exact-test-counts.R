# The count-matrix front end: moments from pooled means and size factors,
# shape checks, and agreement with edgeR's exact test.

counts_a <- matrix(c(12, 30, 0, 7,
                     15, 41, 0, 2,
                     9, 28, 0, 11), nrow = 4,
                   dimnames = list(paste0("g", 1:4), NULL))
counts_b <- matrix(c(20, 12, 0, 6,
                     25, 19, 0, 9), nrow = 4)

test_that("moments come from the pooled mean and the size factors", {
  s_a <- c(0.8, 1, 1.3)
  s_b <- c(1.1, 0.9)
  dispersion <- c(0.1, 0.05, 0.2, 0.3)
  q <- rowSums(cbind(sweep(counts_a, 2, s_a, `/`),
                     sweep(counts_b, 2, s_b, `/`))) / 5
  mu_a <- q * sum(s_a)
  mu_b <- q * sum(s_b)
  expected <- nbinom_exact_test(
    rowSums(counts_a), rowSums(counts_b), mu_a,
    mu_a + dispersion * q^2 * sum(s_a^2), mu_b,
    mu_b + dispersion * q^2 * sum(s_b^2), eps = 0)
  p <- nbinom_exact_test_counts(counts_a, counts_b, dispersion, s_a, s_b,
                                eps = 0)
  expect_equal(p, expected, tolerance = 1e-14)
  expect_named(p, rownames(counts_a))
  expect_identical(p[["g3"]], 1)  # no counts at all: nothing to test
  # A vector is one feature.
  expect_equal(nbinom_exact_test_counts(counts_a[1, ], counts_b[1, ], 0.1,
                                        s_a, s_b, eps = 0),
               unname(expected[1]), tolerance = 1e-14)
})

test_that("shapes and size factors are checked", {
  expect_error(nbinom_exact_test_counts(counts_a, counts_b[1:3, ], 0.1),
               "same number of rows .* not 4 and 3")
  expect_error(nbinom_exact_test_counts(counts_a, counts_b, c(0.1, 0.2)),
               "`dispersion` must have length 1 or 4")
  expect_error(nbinom_exact_test_counts(counts_a, counts_b, 0.1,
                                        size_factors_a = c(1, 1)),
               "`size_factors_a` must be a numeric vector of length 1 or 3")
  expect_error(nbinom_exact_test_counts(counts_a, counts_b, 0.1,
                                        size_factors_b = c(1, 0)),
               "`size_factors_b` must be positive and finite")
  expect_error(nbinom_exact_test_counts(counts_a, counts_b, 0.1,
                                        size_factors_b = c(1, NA)),
               "`size_factors_b` must be positive and finite")
  bad <- counts_b
  bad[2, 2] <- -3
  expect_error(nbinom_exact_test_counts(counts_a, bad, 0.1),
               "`counts_b` must hold .* row 2, column 2 is -3")
  expect_error(nbinom_exact_test_counts(counts_a, counts_b[, 0], 0.1),
               "`counts_b` must have at least one column")
})

test_that("with unit size factors it matches edgeR's exact test", {
  skip_if_not_installed("edgeR")
  # edgeR returns one value for a whole matrix and switches tests when the
  # groups are the same size, so compare one feature at a time, 2 vs 3 and
  # 3 vs 4 samples.
  set.seed(7)
  for (sizes in list(c(2L, 3L), c(3L, 4L))) {
    for (i in 1:6) {
      mu <- c(2, 8, 30, 5, 60, 15)[i]
      fold <- c(1, 3, 0.5, 1, 1.5, 4)[i]
      dispersion <- c(0.1, 0.3, 0.05, 1, 0.02, 0.2)[i]
      y1 <- rnbinom(sizes[1], mu = mu, size = 1 / dispersion)
      y2 <- rnbinom(sizes[2], mu = mu * fold, size = 1 / dispersion)
      expected <- edgeR::exactTestBySmallP(matrix(y1, 1), matrix(y2, 1),
                                           dispersion)
      expect_equal(nbinom_exact_test_counts(y1, y2, dispersion, eps = 0),
                   expected, tolerance = 1e-10)
    }
  }
})
