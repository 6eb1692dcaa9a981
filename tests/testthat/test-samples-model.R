# The samples model on large totals through R. With Poisson samples the
# split given the total is binomial with group A's share of the means, so
# p in every region comes from R's dbinom: far tails of totals near 1e5 are
# where the scaled sums once lost half of p, and beyond 2^17 the recurrence
# runs in long double.

# log p by the region's rule, every sum taken in log space (the tails reach
# far below the smallest double).
binomial_log_p <- function(k_a, n, share, region, mid_p) {
  log_f <- dbinom(0:n, n, share, log = TRUE)
  obs <- log_f[k_a + 1]
  lse <- function(x) max(x) + log(sum(exp(x - max(x))))
  less_half <- function(whole, part) whole + log1p(-0.5 * exp(part - whole))
  log_tail <- if (region == "smallp") {
    keep <- log_f <= obs + log1p(tie_tolerance)
    tied <- keep & log_f >= obs - log1p(tie_tolerance)
    if (mid_p) less_half(lse(log_f[keep]), lse(log_f[tied])) else lse(log_f[keep])
  } else {
    sides <- c(lse(log_f[1:(k_a + 1)]), lse(log_f[(k_a + 1):(n + 1)]))
    if (mid_p) sides <- less_half(sides, obs)
    log(2) + min(sides)
  }
  min(0, log_tail - lse(log_f))
}

test_that("the samples model's Poisson splits are binomial on large totals", {
  s_a <- exp(seq(-log(10) / 2, log(10) / 2, length.out = 4))
  s_b <- c(0.5, 1, 4)
  # Rows: far tails near 1e5 (log p about -820 and -300), and a total above
  # 2^17.
  counts_a <- rbind(c(2200, 4800, 10400, 22396),
                    c(2300, 5000, 10600, 22900),
                    c(6000, 14000, 30000, 64000))
  counts_b <- rbind(c(4600, 9200, 37100),
                    c(4000, 8000, 32000),
                    c(9000, 22000, 81000))
  share <- sum(s_a) / (sum(s_a) + sum(s_b))
  for (region in c("smallp", "doubletail")) {
    for (mid in c(FALSE, TRUE)) {
      got <- nbinom_exact_test_counts(counts_a, counts_b, 0, s_a, s_b,
                                      model = "samples", log.p = TRUE,
                                      mid.p = mid, rejection.region = region)
      expected <- vapply(seq_len(nrow(counts_a)), function(i) {
        binomial_log_p(sum(counts_a[i, ]),
                       sum(counts_a[i, ]) + sum(counts_b[i, ]), share,
                       region, mid)
      }, 0)
      expect_equal(unname(got), expected, tolerance = 1e-10,
                   info = paste(region, mid))
    }
  }
})

# The deviance region under the samples model: the splits are ordered by the
# moments model's deviance (each group's sum as one negative binomial with
# its mean and variance), their probabilities are the convolution of the
# samples' negative binomials, here from R's dnbinom over every split.
samples_deviance_log_p <- function(x_a, x_b, s_a, s_b, dispersion, mid_p) {
  n <- sum(x_a) + sum(x_b)
  q <- (sum(x_a / s_a) + sum(x_b / s_b)) / (length(s_a) + length(s_b))
  convolved <- function(s) {
    pmf <- c(1, rep(0, n))
    for (m in q * s) {
      one <- dnbinom(0:n, mu = m, size = 1 / dispersion)
      pmf <- vapply(0:n, function(k) sum(pmf[1:(k + 1)] * one[(k + 1):1]), 0)
    }
    pmf
  }
  split <- convolved(s_a) * rev(convolved(s_b))
  half_deviance <- function(y, s) {
    mu <- q * sum(s)
    size <- mu^2 / (dispersion * q^2 * sum(s^2))
    ifelse(y > 0, y * log(y / mu) - (y + size) * log((y + size) / (mu + size)),
           size * log1p(mu / size))
  }
  k <- 0:n
  d <- 2 * (half_deviance(k, s_a) + half_deviance(n - k, s_b))
  d_obs <- d[sum(x_a) + 1]
  tied <- abs(d - d_obs) <= 1e-10 * d_obs
  inside <- d >= d_obs * (1 - 1e-10)
  p <- sum(split[inside]) - if (mid_p) sum(split[tied]) / 2 else 0
  min(0, log(p / sum(split)))
}

test_that("the samples model's deviance region sums every split it holds", {
  s_a <- c(0.4, 1, 2.5)
  s_b <- c(0.5, 3)
  # Rows: group A's count low, high, and near its null mean.
  counts_a <- rbind(c(0, 1, 2), c(6, 14, 30), c(2, 4, 9))
  counts_b <- rbind(c(5, 30), c(1, 3), c(2, 12))
  for (mid in c(FALSE, TRUE)) {
    got <- nbinom_exact_test_counts(counts_a, counts_b, 0.3, s_a, s_b,
                                    model = "samples", log.p = TRUE,
                                    mid.p = mid, rejection.region = "deviance")
    expected <- vapply(1:3, function(i) {
      samples_deviance_log_p(counts_a[i, ], counts_b[i, ], s_a, s_b, 0.3, mid)
    }, 0)
    expect_equal(unname(got), expected, tolerance = 1e-10, info = mid)
    # Not the moments model's probabilities.
    expect_false(isTRUE(all.equal(unname(got), unname(
      nbinom_exact_test_counts(counts_a, counts_b, 0.3, s_a, s_b,
                               log.p = TRUE, mid.p = mid,
                               rejection.region = "deviance")))))
  }
  # Equal library sizes within each group: the moments model's deviance
  # result exactly.
  for (mid in c(FALSE, TRUE)) {
    expect_identical(
      nbinom_exact_test_counts(counts_a, counts_b, 0.3, 1.3, 0.8,
                               model = "samples", mid.p = mid,
                               rejection.region = "deviance"),
      nbinom_exact_test_counts(counts_a, counts_b, 0.3, 1.3, 0.8, mid.p = mid,
                               rejection.region = "deviance"))
  }
})

# Rows under the samples model are stepped several at a time, one feature a
# vector lane: a row's p must not depend on the rows it is tested with (its
# batch's partners, their order, the threads), nor on missing or empty rows
# beside it.
test_that("a row's samples-model p does not depend on the rows beside it", {
  set.seed(3)
  s_a <- exp(seq(-log(10) / 2, log(10) / 2, length.out = 4))
  s_b <- c(0.6, 1.1, 2.3)
  mu <- exp(runif(40, log(0.5), log(3000)))
  counts_a <- vapply(s_a, function(s) rnbinom(40, mu = mu * s, size = 4),
                     numeric(40))
  counts_b <- vapply(s_b, function(s) rnbinom(40, mu = mu * s, size = 4),
                     numeric(40))
  counts_a[5, ] <- 0
  counts_b[5, ] <- 0
  counts_a[9, 2] <- NA
  test <- function(rows, ...) {
    nbinom_exact_test_counts(counts_a[rows, , drop = FALSE],
                             counts_b[rows, , drop = FALSE], 0.25, s_a, s_b,
                             model = "samples", log.p = TRUE, ...)
  }
  for (region in c("smallp", "doubletail", "deviance")) {
    whole <- test(1:40, rejection.region = region, mid.p = TRUE)
    alone <- vapply(1:40, function(i) {
      test(i, rejection.region = region, mid.p = TRUE)
    }, 0)
    expect_identical(whole, alone, info = region)
    shuffled <- sample(40)
    expect_identical(test(shuffled, rejection.region = region,
                          mid.p = TRUE), whole[shuffled], info = region)
    expect_identical(test(1:40, rejection.region = region, mid.p = TRUE,
                          threads = 3L), whole, info = region)
  }
  expect_true(is.na(whole[9]))
  expect_identical(whole[5], 0)
})
