# The R-level test: p-values from the two sums, the tie rule, recycling, and
# what happens to bad counts, NA and moments outside the model.

split_prob <- function(k_a, k_b, mu_a, var_a, mu_b, var_b) {
  dnbinom(k_a, (mu_a * mu_a) / (var_a - mu_a), mu_a / var_a) *
    dnbinom(k_b, (mu_b * mu_b) / (var_b - mu_b), mu_b / var_b)
}

# Every split of the total, in plain R, with the same tie tolerance.
brute_force_p <- function(k_a, k_b, mu_a, var_a, mu_b, var_b) {
  k <- 0:(k_a + k_b)
  probs <- split_prob(k, k_a + k_b - k, mu_a, var_a, mu_b, var_b)
  p_obs <- split_prob(k_a, k_b, mu_a, var_a, mu_b, var_b)
  min(1, sum(probs[probs <= p_obs * (1 + 1e-7)]) / sum(probs))
}

small_cases <- data.frame(
  k_a   = c(0, 1, 3, 12, 40, 7, 250, 60, 2),
  k_b   = c(4, 0, 7, 15, 10, 7, 400, 5, 90),
  mu_a  = c(2, 0.5, 10, 13, 25, 7, 300, 20, 1.5),
  var_a = c(3, 0.6, 25, 30, 90, 50, 4000, 21, 2),
  mu_b  = c(2, 3, 10, 14, 25, 7, 350, 60, 40),
  var_b = c(3, 9, 25, 32, 90, 50, 5000, 600, 41)
)

test_that("the default (eps = 0) is exact; a small eps > 0 stays close", {
  expected <- do.call(mapply, c(list(FUN = brute_force_p), small_cases))
  exact <- with(small_cases,
                nbinom_exact_test(k_a, k_b, mu_a, var_a, mu_b, var_b))
  expect_equal(exact, expected, tolerance = 1e-12)
  approx <- with(small_cases,
                 nbinom_exact_test(k_a, k_b, mu_a, var_a, mu_b, var_b,
                                   eps = 1e-6))
  expect_equal(approx, expected, tolerance = 0.01)
  # The cases span the whole range, so the comparison is not all p = 1.
  expect_true(min(expected) < 1e-4 && max(expected) == 1)
})

test_that("a split tying with the observed one up to rounding counts", {
  # Group B's moments differ from A's by 1e-12, so the mirror split 7 vs 3 is
  # 2.4e-12 (relative) more probable than the observed 3 vs 7.
  mu_b <- 10 * (1 - 1e-12)
  var_b <- 25 * (1 - 1e-12)
  p_obs <- split_prob(3, 7, 10, 25, mu_b, var_b)
  expect_gt(split_prob(7, 3, 10, 25, mu_b, var_b), p_obs)

  symmetric <- nbinom_exact_test(3, 7, 10, 25, 10, 25, eps = 0)
  expect_equal(nbinom_exact_test(3, 7, 10, 25, mu_b, var_b, eps = 0),
               symmetric, tolerance = 1e-9)
  # Without the tolerance the mirror split would drop out of the tail.
  strict <- .Call(Zarvo:::calc_pvals, 10L, p_obs, 10, 25, mu_b, var_b, 0)
  expect_lt(strict[2] / strict[1], symmetric - 0.05)
})

test_that("the observed split always counts and p never exceeds 1", {
  # At the mode with a coarse eps the tail is credited above the total.
  p_obs <- split_prob(100, 100, 100, 300, 100, 300)
  sums <- .Call(Zarvo:::calc_pvals, 200L, p_obs * (1 + 1e-7), 100, 300, 100,
                300, 1e-2)
  expect_gt(sums[2] / sums[1], 1)
  expect_identical(nbinom_exact_test(100, 100, 100, 300, 100, 300, eps = 1e-2),
                   1)

  k_a <- 0:60
  p <- nbinom_exact_test(k_a, 60 - k_a, 30, 200, 30, 200, eps = 1e-2)
  expect_true(all(p <= 1))
  exact <- nbinom_exact_test(k_a, 60 - k_a, 30, 200, 30, 200, eps = 0)
  expect_true(all(exact >= split_prob(k_a, 60 - k_a, 30, 200, 30, 200)))
})

test_that("arguments of length 1 recycle; other lengths are errors", {
  k_a <- c(3, 9, 20)
  expect_identical(
    nbinom_exact_test(k_a, 10, 10, 25, c(8, 12, 20), 25),
    nbinom_exact_test(k_a, rep(10, 3), rep(10, 3), rep(25, 3), c(8, 12, 20),
                      rep(25, 3)))
  expect_error(nbinom_exact_test(k_a, c(1, 2), 10, 25, 10, 25),
               "`k_b` has length 2; every argument must have length 1 or 3")
  expect_identical(nbinom_exact_test(numeric(0), 2, 10, 25, 10, 25),
                   numeric(0))
  expect_error(nbinom_exact_test(numeric(0), 1:3, 10, 25, 10, 25),
               "`k_b` has length 3; every argument must have length 1 or 0")
  expect_error(nbinom_exact_test(1, 2, "10", 25, 10, 25),
               "`mu_a` must be a numeric vector, not character")
  expect_error(nbinom_exact_test(1, 2, 10, 25, 10, 25, eps = c(0, 1)),
               "`eps` must be a single number")
  expect_error(nbinom_exact_test(1, 2, 10, 25, 10, 25, eps = NA_real_),
               "`eps` must be a single number")
})

test_that("counts must be finite non-negative whole numbers that fit", {
  bad <- list(
    list(k_a = c(1, -1), k_b = 1, msg = "`k_a` .* element 2 is -1"),
    list(k_a = c(1, 2, 2.5), k_b = 1, msg = "`k_a` .* element 3 is 2.5"),
    list(k_a = 1, k_b = c(0, Inf), msg = "`k_b` .* element 2 is Inf"),
    list(k_a = 1, k_b = NaN, msg = "`k_b` .* element 1 is NaN"),
    list(k_a = c(0, 2^31 - 1), k_b = c(0, 1),
         msg = "`k_a \\+ k_b` must fit an R integer .* element 2")
  )
  for (case in bad) {
    expect_error(nbinom_exact_test(case$k_a, case$k_b, 10, 25, 10, 25),
                 case$msg)
  }
  # Whole doubles and integers are the same counts.
  expect_identical(nbinom_exact_test(3L, 7L, 10, 25, 10, 25),
                   nbinom_exact_test(3, 7, 10, 25, 10, 25))
})

test_that("NA gives NA silently; moments outside the model give NA and a warning", {
  good <- nbinom_exact_test(3, 7, 10, 25, 12, 30)
  na_cases <- list(c(NA, 7, 10, 25, 12, 30), c(3, NA, 10, 25, 12, 30),
                   c(3, 7, NA, 25, 12, 30), c(3, 7, 10, NA, 12, 30),
                   c(3, 7, 10, 25, NA, 30), c(3, 7, 10, 25, 12, NA))
  for (case in na_cases) {
    args <- lapply(seq_len(6), function(j) c(case[j], c(3, 7, 10, 25, 12, 30)[j]))
    expect_silent(p <- do.call(nbinom_exact_test, unname(args)))
    expect_identical(p, c(NA, good))
  }

  # Mean 0 (where the routine's split point is undefined), variance equal to
  # or below the mean, NaN and infinite moments; then one valid feature.
  mu_a <- c(0, 10, 10, NaN, 10, 10)
  var_a <- c(25, 10, 5, 25, Inf, 25)
  mu_b <- c(0, 10, 10, 10, 10, -Inf)
  expect_warning(
    p <- nbinom_exact_test(c(3, 3, 3, 3, 3, 3, 3), 7, c(mu_a, 10),
                           c(var_a, 25), c(mu_b, 12), 30),
    "^6 feature\\(s\\) have moments outside the model")
  expect_identical(p, c(rep(NA_real_, 6), good))
})

test_that("a total of 0 gives 1 whatever the moments, after the NA rule", {
  expect_silent(p <- nbinom_exact_test(c(0, 0, 0), 0, c(10, 0, NA), 25, 10,
                                       c(25, 1, 25)))
  expect_identical(p, c(1, 1, NA))
})

test_that("names of k_a carry over", {
  p <- nbinom_exact_test(c(gene1 = 3, gene2 = 9), c(7, 1), 10, 25, 10, 25)
  expect_named(p, c("gene1", "gene2"))
  expect_null(names(nbinom_exact_test(3, c(x = 7, y = 1), 10, 25, 10, 25)))
})

test_that("sums that underflow at every split give NA and a warning", {
  # mu^2 underflows, so each group's size is 0: a point mass at 0 for both,
  # and no split of a positive total has a positive probability.
  expect_warning(p <- nbinom_exact_test(5, 5, 1e-200, 2e-200, 1e-200, 2e-200),
                 "underflowed to 0 at every split")
  expect_identical(p, NA_real_)
})
