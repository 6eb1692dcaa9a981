# How the stride-growth threshold `eps` trades accuracy for density
# evaluations, on a realistic simulated set; picks the default eps.
#
# Run from the repository root with Zarvo installed (tools/example.sh installs
# it into .Rlib):
#   R_LIBS=.Rlib Rscript bench/eps_accuracy.R
# Writes bench/eps_accuracy.md (the table) and bench/eps_accuracy.png (the
# figure). Takes a few minutes: eps = 0 evaluates every split.
#
# For each eps and each design (3 vs 3 and 3 vs 5 samples, 20,000 features
# each) it measures: the largest relative error of the p-value against exact
# summation (eps = 0, every split evaluated once) over features with exact
# p >= 1e-10; the median number of split-probability evaluations per feature
# (each is two density calls); the share of features whose p-value is below
# the exact one (anti-conservative); and the time nbinom_exact_test_counts
# takes for the whole set on one core.

source(file.path("bench", "common.R"))
suppressPackageStartupMessages(library(Zarvo))
library(parallel)

eps_grid <- c(0, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2)
n_features <- as.integer(Sys.getenv("ZARVO_BENCH_FEATURES", "20000"))
designs <- list("3 vs 3" = c(3L, 3L), "3 vs 5" = c(3L, 5L))
cores <- max(1L, min(detectCores(), 15L))
out_dir <- "bench"

# Counts of `n` features in groups of n_a and n_b samples: per-sample means
# log-uniform from 1 to 1e5, dispersion 0.02 + 1 / mean, size factors around
# 1, and 10% of the features changed by a fold of 1.5 to 4 either way.
simulate <- function(n, n_a, n_b) {
  base <- exp(runif(n, log(1), log(1e5)))
  fold <- ifelse(runif(n) < 0.1,
                 exp(runif(n, log(1.5), log(4)) * sample(c(-1, 1), n, TRUE)),
                 1)
  s_a <- exp(rnorm(n_a, 0, 0.2))
  s_b <- exp(rnorm(n_b, 0, 0.2))
  draw <- function(mu, s) {
    m <- outer(mu, s)
    matrix(rnbinom(length(m), mu = m, size = 1 / (0.02 + 1 / m)), nrow(m))
  }
  list(counts_a = draw(base, s_a), counts_b = draw(base * fold, s_b),
       dispersion = 0.02 + 1 / base, s_a = s_a, s_b = s_b)
}

# The moments nbinom_exact_test_counts derives, with the same arithmetic; the
# bit-for-bit check below would fail if they differed.
moments <- function(d) {
  q <- (rowSums(sweep(d$counts_a, 2L, d$s_a, `/`)) +
          rowSums(sweep(d$counts_b, 2L, d$s_b, `/`))) /
    (length(d$s_a) + length(d$s_b))
  mu_a <- q * sum(d$s_a)
  mu_b <- q * sum(d$s_b)
  data.frame(k_a = rowSums(d$counts_a), k_b = rowSums(d$counts_b),
             mu_a = mu_a, var_a = mu_a + d$dispersion * q^2 * sum(d$s_a^2),
             mu_b = mu_b, var_b = mu_b + d$dispersion * q^2 * sum(d$s_b^2))
}

observed_prob <- function(m) {
  dnbinom(m$k_a, (m$mu_a * m$mu_a) / (m$var_a - m$mu_a), m$mu_a / m$var_a) *
    dnbinom(m$k_b, (m$mu_b * m$mu_b) / (m$var_b - m$mu_b), m$mu_b / m$var_b)
}

# c(total, tail, evaluations) per testable feature, in parallel chunks.
counted_sums <- function(m, eps) {
  threshold <- observed_prob(m) * (1 + 1e-7)
  chunks <- split(seq_len(nrow(m)), cut(seq_len(nrow(m)), cores * 4L))
  parts <- mclapply(chunks, function(i) {
    .Call("count_sums", as.integer(m$k_a[i] + m$k_b[i]), threshold[i],
          m$mu_a[i], m$var_a[i], m$mu_b[i], m$var_b[i], as.double(eps))
  }, mc.cores = cores)
  do.call(cbind, unname(parts))
}

# Exact small-p summation in plain R, every split evaluated, same tie rule.
brute_force_p <- function(k_a, k_b, mu_a, var_a, mu_b, var_b) {
  k <- 0:(k_a + k_b)
  probs <- dnbinom(k, (mu_a * mu_a) / (var_a - mu_a), mu_a / var_a) *
    dnbinom(k_a + k_b - k, (mu_b * mu_b) / (var_b - mu_b), mu_b / var_b)
  p_obs <- probs[k_a + 1]
  min(1, sum(probs[probs <= p_obs * (1 + 1e-7)]) / sum(probs))
}

build_counter()
set.seed(20261219)
rows <- list()
figure_data <- list()
brute_force_report <- character()
default_eps_candidates <- list()

# Simulate both designs first, then time nbinom_exact_test_counts for every
# (design, eps) pair: each timing is one serial run on one core, the pairs
# running side by side in forked processes so that the slow exact runs do not
# add up.
data_sets <- lapply(designs, function(sizes) {
  d <- simulate(n_features, sizes[1], sizes[2])
  d$m <- moments(d)
  d
})
tasks <- expand.grid(eps = eps_grid, design = names(designs),
                     stringsAsFactors = FALSE)
timed <- mclapply(seq_len(nrow(tasks)), function(j) {
  d <- data_sets[[tasks$design[j]]]
  elapsed <- system.time(
    p <- nbinom_exact_test_counts(d$counts_a, d$counts_b, d$dispersion,
                                  d$s_a, d$s_b, method = "walk",
                                  eps = tasks$eps[j])
  )[["elapsed"]]
  list(p = p, elapsed = elapsed)
}, mc.cores = min(cores, nrow(tasks)), mc.preschedule = FALSE)

for (design in names(designs)) {
  d <- data_sets[[design]]
  m <- d$m
  testable <- m$k_a + m$k_b > 0
  results <- list()
  for (eps in eps_grid) {
    run <- timed[[which(tasks$design == design & tasks$eps == eps)]]
    p_pkg <- run$p
    elapsed <- run$elapsed
    sums <- counted_sums(m[testable, ], eps)
    p_cnt <- rep(1, n_features)
    p_cnt[testable] <- pmin(1, sums[2L, ] / sums[1L, ])
    if (!identical(p_cnt, unname(p_pkg))) {
      stop(sprintf("counting library differs from the package (%s, eps %g)",
                   design, eps))
    }
    evals <- rep(0, n_features)
    evals[testable] <- sums[3L, ]
    results[[as.character(eps)]] <- list(p = p_pkg, evals = evals,
                                         elapsed = elapsed)
    cat(sprintf("%s  eps %-6g  %.1f s\n", design, eps, elapsed))
  }

  exact <- results[["0"]]$p
  stopifnot(all(results[["0"]]$evals[testable] ==
                  (m$k_a + m$k_b + 1)[testable]))
  # Cross-check exact summation against plain R on features of every size.
  subset <- sample(which(testable), min(300L, sum(testable)))
  bf <- vapply(subset, function(i) {
    with(m[i, ], brute_force_p(k_a, k_b, mu_a, var_a, mu_b, var_b))
  }, numeric(1))
  bf_rel <- max(abs(bf - exact[subset]) / pmax(bf, 1e-300))
  brute_force_report <- c(brute_force_report, sprintf(
    "%s: on %d random features (totals up to %s), eps = 0 and plain R agree to a largest relative difference of %.2g.",
    design, length(subset), format(max(m$k_a[subset] + m$k_b[subset]),
                                   big.mark = ","), bf_rel))

  keep <- exact >= 1e-10
  for (eps in eps_grid) {
    r <- results[[as.character(eps)]]
    rel <- abs(r$p[keep] - exact[keep]) / exact[keep]
    rows[[length(rows) + 1L]] <- data.frame(
      design = design, eps = eps, max_rel_error = max(rel),
      q99_rel_error = unname(quantile(rel, 0.99)),
      # where the largest error sits: the exact p-value of that feature
      exact_p_at_max = exact[keep][which.max(rel)],
      median_evaluations = median(r$evals),
      anti_conservative = mean(r$p < exact),
      seconds = r$elapsed)
  }
  figure_data[[design]] <- list(k_sum = m$k_a + m$k_b, exact = exact,
                                results = results)
}

table <- do.call(rbind, rows)
worst <- tapply(table$max_rel_error, table$eps, max)
chosen <- max(as.numeric(names(worst))[worst <= 0.01])
cat(sprintf("\nchosen default eps: %g\n\n", chosen))

fmt_eps <- function(e) ifelse(e == 0, "0", formatC(e, format = "e", digits = 0))
md <- c(
  "| design | eps | largest relative error (p >= 1e-10) | exact p there | 99th percentile of the relative error | median evaluations per feature | p below exact | seconds |",
  "|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %s | %s | %s | %s | %s | %.1f |", table$design,
          ifelse(table$eps == chosen, paste0("**", fmt_eps(table$eps), "**"),
                 fmt_eps(table$eps)),
          ifelse(table$max_rel_error == 0, "0",
                 formatC(table$max_rel_error, format = "g", digits = 2)),
          ifelse(table$max_rel_error == 0, "-",
                 formatC(table$exact_p_at_max, format = "g", digits = 2)),
          ifelse(table$q99_rel_error == 0, "0",
                 formatC(table$q99_rel_error, format = "g", digits = 2)),
          formatC(table$median_evaluations, format = "f", digits = 0,
                  big.mark = ","),
          sprintf("%.1f%%", 100 * table$anti_conservative), table$seconds),
  "",
  sprintf("Default: eps = %s, the largest whose largest relative error is at most 1%% in both designs.", fmt_eps(chosen)),
  sprintf("%s simulated features per design; per-sample means log-uniform from 1 to 1e5, dispersion 0.02 + 1/mean, 10%% of features changed; an evaluation is one split probability (two density calls); seconds: nbinom_exact_test_counts on the whole set, one core per run, the %d runs side by side on a %d-core machine; R %s.",
          format(n_features, big.mark = ","), nrow(tasks), detectCores(),
          getRversion()),
  brute_force_report)
writeLines(md, file.path(out_dir, "eps_accuracy.md"))
print(table, digits = 3, row.names = FALSE)
cat("", brute_force_report, sep = "\n")

# Left: the cost per feature of a few eps against the total (exact summation
# evaluates every split: the diagonal). Right: p-values of the default eps,
# or, when the default is exact summation, of the two smallest eps > 0,
# against the exact ones.
png(file.path(out_dir, "eps_accuracy.png"), width = 1400, height = 640,
    res = 130)
op <- par(mfrow = c(1L, 2L), mar = c(4.5, 4.5, 2.5, 1))
pooled <- function(field, eps) {
  unlist(lapply(figure_data, function(f) f$results[[as.character(eps)]][[field]]),
         use.names = FALSE)
}
ks <- unlist(lapply(figure_data, `[[`, "k_sum"), use.names = FALSE)
pe <- unlist(lapply(figure_data, `[[`, "exact"), use.names = FALSE)
cost_eps <- c(1e-6, 1e-4, 1e-2)
cost_cols <- c("#1b6ca8", "#d95f02", "#1b9e77")
pos <- ks > 0
plot(range(ks[pos] + 1), range(c(ks[pos] + 1, pooled("evals", 1e-2)[pos])),
     type = "n", log = "xy", xlab = "total count k_a + k_b",
     ylab = "split evaluations per feature", main = "Cost per feature")
for (j in seq_along(cost_eps)) {
  points(ks[pos] + 1, pooled("evals", cost_eps[j])[pos], pch = 16, cex = 0.25,
         col = adjustcolor(cost_cols[j], 0.35))
}
abline(0, 1, lty = 2)
legend("topleft", c(paste("eps =", fmt_eps(cost_eps)),
                    "every split (eps = 0)"),
       col = c(cost_cols, "black"), pch = c(16, 16, 16, NA),
       lty = c(NA, NA, NA, 2), bty = "n", cex = 0.85)
shown_eps <- if (chosen > 0) chosen else eps_grid[eps_grid > 0][1:2]
show <- pe >= 1e-10
plot(range(pe[show]), range(pe[show]), type = "n", log = "xy",
     xlab = "exact p-value (eps = 0)", ylab = "p-value with eps > 0",
     main = if (chosen > 0) sprintf("Default eps = %s", fmt_eps(chosen))
            else "Default eps = 0 is the diagonal")
for (j in seq_along(shown_eps)) {
  pd <- pooled("p", shown_eps[j])
  keep_pts <- show & pd > 0
  points(pe[keep_pts], pd[keep_pts], pch = 16, cex = 0.25,
         col = adjustcolor(cost_cols[j], 0.35))
}
abline(0, 1, lty = 2)
legend("topleft", paste("eps =", fmt_eps(shown_eps)), col = cost_cols[seq_along(shown_eps)],
       pch = 16, bty = "n", cex = 0.85)
par(op)
invisible(dev.off())
cat("wrote bench/eps_accuracy.md and bench/eps_accuracy.png\n")
