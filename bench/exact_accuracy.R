# The exact engine against a reference over every split, on random
# features from the whole valid range and on draws that cover the regions
# of its formulas:
#   random     log-uniform means 1e-3 .. 1e7, theta 1e-9 .. 1e4 (30% equal in
#              both groups, 10% Poisson), totals up to 3e5 (10% up to
#              2^31 - 1), the observed split anywhere, mid-p in 30%;
#   deep       the depth sweep's features at means x1,000 and x10,000
#              (dispersion 0.02 + 1 / mean, theta equal or 30% apart): the
#              closed-form and grid totals, the tail formula and its retries;
#   wide_peak  unequal theta, means of the total's order, so the peak spans
#              much of the range (the smooth formula for long runs);
#   u_shape    sizes below 1 in both groups (the smooth formula on U-shapes,
#              often far out).
# The observed split: at an end, at the expected share, near it, uniform.
#
# The reference: a 256-bit sum (Rmpfr) of log Gamma densities where the
# total is at most 3000; above that, up to a total of 3e8, a long-double
# ratio recurrence over every split from the observed one outward
# (bench/cpp/recurrence_reference: no density enters, so it holds where the
# densities are huge numbers too); beyond 3e8 only a finite log p is
# checked. Errors are relative for p >= 1e-300 and absolute in log p below.
#
#   Rscript bench/exact_accuracy.R [N] [SEED]   (N random features and N / 4
#                                                of each other family; about
#                                                10 minutes for 800)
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
lu <- function(lo, hi) exp(runif(1, log(lo), log(hi)))
draw_feature <- function(family) {
  if (family == "random") {
    means <- exp(runif(2, log(1e-3), log(1e7)))
    theta <- exp(runif(2, log(1e-9), log(1e4)))
    if (runif(1) < 0.3) theta[2] <- theta[1]
    if (runif(1) < 0.1) theta <- c(0, 0)
    if (runif(1) < 0.05) theta[1] <- 0
    n <- round(exp(runif(1, 0, log(if (runif(1) < 0.9) 3e5 else 2^31 - 1))))
  } else if (family == "deep") {
    base <- lu(0.5, 1e5) * sample(c(1e3, 1e4), 1)
    base <- min(base, 1.5e8)
    disp <- 0.02 + 1 / base
    means <- base * c(3, 3 * if (runif(1) < 0.5) 1 else lu(0.5, 2))
    theta <- disp * base * if (runif(1) < 0.5) c(1, 1) else c(1, 1.3)
    n <- round(sum(means) * lu(0.8, 1.25))
  } else if (family == "wide_peak") {
    n <- round(lu(1e4, 3e8))
    means <- n * runif(2, 0.05, 1)
    theta <- lu(1e-2, 1e3) * c(1, lu(1.05, 20))
  } else {
    n <- round(lu(3e3, 3e8))
    means <- exp(runif(2, log(1e-3), log(1e5)))
    theta <- means / runif(2, 1e-4, 1)
  }
  n <- max(1, min(n, 2^31 - 1))
  var <- means * (1 + theta)
  share <- round(n * means[1] / sum(means))
  sd <- sqrt(n * 0.25)
  k_a <- switch(sample(5, 1), 0, n, sample(0:n, 1), share,
                share + round(rnorm(1) * sd))
  k_a <- max(0, min(n, k_a))
  data.frame(family = family, k_a = k_a, k_b = n - k_a, mu_a = means[1],
             var_a = var[1], mu_b = means[2], var_b = var[2],
             mid = runif(1) < 0.3)
}
families <- c(rep("random", n_features),
              rep(c("deep", "wide_peak", "u_shape"), each = n_features %/% 4))
features <- do.call(rbind, lapply(families, draw_feature))
n_all <- nrow(features)
features$total <- features$k_a + features$k_b

features$log_p <- NA_real_
features$seconds <- NA_real_
for (i in seq_len(n_all)) {
  f <- features[i, ]
  features$seconds[i] <- system.time(
    features$log_p[i] <- engine_log_p(f$k_a, f$k_b, f$mu_a, f$var_a, f$mu_b,
                                      f$var_b, f$mid))[["elapsed"]]
}

# References: 256-bit up to 3000, the long-double recurrence up to 3e8 (in
# three processes).
features$reference <- NA_real_
features$kind <- "none"
small <- which(features$total <= 3000)
for (i in small) {
  f <- features[i, ]
  features$reference[i] <- reference_log_p(f$k_a, f$k_b, f$mu_a, f$var_a,
                                           f$mu_b, f$var_b, f$mid,
                                           log_density_mpfr)
  features$kind[i] <- "256-bit"
}
build <- file.path("build", "bench-cpp")
stopifnot(system2("cmake", c("-S", "bench/cpp", "-B", build,
                             "-DCMAKE_BUILD_TYPE=RelWithDebInfo"),
                  stdout = FALSE) == 0L,
          system2("cmake", c("--build", build, "-j3", "--target",
                             "recurrence_reference"), stdout = FALSE) == 0L)
mid_rows <- which(features$total > 3000 & features$total <= 3e8)
if (length(mid_rows) > 0L) {
  parts <- split(mid_rows, seq_along(mid_rows) %% 3L)
  files <- lapply(parts, function(rows) {
    input <- tempfile(fileext = ".txt")
    output <- tempfile(fileext = ".txt")
    writeLines(sprintf("%.0f %.0f %.17g %.17g %.17g %.17g %d",
                       features$k_a[rows], features$k_b[rows],
                       features$mu_a[rows], features$var_a[rows],
                       features$mu_b[rows], features$var_b[rows],
                       as.integer(features$mid[rows])), input)
    system2(file.path(build, "recurrence_reference"), stdin = input,
            stdout = output, wait = FALSE)
    list(rows = rows, output = output)
  })
  for (f in files) {
    repeat {
      got <- if (file.exists(f$output)) readLines(f$output, warn = FALSE) else character()
      if (length(got) == length(f$rows)) break
      Sys.sleep(2)
    }
    features$reference[f$rows] <- as.numeric(got)
    features$kind[f$rows] <- "recurrence"
  }
  # A tail below the long doubles' range beside the total (log p below
  # about -11000) has no reference here.
  lost <- features$kind == "recurrence" & !is.finite(features$reference)
  features$kind[lost] <- "none"
}

res <- features
checked <- res$kind != "none"
rel <- abs(expm1(res$log_p - res$reference))
abs_log <- abs(res$log_p - res$reference)
big <- checked & res$reference >= log(1e-300)
small_p <- checked & res$reference < log(1e-300)
summary_row <- function(label, keep) {
  data.frame(
    features = label, n = sum(keep & checked),
    `largest relative error, p >= 1e-300` =
      if (any(keep & big)) format(max(rel[keep & big]), digits = 2) else "n/a",
    `largest log-p error, p < 1e-300` =
      if (any(keep & small_p)) format(max(abs_log[keep & small_p]), digits = 2) else "n/a",
    `largest relative log-p error, p < 1e-300` =
      if (any(keep & small_p)) format(max(abs_log[keep & small_p] / abs(res$reference[keep & small_p])), digits = 2) else "n/a",
    `slowest s` = format(max(res$seconds[keep]), digits = 2),
    check.names = FALSE)
}
rows <- list()
for (fam in unique(res$family)) {
  for (kind in c("256-bit", "recurrence")) {
    keep <- res$family == fam & res$kind == kind
    if (any(keep)) {
      rows[[length(rows) + 1L]] <- summary_row(
        sprintf("%s, %s reference", fam,
                if (kind == "256-bit") "256-bit (totals <= 3000)" else
                  "long-double recurrence (totals 3000 .. 3e8)"), keep)
    }
  }
}
table <- do.call(rbind, rows)
worst <- res[checked, ]
worst$err <- ifelse(worst$reference >= log(1e-300),
                    abs(expm1(worst$log_p - worst$reference)),
                    abs(worst$log_p - worst$reference) / abs(worst$reference))
worst <- worst[order(-worst$err), ][1:5, ]
md <- c(
  "# The exact engine's accuracy",
  "",
  sprintf("Written by `Rscript bench/exact_accuracy.R %d %d` on %s; R %s; commit %s.",
          n_features, seed, format(Sys.Date()), getRversion(),
          paste(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE), collapse = "")),
  "",
  "| features | n | largest relative error, p >= 1e-300 | largest log-p error, p < 1e-300 | the same relative to log p | slowest feature, s |",
  "|---|---:|---:|---:|---:|---:|",
  sprintf("| %s | %d | %s | %s | %s | %s |", table$features, table$n,
          table[[3]], table[[4]], table[[5]], table[[6]]),
  "",
  sprintf(paste0("Every one of the %d features gave a finite log p (%d without ",
                 "a reference: totals above 3e8, or log p below the long-double recurrence's range; ",
                 "totals up to %s); the slowest took %.3f s (through R)."),
          nrow(res), sum(!checked), format(max(res$total), big.mark = ","),
          max(res$seconds)),
  "",
  "The five largest errors (relative in p, or in log p below 1e-300):",
  "",
  "| family | k_a | k_b | mu_a | var_a | mu_b | var_b | mid-p | log p | reference | error |",
  "|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|",
  sprintf("| %s | %.0f | %.0f | %.8g | %.8g | %.8g | %.8g | %s | %.12g | %.12g | %.2g |",
          worst$family, worst$k_a, worst$k_b, worst$mu_a, worst$var_a,
          worst$mu_b, worst$var_b, worst$mid, worst$log_p, worst$reference,
          worst$err))
writeLines(md, file.path("bench", "exact_accuracy.md"))
cat(md, sep = "\n")
stopifnot(all(is.finite(res$log_p)))
