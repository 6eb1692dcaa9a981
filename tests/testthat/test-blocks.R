# The blocked test and the samples model through R: the identity with the
# two-group test, brute forces written here from R's own densities, the
# blocks left out, the common fold change and the argument errors.

# Block moments as the engine forms them: q pooled over the block's samples.
block_split_r <- function(x_a, x_b, s_a, s_b, dispersion, model) {
  n <- sum(x_a) + sum(x_b)
  q <- (sum(x_a / s_a) + sum(x_b / s_b)) / (length(s_a) + length(s_b))
  group_pmf <- function(s) {
    if (model == "moments") {
      mu <- q * sum(s)
      size <- if (dispersion > 0) mu^2 / (dispersion * q^2 * sum(s^2)) else Inf
      return(if (is.finite(size)) dnbinom(0:n, mu = mu, size = size)
             else dpois(0:n, mu))
    }
    pmf <- c(1, rep(0, n))
    for (m in q * s) {
      one <- dnbinom(0:n, mu = m, size = 1 / dispersion)
      pmf <- vapply(0:n, function(k) sum(pmf[1:(k + 1)] * one[(k + 1):1]), 0)
    }
    pmf
  }
  a <- group_pmf(s_a)
  b <- group_pmf(s_b)
  split <- a * rev(b)
  split / sum(split)
}

# The weighted statistic's weight of each block with a count: the share of
# the score, c = mu / var summed over the two groups at the level
# q = total / S, on the integers 1 ... r for the smallest r (up to 8) whose
# weights keep 99% of the score's efficiency (v the conditional variance of
# A's count as two normals give it), reduced by their common divisor.
block_weights_r <- function(ca, cb, block_a, block_b, s_a, s_b, dispersion) {
  blocks <- unique(c(block_a, block_b))
  moments <- vapply(blocks, function(j) {
    a <- block_a == j
    b <- block_b == j
    q <- (sum(ca[a]) + sum(cb[b])) / (sum(s_a[a]) + sum(s_b[b]))
    mu <- q * c(sum(s_a[a]), sum(s_b[b]))
    var <- mu + dispersion * q^2 * c(sum(s_a[a]^2), sum(s_b[b]^2))
    c(sum(mu / var), prod(var) / sum(var), q > 0)
  }, numeric(3))
  used <- moments[3, ] == 1
  c <- moments[1, used]
  v <- moments[2, used]
  for (r in 1:8) {
    w <- pmax(1, round(r * c / max(c)))
    if (sum(w * c * v)^2 >= 0.99 * sum(w^2 * v) * sum(c^2 * v)) break
  }
  divisor <- Reduce(function(x, y) if (y == 0) x else Recall(y, x %% y), w)
  stats::setNames(replace(rep(1, length(blocks)), used, w / divisor), blocks)
}

# Half of one group's unit deviance at real y >= 0 (mean mu, size; Inf for
# Poisson), vectorised over y.
half_deviance_r <- function(y, mu, size) {
  ylog <- y * log(y / mu)
  ylog[y == 0] <- 0
  if (!is.finite(size)) return(ylog - (y - mu))
  ylog - (y + size) * log((y + size) / (mu + size))
}

# Each block's moments (q pooled over its samples, as the engine forms it),
# total and observed count of A.
block_moments_r <- function(ca, cb, block_a, block_b, s_a, s_b, dispersion) {
  lapply(unique(c(block_a, block_b)), function(j) {
    a <- block_a == j
    b <- block_b == j
    n <- sum(ca[a]) + sum(cb[b])
    q <- (sum(ca[a] / s_a[a]) + sum(cb[b] / s_b[b])) / (sum(a) + sum(b))
    mu <- q * c(sum(s_a[a]), sum(s_b[b]))
    excess <- dispersion * q^2 * c(sum(s_a[a]^2), sum(s_b[b]^2))
    list(block = j, n = n, k = sum(ca[a]), mu = mu,
         size = if (dispersion > 0) mu^2 / excess else c(Inf, Inf))
  })
}

# The least summed deviance of the blocks' real splits with
# sum(w * k) = s, for a vector of s: golden-section search over the first
# block's split (to 0.618^25 of its range), the rest's least deviance
# nested inside, every s at once. Its error, some 1e-8 of D*, is far
# below the gaps that decide the fixtures' regions (every value's D* is at
# least 0.3% from the observed one's, ties by symmetry aside).
profile_deviance_r <- function(s, blocks, w) {
  b <- blocks[[1]]
  d <- function(k) 2 * (half_deviance_r(k, b$mu[1], b$size[1]) +
                        half_deviance_r(b$n - k, b$mu[2], b$size[2]))
  if (length(blocks) == 1L) return(d(pmin(pmax(s / w[1], 0), b$n)))
  rest_top <- sum(w[-1] * vapply(blocks[-1], `[[`, 0, "n"))
  f <- function(k) d(k) + profile_deviance_r(pmax(s - w[1] * k, 0),
                                             blocks[-1], w[-1])
  lo <- pmax(0, (s - rest_top) / w[1])
  hi <- pmin(b$n, s / w[1])
  ratio <- (sqrt(5) - 1) / 2
  x1 <- hi - ratio * (hi - lo)
  x2 <- lo + ratio * (hi - lo)
  f1 <- f(x1)
  f2 <- f(x2)
  for (i in 1:25) {
    # Where f1 <= f2 the minimum is in [lo, x2], else in [x1, hi].
    left <- f1 <= f2
    right <- !left
    hi[left] <- x2[left]
    lo[right] <- x1[right]
    x2[left] <- x1[left]
    f2[left] <- f1[left]
    x1[right] <- x2[right]
    f1[right] <- f2[right]
    x1[left] <- hi[left] - ratio * (hi[left] - lo[left])
    x2[right] <- lo[right] + ratio * (hi[right] - lo[right])
    f_new <- f(ifelse(left, x1, x2))
    f1[left] <- f_new[left]
    f2[right] <- f_new[right]
  }
  pmin(f1, f2, f(lo), f(hi))
}

profile_memo <- new.env()

# p of the (weighted) sum of A's counts from every vector of block splits,
# each block's split placed on its weight's lattice.
brute_blocked_p <- function(ca, cb, block_a, block_b, s_a, s_b, dispersion,
                            model = "moments", region = "smallp",
                            mid_p = FALSE, statistic = "sum") {
  w <- block_weights_r(ca, cb, block_a, block_b, s_a, s_b, dispersion)
  if (statistic == "sum") w[] <- 1
  dist <- 1
  obs <- 0
  for (j in unique(c(block_a, block_b))) {
    a <- block_a == j
    b <- block_b == j
    if (sum(ca[a]) + sum(cb[b]) == 0) next
    split <- block_split_r(ca[a], cb[b], s_a[a], s_b[b], dispersion, model)
    wj <- w[[as.character(j)]]
    joint <- numeric(length(dist) + wj * (length(split) - 1))
    for (k in seq_along(split)) {
      at <- seq_along(dist) + wj * (k - 1)
      joint[at] <- joint[at] + dist * split[k]
    }
    dist <- joint
    obs <- obs + wj * sum(ca[a])
  }
  p_obs <- dist[obs + 1]
  if (region == "deviance") {
    blocks <- Filter(function(b) b$n > 0,
                     block_moments_r(ca, cb, block_a, block_b, s_a, s_b,
                                     dispersion))
    wb <- vapply(blocks, function(b) w[[as.character(b$block)]], 0)
    # D* depends on the blocks' moments and weights alone: one per row and
    # statistic serves every model and mid-p.
    key <- paste(c(ca, cb, wb, dispersion), collapse = " ")
    dev <- profile_memo[[key]]
    if (is.null(dev)) {
      dev <- profile_deviance_r(seq_along(dist) - 1, blocks, wb)
      profile_memo[[key]] <- dev
    }
    d_obs <- dev[obs + 1]
    tail <- dev >= d_obs * (1 - 1e-10)
    tie <- tail & dev <= d_obs * (1 + 1e-10)
    return(min(1, (sum(dist[tail]) - if (mid_p) sum(dist[tie]) / 2 else 0)))
  }
  if (region == "smallp") {
    tail <- dist <= p_obs * (1 + 1e-7)
    tie <- tail & dist >= p_obs / (1 + 1e-7)
    return(min(1, (sum(dist[tail]) - if (mid_p) sum(dist[tie]) / 2 else 0)))
  }
  lower <- sum(dist[1:(obs + 1)]) - if (mid_p) p_obs / 2 else 0
  upper <- sum(dist[(obs + 1):length(dist)]) - if (mid_p) p_obs / 2 else 0
  min(1, 2 * min(lower, upper))
}

# A paired design: 4 patients, one sample per condition; one extra
# treated sample for patient 1, library sizes spread 6x.
counts_a <- matrix(c(3, 0, 8, 2,
                     14, 1, 30, 7,
                     0, 0, 2, 9), nrow = 3, byrow = TRUE)
counts_b <- matrix(c(9, 4, 11, 6, 5,
                     40, 2, 22, 30, 12,
                     1, 0, 0, 5, 2), nrow = 3, byrow = TRUE)
block <- c(1:4, 1:4, 1)
s_a <- c(0.5, 1, 3, 1.2)
s_b <- c(1, 0.7, 2, 1.5, 0.9)

test_that("a single block is the two-group test exactly, in every region", {
  for (region in c("smallp", "doubletail", "deviance")) {
    for (mid in c(FALSE, TRUE)) {
      for (log_p in c(FALSE, TRUE)) {
        statistic <- if (log_p) "sum" else "weighted"
        expect_identical(
          nbinom_exact_test_counts(counts_a, counts_b, 0.2, s_a, s_b,
                                   rejection.region = region, mid.p = mid,
                                   log.p = log_p, block = rep("one", 9),
                                   block.statistic = statistic),
          nbinom_exact_test_counts(counts_a, counts_b, 0.2, s_a, s_b,
                                   rejection.region = region, mid.p = mid,
                                   log.p = log_p))
      }
    }
  }
  # The samples model's deviance region orders one block's splits as the
  # two-group test does.
  for (mid in c(FALSE, TRUE)) {
    expect_identical(
      nbinom_exact_test_counts(counts_a, counts_b, 0.2, s_a, s_b,
                               model = "samples", block = rep("one", 9),
                               rejection.region = "deviance", mid.p = mid),
      nbinom_exact_test_counts(counts_a, counts_b, 0.2, s_a, s_b,
                               model = "samples",
                               rejection.region = "deviance", mid.p = mid))
  }
  # Equal library sizes within each group: the samples model is the
  # moments model exactly.
  expect_identical(
    nbinom_exact_test_counts(counts_a, counts_b, 0.2, 1.3, 0.8,
                             model = "samples"),
    nbinom_exact_test_counts(counts_a, counts_b, 0.2, 1.3, 0.8))
})

test_that("blocked p-values match a brute force over all block splits", {
  # The fixture's blocks get unequal weights (else the two statistics
  # would be one test).
  for (i in 1:3) {
    w <- block_weights_r(counts_a[i, ], counts_b[i, ], block[1:4], block[5:9],
                         s_a, s_b, 0.3)
    expect_gt(length(unique(w)), 1L)
  }
  for (statistic in c("weighted", "sum")) {
    for (model in c("moments", "samples")) {
      for (region in c("smallp", "doubletail")) {
        for (mid in c(FALSE, TRUE)) {
          got <- nbinom_exact_test_counts(counts_a, counts_b, 0.3, s_a, s_b,
                                          block = block, model = model,
                                          rejection.region = region,
                                          mid.p = mid,
                                          block.statistic = statistic)
          expected <- vapply(1:3, function(i) {
            brute_blocked_p(counts_a[i, ], counts_b[i, ], block[1:4],
                            block[5:9], s_a, s_b, 0.3, model, region, mid,
                            statistic)
          }, 0)
          expect_equal(unname(got), expected, tolerance = 1e-10,
                       info = paste(statistic, model, region, mid))
        }
      }
    }
  }
  # The samples model without blocks, against its convolution.
  got <- nbinom_exact_test_counts(counts_a, counts_b, 0.3, s_a, s_b,
                                  model = "samples")
  expected <- vapply(1:3, function(i) {
    brute_blocked_p(counts_a[i, ], counts_b[i, ], rep(1, 4), rep(1, 5), s_a,
                    s_b, 0.3, "samples")
  }, 0)
  expect_equal(unname(got), expected, tolerance = 1e-10)
  expect_false(isTRUE(all.equal(
    unname(got),
    unname(nbinom_exact_test_counts(counts_a, counts_b, 0.3, s_a, s_b)))))
})

# Three blocks with small totals, library sizes spread 5x, for the deviance
# region's brute force (the profile deviance minimised over real splits for
# every value of the statistic): the last row gives the blocks three
# different weights, and row 3 has block 2's total 0 (no information, no
# part in the test).
dev_a <- matrix(c(3, 0, 1, 2,
                  9, 6, 3, 7,
                  2, 0, 0, 3,
                  1, 6, 3, 20), ncol = 4, byrow = TRUE)
dev_b <- matrix(c(1, 4, 2, 0,
                  0, 1, 1, 0,
                  1, 3, 0, 0,
                  0, 1, 8, 12), ncol = 4, byrow = TRUE)
dev_block_a <- c(1, 2, 2, 3)
dev_block_b <- c(1, 1, 2, 3)
dev_s_a <- c(0.5, 1, 2.5, 1.5)
dev_s_b <- c(1, 3, 0.6, 1.2)

test_that("the deviance region over blocks matches a brute force", {
  expect_length(unique(block_weights_r(dev_a[4, ], dev_b[4, ], dev_block_a,
                                       dev_block_b, dev_s_a, dev_s_b, 0.3)),
                3L)
  # Each statistic has its own D* and each model its own probabilities:
  # three of the four pairs hold both.
  pairs <- list(c("weighted", "moments"), c("weighted", "samples"),
                c("sum", "moments"))
  for (pair in pairs) {
    statistic <- pair[1]
    model <- pair[2]
    expected <- vapply(c(FALSE, TRUE), function(mid) {
      vapply(seq_len(nrow(dev_a)), function(i) {
        brute_blocked_p(dev_a[i, ], dev_b[i, ], dev_block_a, dev_block_b,
                        dev_s_a, dev_s_b, 0.3, model, "deviance", mid,
                        statistic)
      }, 0)
    }, numeric(nrow(dev_a)))
    for (mid in c(FALSE, TRUE)) {
      for (log_p in c(FALSE, TRUE)) {
        got <- nbinom_exact_test_counts(dev_a, dev_b, 0.3, dev_s_a, dev_s_b,
                                        block = c(dev_block_a, dev_block_b),
                                        model = model, log.p = log_p,
                                        rejection.region = "deviance",
                                        mid.p = mid,
                                        block.statistic = statistic)
        want <- expected[, mid + 1]
        if (!mid && statistic == "weighted" && model == "moments") {
          expected_moments <- want
        }
        expect_equal(unname(got), if (log_p) log(want) else want,
                     tolerance = 1e-10,
                     info = paste(statistic, model, mid, log_p))
      }
    }
  }
  # The region is its own: on the first and the strong second row its p is
  # neither of the other regions'.
  for (i in 1:2) {
    others <- vapply(c("smallp", "doubletail"), function(region) {
      brute_blocked_p(dev_a[i, ], dev_b[i, ], dev_block_a, dev_block_b,
                      dev_s_a, dev_s_b, 0.3, region = region,
                      statistic = "weighted")
    }, 0)
    expect_true(all(abs(log(others / expected_moments[i])) > 0.02),
                info = i)
  }
})

test_that("mirrored values tie in the deviance region of a symmetric design", {
  # Within each block one sample per group and equal library sizes: every
  # block's split is symmetric, so D* is symmetric about half the top and
  # each value ties with its mirror image. The region is then the two equal
  # tails, the doubled tail's value, and mid-p counts the observed value and
  # its mirror half each (the doubled tail's mid-p).
  sym_a <- matrix(c(1, 9, 4,
                    0, 2, 12,
                    7, 7, 3), nrow = 3, byrow = TRUE)
  sym_b <- matrix(c(5, 14, 9,
                    3, 0, 20,
                    2, 5, 4), nrow = 3, byrow = TRUE)
  for (statistic in c("weighted", "sum")) {
    for (mid in c(FALSE, TRUE)) {
      test <- function(region) {
        nbinom_exact_test_counts(sym_a, sym_b, 0.2, 1, 1, block = c(1:3, 1:3),
                                 rejection.region = region, mid.p = mid,
                                 block.statistic = statistic)
      }
      deviance <- test("deviance")
      expect_equal(deviance, test("doubletail"), tolerance = 1e-12,
                   info = paste(statistic, mid))
      expect_true(all(deviance < 1))
    }
  }
})

test_that("a block without both groups is left out, with a message", {
  only_b <- c(1:4, 1:4, 5)
  expect_message(
    p <- nbinom_exact_test_counts(counts_a, counts_b, 0.3, s_a, s_b,
                                  block = only_b),
    "1 block\\(s\\) without samples in both groups left out of the test \\(5\\)")
  expect_identical(p, nbinom_exact_test_counts(counts_a, counts_b[, 1:4], 0.3,
                                               s_a, s_b[1:4], block = c(1:4, 1:4)))
  expect_message(
    p <- nbinom_exact_test_counts(counts_a, counts_b, 0.3, s_a, s_b,
                                  block = only_b,
                                  rejection.region = "deviance"),
    "left out of the test \\(5\\)")
  expect_identical(p, nbinom_exact_test_counts(counts_a, counts_b[, 1:4], 0.3,
                                               s_a, s_b[1:4],
                                               block = c(1:4, 1:4),
                                               rejection.region = "deviance"))
  expect_error(
    suppressMessages(nbinom_exact_test_counts(counts_a, counts_b, 0.3, s_a,
                                              s_b, block = c(rep(1, 4), rep(2, 5)))),
    "`block` has no block with samples of both groups")
})

test_that("argument errors name the argument", {
  expect_error(nbinom_exact_test_counts(counts_a, counts_b, 0.3, block = 1:3),
               "`block` must give one block per column of `counts_a`, then of `counts_b`: 9 values")
  expect_error(nbinom_exact_test_counts(counts_a, counts_b, 0.3,
                                        block = c(NA, 2:9)),
               "`block` must not be NA \\(element 1 is\\)")
  expect_error(nbinom_exact_test_counts(counts_a, counts_b, 0.3,
                                        model = "exact"),
               "`model` must be one of \"moments\", \"samples\"")
  expect_error(nbinom_exact_test_counts(counts_a, counts_b, 0.3, block = block,
                                        method = "walk"),
               "need `method = \"exact\"`")
  for (bad in list("mean", c("sum", "weighted"), 1L, NA_character_)) {
    expect_error(nbinom_exact_test_counts(counts_a, counts_b, 0.3,
                                          block = block,
                                          block.statistic = bad),
                 "`block.statistic` must be \"weighted\" or \"sum\"")
  }
  expect_error(exact_test(cbind(counts_a, counts_b), rep(1:2, c(4, 5)),
                          dispersion = 0.3, block = block,
                          block.statistic = "plain"),
               "`block.statistic` must be")
})

test_that("exact_test takes block by value or by sample column", {
  x <- cbind(counts_a, counts_b)
  rownames(x) <- paste0("g", 1:3)
  colnames(x) <- paste0("s", 1:9)
  group <- rep(c("ctrl", "trt"), c(4, 5))
  lib <- c(s_a, s_b) * 1e3
  res <- exact_test(x, group, dispersion = 0.3, size_factors = lib,
                    block = block, filter = FALSE)
  s <- lib / exp(mean(log(lib)))
  expected <- nbinom_exact_test_counts(counts_a, counts_b, 0.3, s[1:4], s[5:9],
                                       block = block, log.p = TRUE)
  expect_equal(res$logPValue, unname(expected), tolerance = 1e-12)
  plain_sum <- exact_test(x, group, dispersion = 0.3, size_factors = lib,
                          block = block, filter = FALSE,
                          block.statistic = "sum")
  expect_equal(plain_sum$logPValue,
               unname(nbinom_exact_test_counts(counts_a, counts_b, 0.3,
                                               s[1:4], s[5:9], block = block,
                                               log.p = TRUE,
                                               block.statistic = "sum")),
               tolerance = 1e-12)
  expect_false(isTRUE(all.equal(plain_sum$logPValue, res$logPValue)))
  # The common fold change: with one block it is the unblocked one.
  one <- exact_test(x, group, dispersion = 0.3, size_factors = lib,
                    block = rep(1, 9), filter = FALSE)
  plain <- exact_test(x, group, dispersion = 0.3, size_factors = lib,
                      filter = FALSE)
  expect_equal(one$logFC, plain$logFC, tolerance = 1e-12)
  expect_identical(one$PValue, plain$PValue)
  # Mantel-Haenszel over the blocks, priors included.
  prior <- 0.125 * s / mean(s)
  top <- bottom <- 0
  for (j in 1:4) {
    a <- which(block[1:4] == j)
    b <- 4 + which(block[5:9] == j)
    sa <- sum(s[a])
    sb <- sum(s[b])
    top <- top + (rowSums(x[, b, drop = FALSE]) + sum(prior[b])) * sa / (sa + sb)
    bottom <- bottom + (rowSums(x[, a, drop = FALSE]) + sum(prior[a])) * sb / (sa + sb)
  }
  expect_equal(res$logFC, unname(log2(top / bottom)), tolerance = 1e-12)

  skip_if_not_installed("edgeR")
  y <- edgeR::DGEList(x, group = group, lib.size = lib)
  y$samples$patient <- block
  from_dge <- exact_test(y, dispersion = 0.3, block = "patient")
  expect_equal(from_dge$logPValue, res$logPValue, tolerance = 1e-12)
  expect_error(exact_test(y, dispersion = 0.3, block = "litter"),
               "`block` must name a column of x\\$samples")
})

# The summed distribution by one block at a time (a shifted multiply-add per
# split value), for blocks too wide for the outer sums above; each block on
# its weight's lattice. The distribution, the observed value's index, and
# the blocks' moments and weights.
wide_blocked_dist <- function(ca, cb, block, s_a, s_b, dispersion,
                              statistic) {
  w <- block_weights_r(ca, cb, block, block, s_a, s_b, dispersion)
  if (statistic == "sum") w[] <- 1
  dist <- 1
  obs <- 0
  for (j in unique(block)) {
    split <- block_split_r(ca[block == j], cb[block == j], s_a[block == j],
                           s_b[block == j], dispersion, "moments")
    wj <- w[[as.character(j)]]
    next_dist <- numeric(length(dist) + wj * (length(split) - 1))
    for (k in seq_along(split)) {
      at <- wj * (k - 1) + seq_along(dist)
      next_dist[at] <- next_dist[at] + dist * split[k]
    }
    dist <- next_dist
    obs <- obs + wj * sum(ca[block == j])
  }
  blocks <- block_moments_r(ca, cb, block, block, s_a, s_b, dispersion)
  list(dist = dist, obs = obs, blocks = blocks,
       w = vapply(blocks, function(b) w[[as.character(b$block)]], 0))
}

wide_blocked_p <- function(d, region, mid_p) {
  dist <- d$dist
  obs <- d$obs
  p_obs <- dist[obs + 1]
  if (region == "deviance") {
    dev <- profile_deviance_r(seq_along(dist) - 1, d$blocks, d$w)
    tail <- dev >= dev[obs + 1] * (1 - 1e-10)
    tie <- tail & dev <= dev[obs + 1] * (1 + 1e-10)
    return(min(1, (sum(dist[tail]) - if (mid_p) sum(dist[tie]) / 2 else 0)))
  }
  if (region == "smallp") {
    tail <- dist <= p_obs * (1 + 1e-7)
    tie <- tail & dist >= p_obs / (1 + 1e-7)
    return(sum(dist[tail]) - if (mid_p) sum(dist[tie]) / 2 else 0)
  }
  lower <- sum(dist[1:(obs + 1)]) - if (mid_p) p_obs / 2 else 0
  upper <- sum(dist[(obs + 1):length(dist)]) - if (mid_p) p_obs / 2 else 0
  min(1, 2 * min(lower, upper))
}

# Five patients with block totals in the hundreds, wide enough that the
# engine convolves them by transforms: two features in the body of the
# null (p 0.76 and 0.18) and one at p 4e-12, which the untilted transform's
# error bound cannot reach and the tilted ones do.
wide_a <- rbind(c(150, 420, 90, 260, 610), c(120, 380, 70, 200, 520),
                c(60, 200, 40, 120, 300))
wide_b <- rbind(c(160, 400, 100, 240, 640), c(170, 450, 110, 280, 700),
                c(220, 640, 150, 400, 1000))
wide_s_a <- c(1, 1.2, 0.8, 1.1, 0.9)
wide_s_b <- c(0.9, 1, 1.1, 0.8, 1.3)

test_that("wide blocks match the brute force, on any number of threads", {
  for (statistic in c("weighted", "sum")) {
    dists <- lapply(1:3, function(i) {
      wide_blocked_dist(wide_a[i, ], wide_b[i, ], 1:5, wide_s_a, wide_s_b,
                        0.05, statistic)
    })
    for (region in c("smallp", "doubletail")) {
      for (mid in c(FALSE, TRUE)) {
        got <- nbinom_exact_test_counts(wide_a, wide_b, 0.05, wide_s_a,
                                        wide_s_b, block = c(1:5, 1:5),
                                        rejection.region = region,
                                        mid.p = mid, log.p = TRUE,
                                        block.statistic = statistic)
        expected <- vapply(dists, wide_blocked_p, 0, region, mid)
        expect_equal(unname(got), log(expected), tolerance = 1e-10,
                     info = paste(statistic, region, mid))
        expect_identical(
          nbinom_exact_test_counts(wide_a, wide_b, 0.05, wide_s_a, wide_s_b,
                                   block = c(1:5, 1:5),
                                   rejection.region = region, mid.p = mid,
                                   log.p = TRUE, threads = 2,
                                   block.statistic = statistic),
          got)
      }
    }
  }
})

test_that("two wide blocks' deviance region matches the brute force", {
  # Totals in the hundreds, convolved by transforms, where the region is
  # handed to the transforms' sums value by value.
  # The body of the null and a far tail (p some 3e-6), on the weighted
  # statistic's lattices (3 and 2; the C++ tests hold the plain sum's).
  rows <- c(1, 3)
  dists <- lapply(rows, function(i) {
    wide_blocked_dist(wide_a[i, c(2, 5)], wide_b[i, c(2, 5)], 1:2,
                      wide_s_a[c(2, 5)], wide_s_b[c(2, 5)], 0.05, "weighted")
  })
  expect_equal(vapply(dists, function(d) d$w, numeric(2)),
               matrix(c(3, 2), 2, 2))
  for (mid in c(FALSE, TRUE)) {
    got <- nbinom_exact_test_counts(wide_a[rows, c(2, 5)],
                                    wide_b[rows, c(2, 5)], 0.05,
                                    wide_s_a[c(2, 5)], wide_s_b[c(2, 5)],
                                    block = c(1:2, 1:2),
                                    rejection.region = "deviance",
                                    mid.p = mid, log.p = TRUE)
    expected <- vapply(dists, wide_blocked_p, 0, "deviance", mid)
    expect_equal(unname(got), log(expected), tolerance = 1e-10, info = mid)
  }
})
