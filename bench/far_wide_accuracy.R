# Accuracy far out near a wide peak: tiny means (0.1 .. 1e4) beside totals
# of 1e7 .. 2^31 - 1, with sizes beyond the gamma form (1e4 .. 1e7), so that
# every split's log density is a large number, the split distribution's peak
# spans 1e5 splits and more, and log values millions of splits from the
# observed split come from the far forms or the integral of the slope. The
# observed split is put on a grid of up to 8 peak widths either side, and
# features with 1e-300 <= p < 0.99 are checked against the long-double
# recurrence over every split (bench/cpp/recurrence_reference, some 40 ns a
# split): relative error in p.
#
#   Rscript bench/far_wide_accuracy.R [N] [SEED]   (default 24 features, 1)
#
# Writes bench/far_wide_accuracy.md.

args <- commandArgs(trailingOnly = TRUE)
n_check <- if (length(args) >= 1) as.integer(args[[1]]) else 24L
seed <- if (length(args) >= 2) as.integer(args[[2]]) else 1L
started <- Sys.time()
stopifnot(file.exists(file.path("src", "engine", "exact_pvalue.cpp")))
build <- file.path("build", "bench-cpp")
stopifnot(system2("cmake", c("-S", "bench/cpp", "-B", build,
                             "-DCMAKE_BUILD_TYPE=RelWithDebInfo"),
                  stdout = FALSE) == 0L,
          system2("cmake", c("--build", build, "-j2", "--target",
                             "feature_timer", "recurrence_reference"),
                  stdout = FALSE) == 0L)
commit <- system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE)
set.seed(seed)
lu <- function(n, lo, hi) exp(runif(n, log(lo), log(hi)))

n_models <- 4L * n_check
total <- round(lu(n_models, 1e7, 2^31 - 1))
mu_a <- lu(n_models, 0.1, 1e4)
mu_b <- mu_a * lu(n_models, 0.3, 3)
size_a <- lu(n_models, 1e4, 1e7)
theta_a <- mu_a / size_a
# Mostly one theta (the peak inside the range), else a slight tilt.
theta_b <- ifelse(runif(n_models) < 0.7, theta_a,
                  theta_a * (1 + lu(n_models, 1e-9, 1e-5)))
size_b <- mu_b / theta_b
# Far in both groups' tails the split's share follows the sizes.
share <- size_a / (size_a + size_b)
width <- total / sqrt(size_a + size_b)
grid <- do.call(rbind, lapply(seq_len(n_models), function(i) {
  k_a <- round(total[i] * share[i] + seq(-8, 8, by = 0.5) * width[i])
  k_a <- k_a[k_a >= 0 & k_a <= total[i]]
  data.frame(k_a = k_a, k_b = total[i] - k_a, mu_a = mu_a[i],
             var_a = mu_a[i] * (1 + theta_a[i]), mu_b = mu_b[i],
             var_b = mu_b[i] * (1 + theta_b[i]))
}))
run_tool <- function(tool, f) {
  input <- tempfile(fileext = ".txt")
  writeLines(sprintf("%.0f %.0f %.17g %.17g %.17g %.17g", f$k_a, f$k_b,
                     f$mu_a, f$var_a, f$mu_b, f$var_b), input)
  system2(file.path(build, tool), stdin = input, stdout = TRUE)
}
m <- do.call(rbind, lapply(strsplit(run_tool("feature_timer", grid), " "),
                           as.numeric))
grid$ms <- m[, 1] / 1e6
grid$log_p <- m[, 4]
grid$status <- m[, 3]
candidates <- grid[grid$status == 0 & grid$log_p >= log(1e-300) &
                   grid$log_p < log(0.99), ]
# One feature a model at most, the totals spread over the range.
candidates <- candidates[sample(nrow(candidates)), ]
candidates <- candidates[!duplicated(candidates$mu_a), ]
checked <- head(candidates, n_check)
checked$ref <- as.numeric(run_tool("recurrence_reference", checked))
checked$err <- abs(expm1(checked$log_p - checked$ref))
worst <- checked[order(-checked$err), ][seq_len(min(5, nrow(checked))), ]

fmt <- function(x) format(signif(x, 4), scientific = TRUE, trim = TRUE)
md <- c(
  "# Accuracy far out near a wide peak",
  "",
  sprintf("Written by `Rscript bench/far_wide_accuracy.R %d %d` on %s (UTC %s); the run took %.1f minutes. Package code: the working tree at commit %s.",
          n_check, seed, format(Sys.Date()), format(Sys.time(), "%H:%M", tz = "UTC"),
          as.numeric(difftime(Sys.time(), started, units = "mins")), commit),
  "",
  sprintf("%d features (one a model; totals %s .. %s, sizes 1e4 .. 1e7, means 0.1 .. 1e4, log p %.1f .. %.2f) against the long-double recurrence over every split: relative error in p at most %s, median %s; %d above 1e-10. Slowest feature %.2f ms (%d grid features timed, %d above 10 ms).",
          nrow(checked), format(min(checked$k_a + checked$k_b), big.mark = ","),
          format(max(checked$k_a + checked$k_b), big.mark = ","),
          min(checked$log_p), max(checked$log_p), fmt(max(checked$err)),
          fmt(median(checked$err)), sum(checked$err > 1e-10), max(grid$ms),
          nrow(grid), sum(grid$ms > 10)),
  "",
  "The five largest errors (arguments as `nbinom_exact_test(k_a, k_b, mu_a, var_a, mu_b, var_b)` takes them):",
  "",
  "| relative error | k_a | k_b | mu_a | var_a | mu_b | var_b | log p | reference |",
  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %.0f | %.0f | %.10g | %.17g | %.10g | %.17g | %.15g | %.15g |",
          fmt(worst$err), worst$k_a, worst$k_b, worst$mu_a, worst$var_a,
          worst$mu_b, worst$var_b, worst$log_p, worst$ref))
writeLines(md, file.path("bench", "far_wide_accuracy.md"))
cat(md, sep = "\n")
