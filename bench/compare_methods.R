# nbinom_exact_test against the alternatives, on one simulated data set, in
# one R process: seconds, density evaluations and p-value differences; then
# where its time goes (R code or kernel) and its speed-up on several workers.
#
# Run from the repository root:
#   Rscript bench/compare_methods.R
# It installs the package from this working tree into a temporary library
# first, so it measures the code as it is checked out. Prints the tables and
# writes them as Markdown to bench/compare_methods.md. Takes about twelve
# minutes: at eps = 0 the package, the counting library and the brute force
# each evaluate every split, about a minute and a half a run.
#
# The data: 20,000 features, 3 vs 3 samples with unit size factors, per-sample
# means log-uniform from 0.5 to 2e4, dispersion 0.02 + 1 / mean, and 10% of
# the features changed by a fold of 1.5 to 4 either way; fixed seed.
#
# The methods:
#   (a) nbinom_exact_test with its default eps;
#   (b) exact small-p summation in vectorised R: every split of every
#       feature's total evaluated, the same tie rule (brute force);
#   (c) edgeR's exactTestDoubleTail on the same group counts and dispersions,
#       when edgeR is installed.

n_features <- 20000L
n_a <- 3L
n_b <- 3L
out_md <- file.path("bench", "compare_methods.md")
source(file.path("bench", "common.R"))
lib <- install_working_tree()
.libPaths(c(lib, .libPaths()))
# Workers in other processes (socket clusters) find the package here too.
Sys.setenv(R_LIBS = paste(c(lib, .libPaths()), collapse = .Platform$path.sep))
suppressPackageStartupMessages(library(Zarvo))
have_edger <- requireNamespace("edgeR", quietly = TRUE)
have_bp <- requireNamespace("BiocParallel", quietly = TRUE) &&
  "BPPARAM" %in% names(formals(nbinom_exact_test))
default_eps <- eval(formals(nbinom_exact_test)$eps)
cores <- parallel::detectCores()

build_counter()

# Median elapsed seconds of up to `times` runs of expr: runs after the first
# only while a run is short (under 2 s), so the slow methods run once. The
# value of the last run is kept in `.last` so results can be compared.
.last <- NULL
timed <- function(expr, times) {
  expr <- substitute(expr)
  env <- parent.frame()
  secs <- numeric()
  repeat {
    secs <- c(secs, system.time(.last <<- eval(expr, env),
                                gcFirst = TRUE)[["elapsed"]])
    if (length(secs) >= times || secs[1] >= 2) break
  }
  median(secs)
}

set.seed(20261219)
base <- exp(runif(n_features, log(0.5), log(2e4)))
changed <- runif(n_features) < 0.1
fold <- ifelse(changed, exp(runif(n_features, log(1.5), log(4)) *
                              sample(c(-1, 1), n_features, TRUE)), 1)
dispersion <- 0.02 + 1 / base
draw <- function(mu, n) {
  matrix(rnbinom(length(mu) * n, mu = mu, size = 1 / dispersion), length(mu))
}
counts_a <- draw(base, n_a)
counts_b <- draw(base * fold, n_b)

# The group sums and their moments, as nbinom_exact_test_counts forms them
# with unit size factors: q is the pooled mean per sample.
k_a <- rowSums(counts_a)
k_b <- rowSums(counts_b)
q <- (k_a + k_b) / (n_a + n_b)
mu_a <- q * n_a
mu_b <- q * n_b
var_a <- mu_a + dispersion * q^2 * n_a
var_b <- mu_b + dispersion * q^2 * n_b
k_sum <- k_a + k_b

run_a <- function(BPPARAM = NULL, eps = default_eps) {
  if (is.null(BPPARAM)) {
    nbinom_exact_test(k_a, k_b, mu_a, var_a, mu_b, var_b, method = "walk",
                      eps = eps)
  } else {
    nbinom_exact_test(k_a, k_b, mu_a, var_a, mu_b, var_b, method = "walk",
                      eps = eps, BPPARAM = BPPARAM)
  }
}
# The same function with a growing stride, for what the walk saves; skipped
# when it is the default.
other_eps <- 1e-4

# (b): every split, in R, one vectorised density call per group and feature.
brute_force <- function() {
  vapply(seq_len(n_features), function(i) {
    if (k_sum[i] == 0) return(1)
    k <- 0:k_sum[i]
    probs <- dnbinom(k, (mu_a[i] * mu_a[i]) / (var_a[i] - mu_a[i]),
                     mu_a[i] / var_a[i]) *
      dnbinom(k_sum[i] - k, (mu_b[i] * mu_b[i]) / (var_b[i] - mu_b[i]),
              mu_b[i] / var_b[i])
    p_obs <- probs[k_a[i] + 1]
    min(1, sum(probs[probs <= p_obs * (1 + 1e-7)]) / sum(probs))
  }, numeric(1))
}

cat(sprintf("%d features, %d vs %d samples; totals: median %s, max %s\n",
            n_features, n_a, n_b, format(median(k_sum), big.mark = ","),
            format(max(k_sum), big.mark = ",")))

p_a <- run_a()
cat(sprintf("(a) done, eps = %g\n", default_eps))
sec_b <- timed(brute_force(), 1L)
p_b <- .last
cat(sprintf("(b) brute force in R: %.1f s\n", sec_b))
if (have_edger) {
  sec_c <- timed(edgeR::exactTestDoubleTail(counts_a, counts_b,
                                            dispersion = dispersion), 7L)
  p_c <- .last
  cat(sprintf("(c) edgeR exactTestDoubleTail: %.3f s\n", sec_c))
} else {
  message("edgeR is not installed: skipping (c) exactTestDoubleTail")
}

# Evaluations for (a), from the counting library, whose sums must equal the
# package's bit for bit on the features that reach the routine.
tested <- which(k_sum > 0)
threshold <- (dnbinom(k_a, (mu_a * mu_a) / (var_a - mu_a), mu_a / var_a) *
                dnbinom(k_b, (mu_b * mu_b) / (var_b - mu_b), mu_b / var_b)) *
  (1 + 1e-7)
count_args_for <- function(eps) {
  list(as.integer(k_sum[tested]), threshold[tested], mu_a[tested],
       var_a[tested], mu_b[tested], var_b[tested], as.double(eps))
}
count_evaluations <- function(eps, p) {
  counted <- do.call(.Call, c(list("count_sums"), count_args_for(eps)))
  p_counted <- rep(1, n_features)
  p_counted[tested] <- pmin(1, counted[2L, ] / counted[1L, ])
  if (!identical(p_counted, unname(p))) {
    stop("the counting library's p-values differ from nbinom_exact_test's")
  }
  evals <- rep(0, n_features)
  evals[tested] <- counted[3L, ]
  evals
}
count_args <- count_args_for(default_eps)
evals_a <- count_evaluations(default_eps, p_a)
with_other <- other_eps != default_eps
if (with_other) {
  sec_o <- timed(run_a(eps = other_eps), 3L)
  p_o <- .last
  evals_o <- count_evaluations(other_eps, p_o)
  cat(sprintf("(a') nbinom_exact_test, eps = %g: %.3f s\n", other_eps, sec_o))
}
evals_b <- ifelse(k_sum > 0, k_sum + 1, 0)

# Where (a)'s time goes. The kernel alone is the counting library's loop over
# the same features in C: the same walk and density, no R code per feature.
# The R-level work (checks, p_obs, one routine call per feature) is measured
# directly: the same call on as many features whose total is 1, where the
# kernel has two splits to sum. A difference of two long runs would drown it
# in the machine's noise.
sec_a <- timed(run_a(), 7L)
cat(sprintf("(a) nbinom_exact_test, eps = %g: %.3f s\n", default_eps, sec_a))
sec_kernel <- timed(do.call(.Call, c(list("count_sums"), count_args)), 7L)
ones <- rep(1, n_features)
sec_r <- timed(nbinom_exact_test(ones, 0 * ones, 10 * ones, 30 * ones,
                                 10 * ones, 30 * ones, method = "walk"), 7L)
overhead <- data.frame(
  part = c("whole call of nbinom_exact_test",
           "kernel alone (one C loop over the same features)",
           "R-level work: the same call on 20,000 features of total 1"),
  seconds = c(sec_a, sec_kernel, sec_r))
if (with_other) {
  overhead <- rbind(overhead, data.frame(
    part = sprintf("whole call with eps = %g", other_eps), seconds = sec_o))
}
overhead$share <- sec_r / overhead$seconds
r_share <- sec_r / sec_a

keep <- p_b >= 1e-10
largest_rel <- function(p) max(abs(p[keep] - p_b[keep]) / p_b[keep])

fmt_count <- function(x) format(x, big.mark = ",", scientific = FALSE,
                                trim = TRUE)
rows <- data.frame(
  method = c(sprintf("(a) nbinom_exact_test, eps = %g", default_eps),
             "(b) every split summed in vectorised R"),
  seconds = c(sec_a, sec_b),
  evals_median = c(fmt_count(median(evals_a)), fmt_count(median(evals_b))),
  evals_max = c(fmt_count(max(evals_a)), fmt_count(max(evals_b))),
  rel_diff = c(largest_rel(p_a), 0),
  stringsAsFactors = FALSE)
if (with_other) {
  rows <- rbind(rows, data.frame(
    method = sprintf("(a') nbinom_exact_test, eps = %g", other_eps),
    seconds = sec_o, evals_median = fmt_count(median(evals_o)),
    evals_max = fmt_count(max(evals_o)), rel_diff = largest_rel(p_o),
    stringsAsFactors = FALSE))
}
if (have_edger) {
  rows <- rbind(rows, data.frame(
    method = "(c) edgeR exactTestDoubleTail (a different test)",
    seconds = sec_c, evals_median = "n/a", evals_max = "n/a",
    rel_diff = largest_rel(p_c), stringsAsFactors = FALSE))
}
rows$ratio <- rows$seconds / sec_a

# Speed-up on several workers, where the machine has the cores.
par_rows <- NULL
if (have_bp) {
  for (workers in c(2L, 8L)) {
    if (workers > cores) {
      message(sprintf("skipping %d workers: only %d cores", workers, cores))
      next
    }
    for (backend in c("MulticoreParam", "SnowParam")) {
      bp <- if (backend == "MulticoreParam") {
        BiocParallel::MulticoreParam(workers)
      } else {
        BiocParallel::SnowParam(workers)
      }
      # A socket cluster is started once and reused, as a long session would.
      BiocParallel::bpstart(bp)
      secs <- timed(run_a(bp), 5L)
      same <- identical(.last, p_a)
      BiocParallel::bpstop(bp)
      par_rows <- rbind(par_rows, data.frame(
        back_end = sprintf("%s(%d)", backend, workers), seconds = secs,
        speed_up = sec_a / secs, identical = same))
    }
  }
} else {
  message("BiocParallel or the BPPARAM argument is missing: no parallel runs")
}

cat("\n")
print(rows, digits = 3, row.names = FALSE)
cat(sprintf("\nrel_diff: largest |p - p_b| / p_b over the %d features with p_b >= 1e-10.\n",
            sum(keep)))
cat(sprintf("\nR-level share of nbinom_exact_test's time: %.2f%%\n",
            100 * r_share))
print(overhead, digits = 3, row.names = FALSE)
if (!is.null(par_rows)) {
  cat("\n")
  print(par_rows, digits = 3, row.names = FALSE)
}

fmt_sec <- function(s) ifelse(s < 10, sprintf("%.3f", s), sprintf("%.1f", s))
fmt_rel <- function(x) ifelse(x == 0, "0 (reference)",
                              formatC(x, format = "g", digits = 2))
md <- c(
  "| method | seconds | ratio to (a) | density evaluations per feature, median | max | largest relative p-value difference from (b), p >= 1e-10 |",
  "|---|---|---|---|---|---|",
  sprintf("| %s | %s | %s | %s | %s | %s |", rows$method, fmt_sec(rows$seconds),
          formatC(rows$ratio, format = "fg", digits = 3), rows$evals_median,
          rows$evals_max, fmt_rel(rows$rel_diff)),
  "",
  sprintf(paste0("%s features, %d vs %d samples, means per sample 0.5 to 2e4, ",
                 "dispersion 0.02 + 1/mean, 10%% changed; totals up to %s ",
                 "(median %s). An evaluation is one split probability (two ",
                 "density calls); for (c) nothing per split was counted. ",
                 "p-value differences over the %s features whose brute-force ",
                 "p-value is at least 1e-10. Seconds are medians of 7 runs ",
                 "for runs under 2 s, else one run; R %s, one core."),
          fmt_count(n_features), n_a, n_b, fmt_count(max(k_sum)),
          fmt_count(median(k_sum)), fmt_count(sum(keep)), getRversion()),
  "",
  sprintf(paste0("R-level share of (a)'s time: %.2f%% (the R-level work's ",
                 "seconds over the whole call's)."), 100 * r_share),
  "",
  "| part | seconds | R-level work as a share of it |",
  "|---|---|---|",
  sprintf("| %s | %s | %.2f%% |", overhead$part, fmt_sec(overhead$seconds),
          100 * overhead$share))
if (!is.null(par_rows)) {
  md <- c(md, "",
          "| back end | seconds | speed-up over serial (a) | identical to serial |",
          "|---|---|---|---|",
          sprintf("| %s | %s | %.2f | %s |", par_rows$back_end,
                  fmt_sec(par_rows$seconds), par_rows$speed_up,
                  par_rows$identical),
          "",
          sprintf(paste0("Workers started once before the timed runs; ",
                         "seconds are medians of 5 runs for runs under 2 s, ",
                         "else one run; %d cores."), cores))
}
writeLines(md, out_md)
cat(sprintf("\nwrote %s\n", out_md))
