# The exact engine against edgeR's exactTest as the counts get deeper: the
# simulation of bench/exact_engine.R (20,000 features; per-sample means
# log-uniform 0.5 .. 1e5; dispersion 0.02 + 1 / mean; 10% changed by a fold
# of 2 to 4) with every mean multiplied by 1, 10, 100, 1,000 and 10,000, in
# both designs (3 vs 3 with equal size factors; 3 vs 5 with unequal ones).
#
# Per depth and design:
#   - the engine's routine (.Call, all features at once) and edgeR's
#     exactTest (a DGEList with the size factors as library sizes and the
#     true dispersions) in interleaved rounds, one core: seconds per round,
#     the median over the rounds; mean time per feature = seconds / features;
#   - every feature timed alone through the engine (bench/cpp/feature_timer,
#     pinned to one core) once a round, every depth of the design in every
#     round, its fastest round kept: median and mean nanoseconds per
#     feature, and the slowest;
#   - terms per feature (recurrence steps and exact anchors).
# Means are capped at 1.5e8 per sample so that every total stays below
# 2^31 - 1 (the engine's limit); the table says how many were capped.
#
#   Rscript bench/depth_sweep.R [--rounds R] [--factors 1,10,100] [--out FILE]
#
# Writes bench/depth_sweep.md (or FILE).

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) default else args[at + 1L]
}
rounds <- as.integer(opt("--rounds", "3"))
factors <- as.numeric(strsplit(opt("--factors", "1,10,100,1000,10000"), ",")[[1]])
out_md <- opt("--out", file.path("bench", "depth_sweep.md"))
seed <- 20240611L
started <- Sys.time()
source(file.path("bench", "common.R"))
source(file.path("bench", "depth_draw.R"))
load_average <- function() {
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = ", ")
}
load_at_start <- load_average()
commit <- system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE)
dirty <- length(system2("git", c("status", "--porcelain", "--", "src", "R"),
                        stdout = TRUE)) > 0L

# The engine's per-feature timer, built from the one CMake description.
build <- file.path("build", "bench-cpp")
stopifnot(system2("cmake", c("-S", "bench/cpp", "-B", build,
                             "-DCMAKE_BUILD_TYPE=RelWithDebInfo"),
                  stdout = FALSE) == 0L,
          system2("cmake", c("--build", build, "-j3", "--target",
                             "feature_timer"), stdout = FALSE) == 0L)
timer <- file.path(build, "feature_timer")

lib <- install_working_tree()
suppressPackageStartupMessages({
  library(Zarvo, lib.loc = lib)
  library(edgeR)
})
routine <- Zarvo:::C_nbinom_test_features

run_engine <- function(d) {
  .Call(routine, as.double(d$k_a), as.double(d$k_b), d$mu_a, d$var_a,
        d$mu_b, d$var_b, 0L, 0, FALSE, FALSE, 0L, 1L)  # small-p, one thread
}
run_edger <- function(d, y) exactTest(y, dispersion = d$dispersion)

time_alone <- function(d) {
  input <- tempfile(fileext = ".txt")
  write.table(cbind(d$k_a, d$k_b, sprintf("%.17g", d$mu_a),
                    sprintf("%.17g", d$var_a), sprintf("%.17g", d$mu_b),
                    sprintf("%.17g", d$var_b)),
              input, quote = FALSE, row.names = FALSE, col.names = FALSE)
  out <- system2("taskset", c("-c", Sys.getenv("BENCH_CORE", "14"), timer),
                 stdin = input, stdout = TRUE)
  unlink(input)
  m <- do.call(rbind, lapply(strsplit(out, " "), as.numeric))
  data.frame(ns = m[, 1], terms = m[, 2], status = m[, 3], log_p = m[, 4])
}

designs <- list(
  list(label = "3 vs 3, equal size factors", equal = TRUE, n_a = 3L, n_b = 3L),
  list(label = "3 vs 5, unequal size factors", equal = FALSE, n_a = 3L,
       n_b = 5L))
rows <- list()
for (di in seq_along(designs)) {
  des <- designs[[di]]
  draws <- lapply(factors, function(f) {
    simulate(des$equal, des$n_a, des$n_b, f, seed + di - 1L)
  })
  # The routine and edgeR in interleaved rounds, a depth at a time.
  batch <- lapply(draws, function(d) {
    y <- DGEList(d$counts, group = d$group, lib.size = c(d$s_a, d$s_b))
    secs <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("engine", "edgeR")))
    for (r in seq_len(rounds)) {
      secs[r, "engine"] <- system.time(e <- run_engine(d), gcFirst = TRUE)[["elapsed"]]
      secs[r, "edgeR"] <- system.time(run_edger(d, y), gcFirst = TRUE)[["elapsed"]]
    }
    stopifnot(all(e$status == 0L))
    secs
  })
  # Each feature alone once a round, its fastest round kept: a burst of
  # other work on the machine slows a stretch of features in one round,
  # not the same stretch in every round. Every depth is timed in every
  # round, so that the goal's ratios (a depth over x1) compare times taken
  # under the same load.
  alone <- vector("list", length(factors))
  for (r in seq_len(rounds)) {
    for (fi in seq_along(factors)) {
      again <- time_alone(draws[[fi]])
      if (is.null(alone[[fi]])) {
        alone[[fi]] <- again
      } else {
        stopifnot(identical(again$log_p, alone[[fi]]$log_p))
        alone[[fi]]$ns <- pmin(alone[[fi]]$ns, again$ns)
      }
    }
  }
  for (fi in seq_along(factors)) {
    f <- factors[fi]
    d <- draws[[fi]]
    secs <- batch[[fi]]
    a <- alone[[fi]]
    stopifnot(all(a$status == 0L))
    slowest <- which.max(a$ns)
    rows[[length(rows) + 1L]] <- data.frame(
      design = des$label, factor = f, capped = d$capped,
      median_total = median(d$k_a + d$k_b), max_total = max(d$k_a + d$k_b),
      engine_s = median(secs[, "engine"]), edger_s = median(secs[, "edgeR"]),
      ratio = median(secs[, "engine"] / secs[, "edgeR"]),
      alone_median_ns = median(a$ns), alone_mean_ns = mean(a$ns),
      alone_max_ns = max(a$ns),
      terms_median = median(a$terms), terms_mean = mean(a$terms),
      terms_sum = sum(a$terms),
      slowest = sprintf("k = (%.0f, %.0f), mu = (%.6g, %.6g), var = (%.6g, %.6g), p = %.3g",
                        d$k_a[slowest], d$k_b[slowest], d$mu_a[slowest],
                        d$mu_b[slowest], d$var_a[slowest], d$var_b[slowest],
                        exp(a$log_p[slowest])))
    cat(sprintf("%s x%g: engine %.3f s, edgeR %.3f s, alone median %.0f ns mean %.0f ns max %.2g ns\n",
                des$label, f, median(secs[, "engine"]), median(secs[, "edgeR"]),
                median(a$ns), mean(a$ns), max(a$ns)))
  }
}
res <- do.call(rbind, rows)
fmt <- function(x, digits = 3) format(signif(x, digits), big.mark = ",",
                                       scientific = FALSE, trim = TRUE)
table_lines <- sprintf(
  "| %s | x%s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |",
  res$design, fmt(res$factor), fmt(res$median_total), fmt(res$max_total),
  res$capped, fmt(res$engine_s), fmt(res$edger_s), fmt(res$ratio),
  fmt(res$engine_s / n_features * 1e6), fmt(res$alone_median_ns / 1e3),
  fmt(res$alone_mean_ns / 1e3), fmt(res$alone_max_ns / 1e6),
  fmt(res$terms_median), fmt(res$terms_mean))
goal_lines <- unlist(lapply(split(res, res$design), function(r) {
  base <- r[r$factor == 1, ]
  if (nrow(base) == 0L) return(character())
  deep <- r[r$factor %in% c(1000, 10000), ]
  sprintf("| %s | x%s | %.2f | %.2f | %s |", deep$design, fmt(deep$factor),
          deep$alone_median_ns / base$alone_median_ns,
          deep$alone_mean_ns / base$alone_mean_ns,
          ifelse(deep$alone_median_ns <= 2 * base$alone_median_ns &
                   deep$alone_mean_ns <= 2 * base$alone_mean_ns, "met",
                 "**not met**"))
}))
md <- c(
  "# The exact engine at depth",
  "",
  sprintf("Written by `Rscript bench/depth_sweep.R%s` on %s (UTC %s); the run took %.1f minutes.",
          if (length(args)) paste0(" ", paste(args, collapse = " ")) else "",
          format(Sys.Date()), format(Sys.time(), "%H:%M", tz = "UTC"),
          as.numeric(difftime(Sys.time(), started, units = "mins"))),
  sprintf("Package code: the working tree at commit %s%s. R %s, edgeR %s. Load average at the start: %s; at the end: %s.",
          commit, if (dirty) " (with uncommitted changes under src/ or R/)" else "",
          getRversion(), packageVersion("edgeR"), load_at_start, load_average()),
  "",
  paste0("20,000 features a row; per-sample means log-uniform 0.5 .. 1e5 times the factor ",
         "(capped at 1.5e8 so every total stays below 2^31 - 1: `capped` features), dispersion ",
         "0.02 + 1 / mean, 10% changed by a fold of 2 to 4. `engine s` is the routine (.Call) on all ",
         "features, `edgeR s` exactTest on the same counts, the median over ", rounds,
         " interleaved rounds; `ratio` the median of their ratio over the rounds. ",
         "`alone` columns: every feature timed alone on one core (bench/cpp/feature_timer), once a round (every depth of a design in every round), the fastest round kept."),
  "",
  "| design | means | median total | max total | capped | engine s | edgeR s | ratio | engine us/feature (batch) | alone median us | alone mean us | alone max ms | terms median | terms mean |",
  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  table_lines,
  "",
  "Goal: time per feature (median and mean, alone) at x1,000 and x10,000 within 2 times that at x1.",
  "",
  "| design | means | median / median at x1 | mean / mean at x1 | goal |",
  "|---|---:|---:|---:|---|",
  goal_lines,
  "",
  "The slowest feature of each row:",
  "",
  sprintf("- %s x%s: %s ms: %s", res$design, fmt(res$factor),
          fmt(res$alone_max_ns / 1e6), res$slowest))
writeLines(md, out_md)
cat(md, sep = "\n")
