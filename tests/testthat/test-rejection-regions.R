# The double-tail and deviance rejection regions: against a log-space sum
# over every split, and against edgeR's exact tests where edgeR is exact
# (equal library sizes, no beta approximation).

# Half a group's unit deviance at count y: negative binomial with size
# mu^2 / (var - mu), or Poisson where var == mu.
half_deviance <- function(y, mu, var) {
  if (var == mu) return(ifelse(y > 0, y * log(y / mu), 0) - y + mu)
  s <- mu^2 / (var - mu)
  ifelse(y > 0, y * log(y / mu) - (y + s) * log((y + s) / (mu + s)),
         s * log1p(mu / s))
}

# log p in a region by summing every split. Deviance ties: the cases below
# hold no split whose deviance lies within a relative 1e-6 of the observed
# one's but exact ties, so any tie band far below that gives the same p.
region_brute_force <- function(k_a, k_b, mu_a, var_a, mu_b, var_b, region,
                               mid_p = FALSE) {
  l <- log_split_probs(k_a, k_b, mu_a, var_a, mu_b, var_b)
  n <- k_a + k_b
  k <- 0:n
  if (region == "doubletail") {
    smaller <- min(log_sum_exp(l[k <= k_a]), log_sum_exp(l[k >= k_a]))
    log_part <- if (mid_p) {
      smaller + log(2 - exp(l[k_a + 1] - smaller))
    } else {
      log(2) + smaller
    }
  } else {
    d <- 2 * (half_deviance(k, mu_a, var_a) + half_deviance(n - k, mu_b, var_b))
    d_obs <- d[k_a + 1]
    # At D's floor (d_obs 0) every split is in, and only D = 0 ties.
    gap <- if (d_obs > 0) abs(d - d_obs) / d_obs else ifelse(d == 0, 0, Inf)
    stopifnot(!any(gap > 1e-12 & gap < 1e-6))
    in_region <- d >= d_obs * (1 - 1e-9)
    log_part <- log_sum_exp(l[in_region])
    if (mid_p) {
      log_tied <- log_sum_exp(l[in_region & gap <= 1e-9])
      log_part <- log_part + log1p(-0.5 * exp(log_tied - log_part))
    }
  }
  min(0, log_part - log_sum_exp(l))
}

# U-shapes (sizes below 1), unequal and shared theta, a skewed split whose
# smaller tail lies on the far side of the mean, the Poisson limit, exact
# mirror ties, p = 1, and p far below the smallest double.
region_cases <- data.frame(
  k_a   = c(0, 1, 3, 12, 40, 7, 250, 60, 2, 9, 4, 3000, 1, 5, 2),
  k_b   = c(4, 0, 7, 15, 10, 7, 400, 5, 90, 2, 11, 0, 14, 5, 13),
  mu_a  = c(2, 0.5, 10, 13, 25, 7, 300, 20, 1.5, 4, 6, 1000, 2.5, 5, 2.5),
  var_a = c(3, 0.6, 25, 30, 90, 50, 4000, 21, 2, 4, 6, 1100, 15, 5, 15),
  mu_b  = c(2, 3, 10, 14, 25, 7, 350, 60, 40, 3, 9, 1000, 12.5, 5, 12.5),
  var_b = c(3, 9, 25, 32, 90, 50, 5000, 600, 41, 30, 9, 1100, 75, 5, 75)
)

test_that("both regions agree with a log-space sum over every split", {
  for (region in c("doubletail", "deviance")) {
    for (mid_p in c(FALSE, TRUE)) {
      expected <- mapply(region_brute_force, region_cases$k_a,
                         region_cases$k_b, region_cases$mu_a,
                         region_cases$var_a, region_cases$mu_b,
                         region_cases$var_b,
                         MoreArgs = list(region = region, mid_p = mid_p))
      log_p <- with(region_cases,
                    nbinom_exact_test(k_a, k_b, mu_a, var_a, mu_b, var_b,
                                      log.p = TRUE, mid.p = mid_p,
                                      rejection.region = region))
      p <- with(region_cases,
                nbinom_exact_test(k_a, k_b, mu_a, var_a, mu_b, var_b,
                                  mid.p = mid_p, rejection.region = region))
      info <- paste(region, if (mid_p) "mid-p" else "")
      tiny <- expected < log(1e-300)
      expect_true(any(tiny) && any(expected > log(0.9)) &&
                    any(expected > -5 & expected < -1))
      expect_lt(max(abs(log_p[tiny] / expected[tiny] - 1)), 1e-10,
                label = info)
      expect_lt(max(abs(expm1(log_p[!tiny] - expected[!tiny]))), 1e-10,
                label = info)
      expect_lt(max(abs(p[!tiny] / exp(expected[!tiny]) - 1)), 1e-10,
                label = info)
    }
  }
  # The regions differ where they should: on the skewed split the small-p
  # region, the double tail and the deviance region are three p-values.
  skewed <- sapply(c("smallp", "doubletail", "deviance"), function(region) {
    nbinom_exact_test(1, 14, 2.5, 15, 12.5, 75, rejection.region = region)
  })
  expect_equal(length(unique(signif(skewed, 8))), 3L)
  # And small-p is the default.
  with(region_cases, expect_identical(
    nbinom_exact_test(k_a, k_b, mu_a, var_a, mu_b, var_b),
    nbinom_exact_test(k_a, k_b, mu_a, var_a, mu_b, var_b,
                      rejection.region = "smallp")))
})

# Features with equal library sizes: n_a and n_b samples, a common
# dispersion per feature, means from a few counts to a few thousand, and a
# fold change on half of them.
simulate_equal_libraries <- function(n_features, n_a, n_b, dispersion, seed) {
  set.seed(seed)
  mean <- 10^runif(n_features, -0.5, 3.5)
  fold <- ifelse(runif(n_features) < 0.5, 2^rnorm(n_features, 0, 1.5), 1)
  draw <- function(n, m) {
    matrix(rnbinom(n_features * n, size = 1 / dispersion, mu = m), n_features)
  }
  list(a = draw(n_a, mean), b = draw(n_b, mean * fold),
       dispersion = dispersion)
}

test_that("the double tail is edgeR's exactTestDoubleTail where it is exact", {
  skip_if_not_installed("edgeR")
  for (design in list(c(3, 3), c(2, 5), c(5, 3))) {
    sim <- simulate_equal_libraries(400, design[1], design[2],
                                    10^runif(400, -3, 0),
                                    seed = sum(design))
    ours <- nbinom_exact_test_counts(sim$a, sim$b, sim$dispersion,
                                     rejection.region = "doubletail")
    theirs <- edgeR::exactTestDoubleTail(sim$a, sim$b, sim$dispersion,
                                         big.count = Inf)
    keep <- theirs > 1e-290  # edgeR's doubles lose digits further down
    # edgeR doubles the tail on the far side of the split's mean; where the
    # split is skewed enough that the other tail is the smaller one (a split
    # between its median and its mean), its doubled tail exceeds 1 and it
    # reports 1, where twice the smaller tail is still below 1.
    same_side <- keep & !(theirs == 1 & ours < 1)
    expect_gt(sum(same_side), 300)
    expect_lt(max(abs(ours[same_side] / theirs[same_side] - 1)), 1e-10,
              label = paste(design, collapse = " vs "))
    other <- which(keep & !same_side)
    for (i in other) {
      k_a <- sum(sim$a[i, ])
      k_b <- sum(sim$b[i, ])
      m <- (k_a + k_b) / sum(design)
      mu_a <- m * design[1]
      mu_b <- m * design[2]
      var_a <- mu_a + sim$dispersion[i] * m^2 * design[1]
      var_b <- mu_b + sim$dispersion[i] * m^2 * design[2]
      expect_equal(log(ours[i]),
                   region_brute_force(k_a, k_b, mu_a, var_a, mu_b, var_b,
                                      "doubletail"), tolerance = 1e-10)
    }
  }
})

test_that("the deviance region is edgeR's exactTest(rejection.region = \"deviance\")", {
  skip_if_not_installed("edgeR")
  edger_deviance <- function(sim) {
    counts <- cbind(sim$a, sim$b)
    group <- factor(rep(c("a", "b"), c(ncol(sim$a), ncol(sim$b))))
    y <- edgeR::DGEList(counts, group = group,
                        lib.size = rep(1e6, ncol(counts)))
    edgeR::exactTest(y, dispersion = sim$dispersion,
                     rejection.region = "deviance",
                     big.count = Inf)$table$PValue
  }
  # Where edgeR is exact. With equal group sizes its deviance route takes
  # the double tail (the deviance region of a symmetric split) at its
  # default big.count of 900 whatever exactTest is given, so features with
  # both group sums above 900 have its beta approximation and are left out.
  # With unequal group sizes the routine of the edgeR release this was
  # written against runs only at whole dispersions (at 1 it agrees with the
  # deviance's definition, at 2 it is 0, below 1 it stops the R process with
  # an arithmetic fault), so only a dispersion of exactly 1 is tried, and
  # where it is NaN (a few small totals) the sum over every split stands in.
  designs <- list(list(n = c(3, 3), dispersion = 10^runif(300, -3, 0)),
                  list(n = c(2, 2), dispersion = 10^runif(300, -3, 0)),
                  list(n = c(2, 5), dispersion = 1),
                  list(n = c(4, 1), dispersion = 1))
  for (design in designs) {
    n <- design$n
    sim <- simulate_equal_libraries(300, n[1], n[2], design$dispersion,
                                    seed = 10 + sum(n))
    ours <- nbinom_exact_test_counts(sim$a, sim$b, sim$dispersion,
                                     rejection.region = "deviance")
    theirs <- edger_deviance(sim)
    k_a <- rowSums(sim$a)
    k_b <- rowSums(sim$b)
    exact <- if (n[1] == n[2]) pmin(k_a, k_b) <= 900 else !is.nan(theirs)
    keep <- exact & theirs > 1e-290
    expect_gt(sum(keep), 150)
    expect_lt(max(abs(ours[keep] / theirs[keep] - 1)), 1e-10,
              label = paste(n, collapse = " vs "))
    for (i in which(!exact)[seq_len(min(20, sum(!exact)))]) {
      m <- (k_a[i] + k_b[i]) / sum(n)
      phi <- rep_len(sim$dispersion, 300)[i]
      expect_equal(log(ours[i]),
                   region_brute_force(k_a[i], k_b[i], m * n[1],
                                      m * n[1] + phi * m^2 * n[1], m * n[2],
                                      m * n[2] + phi * m^2 * n[2],
                                      "deviance"), tolerance = 1e-10)
    }
  }
})
