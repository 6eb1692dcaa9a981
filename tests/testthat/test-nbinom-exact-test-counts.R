# The count-table front end: moments from pooled means and size factors, the
# shape rules that line two tables up, the checks of dispersions and size
# factors, the Poisson limit, and agreement with edgeR's exact test.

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
  for (method in c("exact", "walk")) {
    expected <- nbinom_exact_test(
      rowSums(counts_a), rowSums(counts_b), mu_a,
      mu_a + dispersion * q^2 * sum(s_a^2), mu_b,
      mu_b + dispersion * q^2 * sum(s_b^2), method = method)
    p <- nbinom_exact_test_counts(counts_a, counts_b, dispersion, s_a, s_b,
                                  method = method)
    expect_equal(p, expected, tolerance = 1e-14, info = method)
  }
  expect_named(p, rownames(counts_a))
  expect_identical(p[["g3"]], 1)  # no counts at all: nothing to test
  # log.p and mid.p reach the test.
  expect_equal(nbinom_exact_test_counts(counts_a, counts_b, dispersion,
                                        log.p = TRUE, mid.p = TRUE),
               log(nbinom_exact_test_counts(counts_a, counts_b, dispersion,
                                            mid.p = TRUE)),
               tolerance = 1e-12)
  expect_error(nbinom_exact_test_counts(counts_a, counts_b, 0.1,
                                        method = "walk", mid.p = TRUE),
               "`mid.p = TRUE` needs `method = \"exact\"`")
})

test_that("the engine's moments are the R formulas' to the bit, from integer and double tables", {
  set.seed(21)
  a <- matrix(rnbinom(50 * 3, mu = 40, size = 2), 50)
  b <- matrix(rnbinom(50 * 2, mu = 90, size = 2), 50)
  a[7, 2] <- NA
  s_a <- c(0.8, 1, 1.3)
  s_b <- c(1.1, 0.9)
  dispersion <- runif(50, 0, 0.5)
  dispersion[9] <- NA
  q <- (rowSums(sweep(a, 2, s_a, `/`)) + rowSums(sweep(b, 2, s_b, `/`))) / 5
  mu_a <- q * sum(s_a)
  mu_b <- q * sum(s_b)
  want <- list(k_a = rowSums(a), k_b = rowSums(b), mu_a = mu_a,
               var_a = mu_a + dispersion * q^2 * sum(s_a^2), mu_b = mu_b,
               var_b = mu_b + dispersion * q^2 * sum(s_b^2))
  want <- lapply(want, function(x) { x[is.na(x)] <- NA_real_; x })
  want$mu_a[9] <- want$mu_b[9] <- NA_real_  # a feature without a dispersion
  ns <- asNamespace("Zarvo")
  double_a <- a
  storage.mode(double_a) <- "double"
  double_b <- b
  storage.mode(double_b) <- "double"
  from_double <- ns$moments_from_counts(double_a, double_b, dispersion, s_a, s_b)
  expect_identical(from_double, want)
  expect_identical(ns$moments_from_counts(a, b, dispersion, s_a, s_b), want)
  # The tests agree too, on any number of threads, and mixed tables work.
  p <- nbinom_exact_test_counts(double_a, double_b, dispersion, s_a, s_b)
  expect_identical(p, suppressWarnings(do.call(nbinom_exact_test, want)))
  expect_identical(nbinom_exact_test_counts(a, b, dispersion, s_a, s_b,
                                            threads = 4), p)
  expect_identical(nbinom_exact_test_counts(a, double_b, dispersion, s_a, s_b), p)
  expect_identical(sum(is.na(p)), 2L)
})

test_that("size factors are relative: any common scale gives the same p", {
  s_a <- c(0.8, 1, 1.3)
  s_b <- c(1.1, 0.9)
  p <- nbinom_exact_test_counts(counts_a, counts_b, 0.1, s_a, s_b)
  # For instance library sizes in reads rather than factors around 1.
  expect_equal(nbinom_exact_test_counts(counts_a, counts_b, 0.1, s_a * 2.7e6,
                                        s_b * 2.7e6), p, tolerance = 1e-12)
  expect_equal(nbinom_exact_test_counts(counts_a, counts_b, 0.1, s_a / 3,
                                        s_b / 3), p, tolerance = 1e-12)
})

test_that("dispersion 0 is the Poisson limit: a binomial test of the split", {
  set.seed(11)
  a <- matrix(rpois(30, 20), 10)
  b <- matrix(rpois(20, 35), 10)
  # Equal size factors: group A's expected share is 3 of 5 samples; with
  # size factors it is A's part of their sum.
  for (s in list(list(1, 1), list(c(0.5, 1, 2), c(1.5, 0.7)))) {
    share <- sum(rep_len(s[[1]], 3)) /
      (sum(rep_len(s[[1]], 3)) + sum(rep_len(s[[2]], 2)))
    expected <- mapply(function(k_a, k_b) {
      binom.test(k_a, k_a + k_b, p = share)$p.value
    }, rowSums(a), rowSums(b))
    expect_equal(nbinom_exact_test_counts(a, b, 0, s[[1]], s[[2]]), expected,
                 tolerance = 1e-10)
  }
  expect_warning(p <- nbinom_exact_test_counts(a, b, 0, method = "walk"),
                 "^10 feature\\(s\\) have moments outside the walk method's model")
  expect_true(all(is.na(p)))
})

test_that("a plain vector is shaped by the other table, never silently", {
  direct <- nbinom_exact_test_counts(counts_a[, 1, drop = FALSE],
                                     counts_b[, 1, drop = FALSE], 0.1)
  expect_length(direct, 4)
  # One sample per group as one-column matrices: one p-value per row, from
  # the pooled mean q of the two samples.
  q <- (counts_a[, 1] + counts_b[, 1]) / 2
  expect_equal(direct, nbinom_exact_test(counts_a[, 1], counts_b[, 1], q,
                                         q + 0.1 * q^2, q, q + 0.1 * q^2),
               tolerance = 1e-14)
  # Beside a matrix with 4 rows a vector of length 4 is one count per
  # feature, on either side, with tagwise dispersions too.
  expect_identical(nbinom_exact_test_counts(counts_a[, 1, drop = FALSE],
                                            counts_b[, 1], 0.1), direct)
  expect_identical(unname(nbinom_exact_test_counts(counts_a[, 1],
                                                   counts_b[, 1, drop = FALSE],
                                                   0.1)), unname(direct))
  tagwise <- c(0.1, 0.2, 0.3, 0.4)
  expect_identical(nbinom_exact_test_counts(counts_a[, 1, drop = FALSE],
                                            counts_b[, 1], tagwise),
                   nbinom_exact_test_counts(counts_a[, 1, drop = FALSE],
                                            counts_b[, 1, drop = FALSE],
                                            tagwise))
  # Any other length does not line up.
  expect_error(nbinom_exact_test_counts(counts_a, c(1, 2, 3), 0.1),
               paste0("`counts_b` is a plain vector of length 3 beside ",
                      "`counts_a`, a matrix with 4 rows"))

  # Beside a one-row matrix, or another vector, a vector is one feature's
  # samples.
  one <- nbinom_exact_test_counts(counts_a[1, , drop = FALSE],
                                  counts_b[1, , drop = FALSE], 0.1)
  expect_equal(nbinom_exact_test_counts(counts_a[1, , drop = FALSE],
                                        counts_b[1, ], 0.1), one)
  expect_equal(nbinom_exact_test_counts(counts_a[1, ], counts_b[1, ], 0.1),
               unname(one))
  # ... unless one dispersion per element says several features were meant.
  expect_error(nbinom_exact_test_counts(c(5, 9, 2), c(7, 3, 4),
                                        c(0.1, 0.2, 0.3)),
               "plain vectors, which are read as the samples of one feature, but `dispersion` has 3 values; .* one-column matrices")
})

test_that("row names on one side name the result; on both they must agree", {
  unnamed <- unname(counts_a)
  expect_named(nbinom_exact_test_counts(unnamed, counts_b, 0.1), NULL)
  named_b <- counts_b
  rownames(named_b) <- paste0("f", 1:4)
  expect_named(nbinom_exact_test_counts(unnamed, named_b, 0.1),
               paste0("f", 1:4))
  same <- counts_b
  rownames(same) <- rownames(counts_a)
  expect_identical(nbinom_exact_test_counts(counts_a, same, 0.1),
                   nbinom_exact_test_counts(counts_a, counts_b, 0.1))

  reordered <- counts_b
  rownames(reordered) <- c("g1", "g3", "g2", "g4")
  expect_error(nbinom_exact_test_counts(counts_a, reordered, 0.1),
               paste0("same row names in a different order: row 2 is \"g2\" ",
                      "in `counts_a` but \"g3\" in `counts_b`"),
               fixed = TRUE)
  other <- counts_b
  rownames(other) <- c("g1", "g2", "x", "g4")
  expect_error(nbinom_exact_test_counts(counts_a, other, 0.1),
               paste0("different row names: row 3 is \"g3\" in `counts_a` ",
                      "but \"x\" in `counts_b`; \"g3\" is not a row name of ",
                      "`counts_b`"), fixed = TRUE)
})

test_that("count tables are checked, with messages that say what was meant", {
  expect_error(nbinom_exact_test_counts(counts_a, counts_b[1:3, ], 0.1),
               "same number of rows .* not 4 and 3")
  expect_error(nbinom_exact_test_counts(counts_a, counts_b[, 0], 0.1),
               "`counts_b` must have at least one column")
  character_counts <- counts_a
  storage.mode(character_counts) <- "character"
  expect_error(nbinom_exact_test_counts(character_counts, counts_b, 0.1),
               "`counts_a` must hold numeric counts .* not a character matrix")
  expect_error(nbinom_exact_test_counts(counts_a,
                                        data.frame(x = 1:4, y = letters[1:4]),
                                        0.1),
               "`counts_b` must hold numeric counts .* not a data frame")
  expect_identical(nbinom_exact_test_counts(counts_a, as.data.frame(counts_b),
                                            0.1),
                   nbinom_exact_test_counts(counts_a, counts_b, 0.1))

  bad <- list(
    list(-3, "row 2, column 2 is -3$"),
    list(12 + 1e-14, "row 2, column 2 is 12.00000000000001$"),
    list(NaN, "row 2, column 2 is NaN$")
  )
  for (case in bad) {
    b <- counts_b
    b[2, 2] <- case[[1]]
    expect_error(nbinom_exact_test_counts(counts_a, b, 0.1),
                 paste("`counts_b` must hold finite, non-negative whole",
                       "numbers or NA;", case[[2]]))
  }
  expect_error(nbinom_exact_test_counts(c(1, 2.5), c(3, 4), 0.1),
               "`counts_a` .* element 2 is 2.5$")
  huge <- counts_b
  huge[3, 1] <- 1e300
  expect_error(nbinom_exact_test_counts(counts_a, huge, 0.1),
               "must fit an R integer .* row 3 is 1e\\+300$")
  # NA counts make their feature NA, silently.
  b <- counts_b
  b[2, 1] <- NA
  expect_silent(p <- nbinom_exact_test_counts(counts_a, b, 0.1))
  expect_identical(is.na(p), c(g1 = FALSE, g2 = TRUE, g3 = FALSE, g4 = FALSE))
})

test_that("no features give numeric(0)", {
  expect_identical(nbinom_exact_test_counts(counts_a[0, ], counts_b[0, ], 0.1),
                   numeric(0))
  expect_identical(nbinom_exact_test_counts(counts_a[0, ], numeric(0), 0.1),
                   numeric(0))
  # Beside another vector, an empty one is a feature without samples.
  expect_error(nbinom_exact_test_counts(numeric(0), c(1, 2), 0.1),
               "`counts_a` must have at least one column (sample)",
               fixed = TRUE)
})

test_that("dispersions and size factors are checked by name", {
  expect_error(nbinom_exact_test_counts(counts_a, counts_b, c(0.1, 0.2)),
               "`dispersion` must have length 1 or 4 (one per feature",
               fixed = TRUE)
  expect_error(nbinom_exact_test_counts(counts_a[1, ], counts_b[1, ],
                                        numeric(0)),
               "`dispersion` must have length 1 (one feature), not 0",
               fixed = TRUE)
  expect_error(nbinom_exact_test_counts(counts_a, counts_b, "0.1"),
               "`dispersion` must be a numeric vector")
  for (bad in list(c(0.1, -0.2, 0.1, 0.1), c(0.1, 0.1, Inf, 0.1),
                   c(NaN, 0.1, 0.1, 0.1))) {
    expect_error(nbinom_exact_test_counts(counts_a, counts_b, bad),
                 "^`dispersion` must hold finite numbers at or above 0 .* element [123] is",
                 info = deparse(bad))
  }
  # NA (a dispersion that could not be estimated) makes its feature NA.
  expect_silent(p <- nbinom_exact_test_counts(counts_a, counts_b,
                                              c(0.1, NA, 0.1, 0.1)))
  expect_identical(is.na(unname(p)), c(FALSE, TRUE, FALSE, FALSE))

  expect_error(nbinom_exact_test_counts(counts_a, counts_b, 0.1,
                                        size_factors_a = c(1, 1)),
               paste0("`size_factors_a` must be a numeric vector of length 1 ",
                      "or 3 (one per column of `counts_a`), not numeric of ",
                      "length 2"), fixed = TRUE)
  expect_error(nbinom_exact_test_counts(counts_a[, 1, drop = FALSE], counts_b,
                                        0.1, size_factors_a = c(1, 1)),
               "`size_factors_a` must be a numeric vector of length 1 (`counts_a` has one column)",
               fixed = TRUE)
  expect_error(nbinom_exact_test_counts(counts_a, counts_b, 0.1,
                                        size_factors_b = c(1, 0)),
               "`size_factors_b` must be positive and finite; element 2 is 0")
  expect_error(nbinom_exact_test_counts(counts_a, counts_b, 0.1,
                                        size_factors_b = c(1, NA)),
               "`size_factors_b` must be positive and finite; element 2 is NA")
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
      for (method in c("exact", "walk")) {
        expect_equal(nbinom_exact_test_counts(y1, y2, dispersion,
                                              method = method),
                     expected, tolerance = 1e-10, info = method)
      }
    }
  }
})
