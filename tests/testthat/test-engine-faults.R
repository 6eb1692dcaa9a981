# Faults once found in the exact engine, through the R function: each
# against a reference of its own (log-gamma densities in plain R, the
# binomial limit, a long-double recurrence).

# log P(split) for every split from log-gamma functions, without R's
# densities: tiny sizes and means are exact here.
lgamma_log_split_probs <- function(n, mu_a, var_a, mu_b, var_b) {
  density <- function(x, mu, var) {
    if (var == mu) return(x * log(mu) - mu - lgamma(x + 1))
    theta <- (var - mu) / mu
    size <- mu / theta
    lgamma(x + size) - lgamma(size) - lgamma(x + 1) +
      size * log(size / (size + mu)) + x * log(mu / (size + mu))
  }
  k <- 0:n
  density(k, mu_a, var_a) + density(n - k, mu_b, var_b)
}

log_p_from <- function(l, k_a) {
  log_sum_exp(l[l <= l[k_a + 1] + log1p(tie_tolerance)]) - log_sum_exp(l)
}

test_that("log p stays right where p is far below the smallest double", {
  # A size far below a tiny mean beside a tiny Poisson mean: every step
  # between splits is a factor of 1e30 or more. Splits 1 ... 4 were left out
  # of the tail (-1983.8725 for -1983.1942).
  got <- nbinom_exact_test(c(0, 0), c(30, 24), 1.5e-27, 1.5e80, 7.1e-33,
                           7.1e-33, log.p = TRUE)
  want <- c(log_p_from(lgamma_log_split_probs(30, 1.5e-27, 1.5e80, 7.1e-33,
                                              7.1e-33), 0),
            log_p_from(lgamma_log_split_probs(24, 1.5e-27, 1.5e80, 7.1e-33,
                                              7.1e-33), 0))
  expect_lt(max(want), -745)
  expect_equal(got, want, tolerance = 1e-10)
})

test_that("means and variances up to the largest double are inside the model", {
  # Sizes of some 1e308 beside counts of a few: each group is Poisson with
  # mean mu / (1 + theta), and the split binomial with their odds.
  log_m <- function(mu, var) log(mu) - log1p((var - mu) / mu)
  binomial_log_p <- function(k_a, n, log_odds) {
    k <- 0:n
    log_p_from(k * log_odds - lgamma(k + 1) - lgamma(n - k + 1), k_a)
  }
  expect_silent(got <- nbinom_exact_test(c(5, 3), c(5, 1), 1e308, 1.7e308,
                                         c(1e-300, 1e308), c(1e-300, 1.2e308),
                                         log.p = TRUE))
  want <- c(binomial_log_p(5, 10, log_m(1e308, 1.7e308) - log_m(1e-300, 1e-300)),
            binomial_log_p(3, 4, log_m(1e308, 1.7e308) - log_m(1e308, 1.2e308)))
  expect_equal(got, want, tolerance = 1e-10)
})

test_that("a total near 2^31 - 1 with tiny means is right to 1e-10", {
  skip_on_cran()  # some 10 seconds: every one of the 2.1e9 splits is summed
  # The reference is a long-double recurrence over every split (two passes,
  # 85 s); the engine was off by 1.4e-5 (0.8263072).
  p <- nbinom_exact_test(1895552470, 251931177, 3.358e-6,
                         3.358e-6 * (1 + 1.1155e-6), 1.301e-6,
                         1.301e-6 * (1 + 1.1155e-6))
  expect_equal(p, 0.826295612610743, tolerance = 1e-10)
})

test_that("the walk is NA with a warning where its prob has lost its digits", {
  # var a hair above mu: prob = mu / var rounds to within 1e-16 of 1, so
  # 1 - prob, some 1e-15, keeps few digits; the walk was 18% off.
  expect_warning(p <- nbinom_exact_test(c(7, 7), 0, 1e-4,
                                        1e-4 * (1 + c(1e-15, 1e-4)), 0.1,
                                        0.1 * (1 + c(1e-15, 1e-4)),
                                        method = "walk"),
                 paste0("^the walk's parametrisation lost the digits its ",
                        "p-value needs for 1 feature\\(s\\).*The first is ",
                        "feature 1: mu_a = 0.0001,"))
  expect_identical(p[1], NA_real_)
  # theta = 1e-4 keeps them: the walk's value, the exact method's to 1e-8.
  expect_equal(p[2], nbinom_exact_test(7, 0, 1e-4, 1e-4 * (1 + 1e-4), 0.1,
                                       0.1 * (1 + 1e-4)),
               tolerance = 1e-8)
  expect_silent(exact <- nbinom_exact_test(7, 0, 1e-4, 1e-4 * (1 + 1e-15),
                                           0.1, 0.1 * (1 + 1e-15)))
  expect_equal(exact, binom.test(7, 7, 1e-4 / (1e-4 + 0.1))$p.value,
               tolerance = 1e-10)
})
