# The exact engine against a brute force over every split, on random
# features from the whole valid range: log-uniform means 1e-3 .. 1e7, theta
# 1e-9 .. 1e4 (30% equal in both groups, 10% Poisson), totals up to 3e5
# (10% up to 2^31 - 1), the observed split anywhere (at the ends, at the
# expected share, near it, at random), mid-p in 30% of features.
#
# The reference is a 256-bit sum (Rmpfr) of log Gamma densities where the
# total is at most 3000, and a double-precision log-space sum of R's density
# where the total is at most 2e5 and both sizes are below 1e6 (R's density
# loses digits for larger sizes); features beyond both are checked only for
# a finite log p. Errors are relative for p >= 1e-300 and absolute in log p
# below. Features whose log densities are all huge (|log P| > 1e4: means
# inconsistent with the total) are reported apart, since a double-precision
# reference carries about 1e-16 of |log P| itself.
#
#   Rscript bench/exact_accuracy.R [N] [SEED]     (about 5 minutes for 1000)
#
# Writes bench/exact_accuracy.md.

args <- commandArgs(trailingOnly = TRUE)
n_features <- if (length(args) >= 1) as.integer(args[[1]]) else 1000L
seed <- if (length(args) >= 2) as.integer(args[[2]]) else 5L
if (!requireNamespace("Rmpfr", quietly = TRUE)) {
  stop("this script needs the Rmpfr package (Debian: r-cran-rmpfr)")
}
source(file.path("bench", "common.R"))
lib <- install_working_tree()
library(Zarvo, lib.loc = lib)

engine_log_p <- function(k_a, k_b, mu_a, var_a, mu_b, var_b, mid) {
  nbinom_exact_test(k_a, k_b, mu_a, var_a, mu_b, var_b, log.p = TRUE,
                    mid.p = mid)
}

# log densities: 256-bit log Gamma form, or R's density in doubles.
log_density_mpfr <- function(x, mu, var) {
  theta <- (var - mu) / mu
  x <- Rmpfr::mpfr(x, 256)
  m <- Rmpfr::mpfr(mu, 256)
  if (theta == 0) return(x * log(m) - m - lgamma(x + 1))
  r <- Rmpfr::mpfr(mu / theta, 256)
  lgamma(x + r) - lgamma(r) - lgamma(x + 1) + r * log(r / (r + m)) +
    x * log(m / (r + m))
}
log_density_double <- function(x, mu, var) {
  if (var == mu) return(dpois(x, mu, log = TRUE))
  dnbinom(x, size = mu^2 / (var - mu), mu = mu, log = TRUE)
}
reference_log_p <- function(k_a, k_b, mu_a, var_a, mu_b, var_b, mid, density) {
  n <- k_a + k_b
  k <- 0:n
  l <- density(k, mu_a, var_a) + density(n - k, mu_b, var_b)
  lse <- function(v) { top <- max(v); top + log(sum(exp(v - top))) }
  tie <- log1p(1e-7)
  tail <- l <= l[k_a + 1] + tie
  log_tail <- lse(l[tail])
  if (mid) {
    tied <- tail & l >= l[k_a + 1] - tie
    log_tail <- log_tail + log1p(-0.5 * exp(lse(l[tied]) - log_tail))
  }
  min(0, as.numeric(log_tail - lse(l)))
}

set.seed(seed)
rows <- vector("list", n_features)
for (i in seq_len(n_features)) {
  means <- exp(runif(2, log(1e-3), log(1e7)))
  theta <- exp(runif(2, log(1e-9), log(1e4)))
  if (runif(1) < 0.3) theta[2] <- theta[1]
  if (runif(1) < 0.1) theta <- c(0, 0)
  if (runif(1) < 0.05) theta[1] <- 0
  var_a <- means[1] * (1 + theta[1])
  var_b <- means[2] * (1 + theta[2])
  n <- round(exp(runif(1, 0, log(if (runif(1) < 0.9) 3e5 else 2^31 - 1))))
  share <- round(n * means[1] / sum(means))
  k_a <- switch(sample(5, 1), 0, n, sample(0:n, 1), share,
                share + sample(-3:3, 1))
  k_a <- max(0, min(n, k_a))
  k_b <- n - k_a
  mid <- runif(1) < 0.3
  seconds <- system.time(
    e <- engine_log_p(k_a, k_b, means[1], var_a, means[2], var_b, mid)
  )[["elapsed"]]
  sizes <- means^2 / (c(var_a, var_b) - means)
  reference <- NA_real_
  kind <- "none"
  if (n <= 3000) {
    reference <- reference_log_p(k_a, k_b, means[1], var_a, means[2], var_b,
                                 mid, log_density_mpfr)
    kind <- "256-bit"
  } else if (n <= 2e5 && all(sizes < 1e6)) {
    reference <- reference_log_p(k_a, k_b, means[1], var_a, means[2], var_b,
                                 mid, log_density_double)
    kind <- "double"
  }
  scale <- abs(log_density_double(k_a, means[1], var_a) +
                 log_density_double(k_b, means[2], var_b))
  rows[[i]] <- data.frame(total = n, log_p = e, reference = reference,
                          kind = kind, far = scale > 1e4, seconds = seconds)
}
res <- do.call(rbind, rows)

checked <- res$kind != "none"
rel <- abs(expm1(res$log_p - res$reference))
abs_log <- abs(res$log_p - res$reference)
big <- checked & res$reference >= log(1e-300)
small <- checked & res$reference < log(1e-300)
summary_row <- function(label, keep) {
  data.frame(
    features = label, n = sum(keep),
    `largest relative error, p >= 1e-300` =
      if (any(keep & big)) format(max(rel[keep & big]), digits = 2) else "n/a",
    `largest log-p error, p < 1e-300` =
      if (any(keep & small)) format(max(abs_log[keep & small]), digits = 2) else "n/a",
    check.names = FALSE)
}
table <- rbind(
  summary_row("256-bit reference (totals <= 3000)",
              res$kind == "256-bit" & !res$far),
  summary_row("double reference (totals <= 2e5)",
              res$kind == "double" & !res$far),
  summary_row("far out (abs log P > 1e4), 256-bit reference",
              res$kind == "256-bit" & res$far),
  summary_row("far out (abs log P > 1e4), double reference",
              res$kind == "double" & res$far))

md <- c(
  "# The exact engine's accuracy on random features",
  "",
  sprintf("Written by `Rscript bench/exact_accuracy.R %d %d` on %s; R %s.",
          n_features, seed, format(Sys.Date()), getRversion()),
  "",
  "| features | n | largest relative error, p >= 1e-300 | largest log-p error, p < 1e-300 |",
  "|---|---:|---:|---:|",
  sprintf("| %s | %d | %s | %s |", table$features, table$n,
          table[[3]], table[[4]]),
  "",
  sprintf(paste0("Every one of the %d features gave a finite log p (%d without ",
                 "any reference, totals up to %s); the slowest took %.2f s."),
          nrow(res), sum(!checked), format(max(res$total), big.mark = ","),
          max(res$seconds)),
  "",
  paste0("Where every split is far out in both groups' tails (abs log P > ",
         "1e4: means inconsistent with the total), a double-precision ",
         "reference itself carries some 1e-16 of abs log P; that row compares ",
         "with it only to that level."))
writeLines(md, file.path("bench", "exact_accuracy.md"))
cat(md, sep = "\n")
stopifnot(all(is.finite(res$log_p)))
