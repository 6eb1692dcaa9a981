# The slowest single feature: random and adversarial draws at totals up to
# 2^31 - 1, each feature timed alone through the exact engine on one core
# (bench/cpp/feature_timer), the slowest reported with its arguments.
#
# Families (N draws each):
#   random     log-uniform means 1e-3 .. 1e9, theta 1e-8 .. 1e5 (a third
#              equal in both groups), totals log-uniform to 2^31 - 1, the
#              observed split anywhere;
#   u_shape    sizes below 1 in both groups (theta up to 1e6 beside means
#              below it), totals 1e6 .. 2^31 - 1;
#   wide_peak  unequal theta, means of the total's order so the peak spans
#              much of the range, totals 1e7 .. 2^31 - 1;
#   extreme    tiny (1e-6) or huge (1e12) means beside large totals;
#   near_zero_size  variances up to the largest double: theta log-uniform
#              from 1e3 (or, for half, from 1e-10 of its top) to the least of
#              1e307, 1e307 / mu and 1e300 mu (sizes down to 1e-300, inside
#              the model), so power-law U-shapes whose ends hold nearly all of
#              the mass, or a peak beside one; means 1e-3 .. 1e9, totals
#              1e6 .. 2^31 - 1.
# The observed split: at an end, at the expected share, near it, at the
# minimum of a U, or uniform.
#
#   Rscript bench/slowest_feature.R [N] [SEED]      (default 400, 1)
#
# Writes bench/slowest_feature.md.

args <- commandArgs(trailingOnly = TRUE)
n_draws <- if (length(args) >= 1) as.integer(args[[1]]) else 400L
seed <- if (length(args) >= 2) as.integer(args[[2]]) else 1L
started <- Sys.time()
stopifnot(file.exists(file.path("src", "engine", "exact_pvalue.cpp")))
build <- file.path("build", "bench-cpp")
stopifnot(system2("cmake", c("-S", "bench/cpp", "-B", build,
                             "-DCMAKE_BUILD_TYPE=RelWithDebInfo"),
                  stdout = FALSE) == 0L,
          system2("cmake", c("--build", build, "-j3", "--target",
                             "feature_timer", "recurrence_reference"),
                  stdout = FALSE) == 0L)
commit <- system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE)
dirty <- length(system2("git", c("status", "--porcelain", "--", "src"),
                        stdout = TRUE)) > 0L
max_total <- 2^31 - 1
set.seed(seed)
lu <- function(n, lo, hi) exp(runif(n, log(lo), log(hi)))

draw <- function(family, n) {
  total <- switch(family,
                  random = round(lu(n, 1, max_total)),
                  u_shape = round(lu(n, 1e6, max_total)),
                  wide_peak = round(lu(n, 1e7, max_total)),
                  extreme = round(lu(n, 1e5, max_total)),
                  near_zero_size = round(lu(n, 1e6, max_total)))
  if (family == "random") {
    mu_a <- lu(n, 1e-3, 1e9); mu_b <- lu(n, 1e-3, 1e9)
    th_a <- lu(n, 1e-8, 1e5)
    th_b <- ifelse(runif(n) < 1 / 3, th_a, lu(n, 1e-8, 1e5))
  } else if (family == "u_shape") {
    mu_a <- lu(n, 1e-3, 1e5); mu_b <- lu(n, 1e-3, 1e5)
    th_a <- mu_a / runif(n, 1e-4, 1); th_b <- mu_b / runif(n, 1e-4, 1)
  } else if (family == "wide_peak") {
    mu_a <- total * runif(n, 0.05, 1); mu_b <- total * runif(n, 0.05, 1)
    th_a <- lu(n, 1e-2, 1e3); th_b <- th_a * lu(n, 1.05, 20)
  } else if (family == "near_zero_size") {
    mu_a <- lu(n, 1e-3, 1e9); mu_b <- lu(n, 1e-3, 1e9)
    # Half of the thetas from the top ten decades of their range, where
    # y theta overflows beside a count y of 1e9.
    top_a <- pmin(1e307, 1e307 / mu_a, mu_a * 1e300)
    top_b <- pmin(1e307, 1e307 / mu_b, mu_b * 1e300)
    low_a <- ifelse(runif(n) < 0.5, 1e3, pmax(1e3, top_a * 1e-10))
    low_b <- ifelse(runif(n) < 0.5, 1e3, pmax(1e3, top_b * 1e-10))
    th_a <- exp(runif(n, log(low_a), log(top_a)))
    th_b <- exp(runif(n, log(low_b), log(top_b)))
  } else {
    mu_a <- ifelse(runif(n) < 0.5, 1e-6, 1e12) * lu(n, 0.5, 2)
    mu_b <- ifelse(runif(n) < 0.5, 1e-6, 1e12) * lu(n, 0.5, 2)
    th_a <- lu(n, 1e-6, 1e6); th_b <- ifelse(runif(n) < 0.5, th_a, lu(n, 1e-6, 1e6))
  }
  share <- mu_a / (mu_a + mu_b)
  where <- sample(c("end", "share", "near", "uniform"), n, TRUE)
  k_a <- ifelse(where == "end", ifelse(runif(n) < 0.5, 0, total),
         ifelse(where == "share", round(total * share),
         ifelse(where == "near", round(total * share) + sample(-5:5, n, TRUE),
                round(runif(n) * total))))
  k_a <- pmax(0, pmin(total, k_a))
  data.frame(family = family, where = where, k_a = k_a, k_b = total - k_a,
             mu_a = mu_a, var_a = mu_a * (1 + th_a), mu_b = mu_b,
             var_b = mu_b * (1 + th_b))
}
families <- c("random", "u_shape", "wide_peak", "extreme", "near_zero_size")
features <- do.call(rbind, lapply(families, draw, n_draws))
time_features <- function(f) {
  input <- tempfile(fileext = ".txt")
  writeLines(sprintf("%.0f %.0f %.17g %.17g %.17g %.17g", f$k_a, f$k_b, f$mu_a,
                     f$var_a, f$mu_b, f$var_b), input)
  out <- system2("taskset", c("-c", Sys.getenv("BENCH_CORE", "12"),
                              file.path(build, "feature_timer")),
                 stdin = input, stdout = TRUE)
  do.call(rbind, lapply(strsplit(out, " "), as.numeric))
}
m <- time_features(features)
# A feature above 1 ms ran once; on a shared machine one run can be
# preempted several times over: those are timed twice more, the fastest
# kept.
again <- which(m[, 1] > 1e6)
for (round in 1:2) {
  if (length(again) == 0L) break
  m[again, 1] <- pmin(m[again, 1], time_features(features[again, ])[, 1])
}
features$ms <- m[, 1] / 1e6
features$terms <- m[, 2]
features$status <- m[, 3]
features$log_p <- m[, 4]

by_family <- do.call(rbind, lapply(split(features, features$family), function(f) {
  data.frame(family = f$family[1], n = nrow(f),
             median_us = median(f$ms) * 1e3, mean_us = mean(f$ms) * 1e3,
             p99_ms = unname(quantile(f$ms, 0.99)), max_ms = max(f$ms),
             over_10ms = sum(f$ms > 10), not_ok = sum(f$status != 0))
}))
# Accuracy where the new family's shapes are summed by formula: its features
# with totals up to 3e7 against the long-double recurrence over every split
# (bench/cpp/recurrence_reference, some 40 ns a split), relative in p for
# p >= 1e-300 and relative in log p below.
checked <- features[features$family == "near_zero_size" & features$status == 0 &
                    features$k_a + features$k_b <= 3e7, ]
ref_input <- tempfile(fileext = ".txt")
writeLines(sprintf("%.0f %.0f %.17g %.17g %.17g %.17g", checked$k_a,
                   checked$k_b, checked$mu_a, checked$var_a, checked$mu_b,
                   checked$var_b), ref_input)
checked$ref <- as.numeric(system2(file.path(build, "recurrence_reference"),
                                  stdin = ref_input, stdout = TRUE))
checked$err <- ifelse(checked$ref >= log(1e-300),
                      abs(expm1(checked$log_p - checked$ref)),
                      abs(checked$log_p - checked$ref) / abs(checked$ref))
worst <- checked[which.max(checked$err), ]

slow <- features[order(-features$ms), ][1:15, ]
fmt <- function(x) format(signif(x, 4), big.mark = ",", scientific = FALSE,
                          trim = TRUE)
md <- c(
  "# The slowest single feature",
  "",
  sprintf("Written by `Rscript bench/slowest_feature.R %d %d` on %s (UTC %s); the run took %.1f minutes.",
          n_draws, seed, format(Sys.Date()), format(Sys.time(), "%H:%M", tz = "UTC"),
          as.numeric(difftime(Sys.time(), started, units = "mins"))),
  sprintf("Package code: the working tree at commit %s%s. Each feature timed alone on one core (bench/cpp/feature_timer: the fastest of three runs where a run takes under 0.1 ms; features above 1 ms timed twice more, the fastest kept).",
          commit, if (dirty) " (with uncommitted changes under src/)" else ""),
  "",
  "| family | features | median us | mean us | 99th percentile ms | max ms | above 10 ms | status not ok |",
  "|---|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %d | %s | %s | %s | %s | %d | %d |", by_family$family,
          by_family$n, fmt(by_family$median_us), fmt(by_family$mean_us),
          fmt(by_family$p99_ms), fmt(by_family$max_ms), by_family$over_10ms,
          by_family$not_ok),
  "",
  sprintf("Accuracy, near_zero_size features with totals up to 3e7 (%d of %d) against the long-double recurrence over every split (relative in p for p >= 1e-300, %d features; relative in log p below, %d): worst %.2g, at `(%.0f, %.0f, %.10g, %.10g, %.10g, %.10g)` (log p %.12g against %.12g).",
          nrow(checked), sum(features$family == "near_zero_size"),
          sum(checked$ref >= log(1e-300)), sum(checked$ref < log(1e-300)),
          worst$err, worst$k_a, worst$k_b, worst$mu_a, worst$var_a, worst$mu_b,
          worst$var_b, worst$log_p, worst$ref),
  "",
  "The 15 slowest features (arguments as `nbinom_exact_test(k_a, k_b, mu_a, var_a, mu_b, var_b)` takes them):",
  "",
  "| ms | terms | family | observed | k_a | k_b | mu_a | var_a | mu_b | var_b | log p |",
  "|---:|---:|---|---|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %s | %s | %.0f | %.0f | %.10g | %.10g | %.10g | %.10g | %.6g |",
          fmt(slow$ms), fmt(slow$terms), slow$family, slow$where, slow$k_a,
          slow$k_b, slow$mu_a, slow$var_a, slow$mu_b, slow$var_b, slow$log_p))
writeLines(md, file.path("bench", "slowest_feature.md"))
cat(md, sep = "\n")
saveRDS(features, file.path(tempdir(), "slowest_features.rds"))
