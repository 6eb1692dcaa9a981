# nbinom_exact_test: both methods against plain-R references, the tie rule,
# log.p and mid.p, recycling, and what happens to bad counts, NA and moments
# outside a method's model.

# Sizes below 1, unequal probs, exact and near ties, the Poisson limit on one
# or both sides, p = 1 and p far below the smallest double.
exact_cases <- data.frame(
  k_a   = c(0, 1, 3, 3, 12, 40, 7, 250, 60, 2, 9, 4, 3000, 2000, 5000),
  k_b   = c(4, 0, 7, 7, 15, 10, 7, 400, 5, 90, 2, 11, 0, 10, 3),
  mu_a  = c(2, 0.5, 10, 10, 13, 25, 7, 300, 20, 1.5, 4, 6, 1000, 500, 100),
  var_a = c(3, 0.6, 25, 25, 30, 90, 50, 4000, 21, 2, 4, 6, 1100, 600, 300),
  mu_b  = c(2, 3, 10, 10 * (1 - 1e-12), 14, 25, 7, 350, 60, 40, 3, 9, 1000,
            500, 300),
  var_b = c(3, 9, 25, 25 * (1 - 1e-12), 32, 90, 50, 5000, 600, 41, 30, 9,
            1100, 600, 2000)
)

# The cases inside the walk's model (var > mu) with totals it sums quickly.
walk_cases <- exact_cases[exact_cases$var_a > exact_cases$mu_a &
                            exact_cases$var_b > exact_cases$mu_b &
                            exact_cases$k_a + exact_cases$k_b < 1000, ]

run_cases <- function(cases, ...) {
  with(cases, nbinom_exact_test(k_a, k_b, mu_a, var_a, mu_b, var_b, ...))
}

brute_force_cases <- function(cases, mid_p = FALSE) {
  mapply(brute_force_log_p, cases$k_a, cases$k_b, cases$mu_a, cases$var_a,
         cases$mu_b, cases$var_b, MoreArgs = list(mid_p = mid_p))
}

test_that("the exact method agrees with a log-space sum over every split", {
  for (mid_p in c(FALSE, TRUE)) {
    expected <- brute_force_cases(exact_cases, mid_p)
    log_p <- run_cases(exact_cases, log.p = TRUE, mid.p = mid_p)
    # Far below the smallest double only log p is meaningful: compare it
    # absolutely there, and p relatively elsewhere.
    tiny <- expected < log(1e-300)
    expect_true(any(tiny) && any(expected > -1) && any(expected > -5 & expected < -1))
    expect_lt(max(abs(log_p[tiny] - expected[tiny])), 1e-10,
              label = paste("largest log p error, mid.p", mid_p))
    p <- run_cases(exact_cases, mid.p = mid_p)
    expect_equal(p[!tiny], exp(expected[!tiny]), tolerance = 1e-10,
                 info = paste("mid.p", mid_p))
  }
})

test_that("log.p = TRUE is the log of the p-value, finite where p underflows", {
  p <- run_cases(exact_cases)
  log_p <- run_cases(exact_cases, log.p = TRUE)
  shown <- p > 1e-280
  expect_equal(log_p[shown], log(p[shown]), tolerance = 1e-12)
  expect_true(all(is.finite(log_p)))
  expect_true(any(p == 0))
  # The walk reports log(p) of its own p.
  walk <- run_cases(walk_cases, method = "walk")
  expect_identical(run_cases(walk_cases, method = "walk",
                             log.p = TRUE), log(walk))
})

test_that("mid-p takes off half of the ties, which the mirror split shows", {
  # Symmetric moments: the mirror split 7 vs 3 ties with the observed 3 vs 7,
  # so mid-p removes half of both.
  l <- log_split_probs(3, 7, 10, 25, 10, 25)
  tied <- sum(exp(l[c(4, 8)])) / sum(exp(l))
  expect_equal(nbinom_exact_test(3, 7, 10, 25, 10, 25, mid.p = TRUE),
               nbinom_exact_test(3, 7, 10, 25, 10, 25) - tied / 2,
               tolerance = 1e-12)
  # mid-p is never above the p-value; at p = 1 it stays below 1.
  p <- run_cases(exact_cases)
  mid <- run_cases(exact_cases, mid.p = TRUE)
  expect_true(all(mid <= p))
  expect_lt(nbinom_exact_test(5, 5, 10, 25, 10, 25, mid.p = TRUE), 1)
})

test_that("a split tying with the observed one up to rounding counts", {
  # Group B's moments differ from A's by 1e-12, so the mirror split 7 vs 3 is
  # slightly more probable than the observed 3 vs 7.
  mu_b <- 10 * (1 - 1e-12)
  var_b <- 25 * (1 - 1e-12)
  l <- log_split_probs(3, 7, 10, 25, mu_b, var_b)
  expect_gt(l[8], l[4])
  symmetric <- nbinom_exact_test(3, 7, 10, 25, 10, 25)
  for (method in c("exact", "walk")) {
    expect_equal(nbinom_exact_test(3, 7, 10, 25, mu_b, var_b, method = method),
                 symmetric, tolerance = 1e-9, info = method)
  }
  # Without the tolerance the mirror split would drop out of the tail.
  strict <- .Call(calc_pvals, 10L, exp(l[4]), 10, 25, mu_b, var_b, 0)
  expect_lt(strict[2] / strict[1], symmetric - 0.05)
})

test_that("the walk is calc_pvals feature by feature, bit for bit", {
  cases <- walk_cases
  for (eps in c(0, 1e-4, 1e-2)) {
    expected <- mapply(walk_reference_p, cases$k_a, cases$k_b, cases$mu_a,
                       cases$var_a, cases$mu_b, cases$var_b,
                       MoreArgs = list(eps = eps))
    expect_identical(run_cases(cases, method = "walk", eps = eps), expected,
                     info = paste("eps", eps))
  }
  # At the mode with a coarse eps the tail is credited above the total: p is
  # capped at 1.
  expect_identical(nbinom_exact_test(100, 100, 100, 300, 100, 300,
                                     method = "walk", eps = 1e-2), 1)
})

test_that("eps steers the walk only; the options are checked", {
  exact <- run_cases(exact_cases)
  expect_identical(run_cases(exact_cases, eps = 0.1), exact)
  expect_identical(run_cases(exact_cases, method = "exact"), exact)
  walk <- run_cases(walk_cases, method = "walk")
  expect_identical(run_cases(walk_cases, method = "walk", eps = 0L),
                   walk)
  expect_false(identical(run_cases(walk_cases, method = "walk",
                                   eps = 1e-2), walk))

  bad <- list(
    list(method = "fast", msg = "`method` must be one of \"exact\", \"walk\""),
    list(method = 1, msg = "`method` must be one of"),
    list(eps = c(0, 1), msg = "`eps` must be a single number"),
    list(eps = NA_real_, msg = "`eps` must be a single number"),
    list(eps = "0", msg = "`eps` must be a single number"),
    list(log.p = NA, msg = "`log.p` must be TRUE or FALSE"),
    list(log.p = "yes", msg = "`log.p` must be TRUE or FALSE"),
    list(mid.p = c(TRUE, FALSE), msg = "`mid.p` must be TRUE or FALSE"),
    list(mid.p = TRUE, method = "walk",
         msg = "`mid.p = TRUE` needs `method = \"exact\"`"),
    list(rejection.region = "left",
         msg = "`rejection.region` must be one of \"smallp\", \"doubletail\", \"deviance\""),
    list(rejection.region = c("smallp", "deviance"),
         msg = "`rejection.region` must be one of"),
    list(rejection.region = "doubletail", method = "walk",
         msg = "`rejection.region = \"doubletail\"` needs `method = \"exact\"`"),
    list(threads = 0, msg = "`threads` must be a single whole number from 1"),
    list(threads = 1.5, msg = "`threads` must be a single whole number from 1"),
    list(threads = NA_integer_, msg = "`threads` must be a single whole number"),
    list(threads = c(1, 2), msg = "`threads` must be a single whole number"),
    list(threads = "2", msg = "`threads` must be a single whole number")
  )
  for (case in bad) {
    args <- c(list(3, 7, 10, 25, 10, 25), case[names(case) != "msg"])
    expect_error(do.call(nbinom_exact_test, args), case$msg, fixed = TRUE)
  }
})

test_that("the Poisson limit is exact under the exact method, outside the walk", {
  # var == mu on both sides: the split is binomial with A's share of the mean.
  for (k_a in c(0, 4, 9, 30)) {
    expect_equal(nbinom_exact_test(k_a, 12, 6, 6, 9, 9),
                 binom.test(k_a, k_a + 12, p = 6 / 15)$p.value,
                 tolerance = 1e-10, info = paste("k_a", k_a))
  }
  expect_warning(p <- nbinom_exact_test(4, 12, 6, 6, 9, 9, method = "walk"),
                 "outside the walk method's model .* var == mu")
  expect_identical(p, NA_real_)
})

test_that("arguments of length 1 recycle; other lengths are errors", {
  k_a <- c(3, 9, 20)
  expect_identical(
    nbinom_exact_test(k_a, 10, 10, 25, c(8, 12, 20), 25),
    nbinom_exact_test(k_a, rep(10, 3), rep(10, 3), rep(25, 3), c(8, 12, 20),
                      rep(25, 3)))
  expect_error(nbinom_exact_test(k_a, c(1, 2), 10, 25, 10, 25),
               "`k_b` has length 2; every argument must have length 1 or 3")
  # A zero-length argument gives numeric(0) beside arguments of length 1,
  # and is an error beside a longer one.
  expect_identical(nbinom_exact_test(numeric(0), 2, 10, 25, 10, 25),
                   numeric(0))
  expect_identical(nbinom_exact_test(3, 2, numeric(0), 25, 10, 25),
                   numeric(0))
  expect_error(nbinom_exact_test(numeric(0), 1:3, 10, 25, 10, 25),
               "`k_b` has length 3; every argument must have length 1 or 0 \\(`k_a` has length 0\\)")
  expect_error(nbinom_exact_test(1, 2, "10", 25, 10, 25),
               "`mu_a` must be a numeric vector, not character")
})

test_that("counts must be finite non-negative whole numbers that fit", {
  bad <- list(
    list(k_a = c(1, -1), k_b = 1, msg = "`k_a` .* element 2 is -1$"),
    list(k_a = c(1, 2, 2.5), k_b = 1, msg = "`k_a` .* element 3 is 2.5$"),
    list(k_a = 1, k_b = c(0, 12 + 1e-14),
         msg = "`k_b` .* element 2 is 12.00000000000001$"),
    list(k_a = 1, k_b = c(0, Inf), msg = "`k_b` .* element 2 is Inf$"),
    list(k_a = 1, k_b = NaN, msg = "`k_b` .* element 1 is NaN$"),
    list(k_a = c(0, 2^31 - 1), k_b = c(0, 1),
         msg = "`k_a \\+ k_b` must fit an R integer .* element 2 is 2147483648$"),
    list(k_a = 1e300, k_b = 1,
         msg = "`k_a \\+ k_b` must fit an R integer .* element 1 is 1e\\+300$")
  )
  for (case in bad) {
    expect_error(nbinom_exact_test(case$k_a, case$k_b, 10, 25, 10, 25),
                 case$msg)
  }
  # Whole doubles and integers are the same counts.
  expect_identical(nbinom_exact_test(3L, 7L, 10, 25, 10, 25),
                   nbinom_exact_test(3, 7, 10, 25, 10, 25))
})

test_that("NA gives NA silently; moments outside the model warn once", {
  values <- c(3, 7, 10, 25, 12, 30)
  good <- do.call(nbinom_exact_test, as.list(values))
  for (j in seq_along(values)) {
    args <- lapply(seq_along(values), function(i) {
      c(if (i == j) NA else values[i], values[i])
    })
    expect_silent(p <- do.call(nbinom_exact_test, args))
    expect_identical(p, c(NA, good), info = j)
  }

  # A mean not above 0, a variance below the mean, infinite and NaN moments,
  # then one valid feature: one warning that counts them and shows the first.
  mu_a <- c(0, -1, 10, 10, 10, NaN, 10)
  var_a <- c(25, 25, 5, Inf, 25, 25, NaN)
  mu_b <- c(10, 10, 10, 10, -Inf, 10, 10)
  for (method in c("exact", "walk")) {
    expect_warning(
      p <- nbinom_exact_test(3, 7, c(mu_a, 10), c(var_a, 25), c(mu_b, 12), 30,
                             method = method),
      paste0("^7 feature\\(s\\) have moments outside the ", method,
             ".* feature 1: mu_a = 0, var_a = 25, mu_b = 10, var_b = 30"),
      info = method)
    expect_identical(p, c(rep(NA_real_, 7),
                          nbinom_exact_test(3, 7, 10, 25, 12, 30,
                                            method = method)), info = method)
  }
})

test_that("huge means: the exact method tests them, the walk says why not", {
  expect_silent(p <- nbinom_exact_test(3, 7, 1e200, 2e200, 1e200, 3e200))
  expect_true(p > 0 && p <= 1)
  expect_warning(
    walk <- nbinom_exact_test(3, 7, 1e200, 2e200, 1e200, 3e200,
                              method = "walk"),
    "whose squares are finite.* mu_a = 1e\\+200, var_a = 2e\\+200")
  expect_identical(walk, NA_real_)
})

test_that("a total of 0 gives 1 (log 0) whatever the moments, after the NA rule", {
  expect_silent(p <- nbinom_exact_test(c(0, 0, 0), 0, c(10, 0, NA), 25, 10,
                                       c(25, 1, 25)))
  expect_identical(p, c(1, 1, NA))
  for (method in c("exact", "walk")) {
    expect_identical(nbinom_exact_test(0, 0, 10, 10, 10, 10, method = method,
                                       log.p = TRUE), 0, info = method)
  }
})

test_that("names of k_a carry over", {
  p <- nbinom_exact_test(c(gene1 = 3, gene2 = 9), c(7, 1), 10, 25, 10, 25)
  expect_named(p, c("gene1", "gene2"))
  expect_null(names(nbinom_exact_test(3, c(x = 7, y = 1), 10, 25, 10, 25)))
})

test_that("the walk's sums underflowing give NA and a warning, not the exact method's", {
  # Small means and a total far above them: every split probability of the
  # walk is below the smallest normal double.
  expect_warning(p <- nbinom_exact_test(c(600, 3), c(600, 7), 0.5, 1, 0.5, 1,
                                        method = "walk"),
                 "^the walk's split probabilities underflowed for 1 feature")
  expect_identical(p[1], NA_real_)
  expect_silent(log_p <- nbinom_exact_test(600, 600, 0.5, 1, 0.5, 1,
                                           log.p = TRUE))
  expect_equal(log_p, brute_force_log_p(600, 600, 0.5, 1, 0.5, 1),
               tolerance = 1e-10)
})
