# The samples model's cost beside the moments model's: 20,000 features,
# 4 v 4, size factors spread 10x within each group, dispersion 0.2, one
# core. The machine is shared, so the two models are timed in turns: in each
# round (a fresh R process per build) they alternate three times on each of
# the two main rows, and the round's ratio is of their best times there; the
# report gives the median of the rounds' ratios and their range, with the
# best times over all rounds beside it. Run from the repository root:
#   Rscript bench/samples_cost.R     (writes bench/samples_cost.md, keeping
#   its section "## Earlier runs"; ZARVO_ROUNDS sets the number of rounds,
#   9 by default)
# With ZARVO_BASELINE_LIB naming a library where another build of the
# package is installed (say, the main branch's), that build is timed in the
# same rounds, beside this working tree's.

source(file.path("bench", "common.R"))
libs <- c(working = install_working_tree())
baseline <- Sys.getenv("ZARVO_BASELINE_LIB")
if (nzchar(baseline)) libs <- c(baseline = baseline, libs)
rounds <- as.integer(Sys.getenv("ZARVO_ROUNDS", "9"))
turns <- 3L

set.seed(6)
n <- 20000
s <- exp(seq(-log(10) / 2, log(10) / 2, length.out = 4))
simulate <- function(mu) {
  n <- length(mu)
  list(a = vapply(s, function(sj) rnbinom(n, mu = mu * sj, size = 5),
                  numeric(n)),
       b = vapply(s, function(sj) rnbinom(n, mu = mu * sj, size = 5),
                  numeric(n)))
}
levels <- list(c(0.5, 1e3), c(0.5, 1e4))
data <- lapply(levels, function(level) {
  simulate(exp(runif(n, log(level[1]), log(level[2]))))
})
# How the cost grows with depth: features at one level each, fewer where
# they are deep, so that each level takes about as long.
depths <- c(10, 100, 1e3, 1e4, 1e5)
depth_features <- pmin(2000, round(4e6 / depths))
data <- c(data, Map(function(mu, m) simulate(rep(mu, m)), depths,
                    depth_features))
data_file <- tempfile(fileext = ".rds")

# One round in a fresh R process per build (two builds of one package cannot
# share a process): on each row the models in turns, `turns` times on the
# two main rows and once on the rows by depth; each model's best seconds
# (a call's, each timing at least 0.2 s of calls).
child <- tempfile(fileext = ".R")
writeLines(c(
  "args <- commandArgs(TRUE)",
  "suppressPackageStartupMessages(library(Zarvo, lib.loc = args[1]))",
  "input <- readRDS(args[2])",
  "# Seconds a call, the call repeated until 0.2 s have passed, so that the",
  "# timer's resolution and the shorter rows' noise stay small.",
  "timed <- function(run) {",
  "  calls <- 0; t0 <- proc.time()[['elapsed']]",
  "  repeat {",
  "    run(); calls <- calls + 1",
  "    elapsed <- proc.time()[['elapsed']] - t0",
  "    if (elapsed >= 0.2) return(elapsed / calls)",
  "  }",
  "}",
  "for (i in seq_along(input$data)) {",
  "  d <- input$data[[i]]",
  "  best <- c(Inf, Inf)",
  "  for (turn in seq_len(if (i <= input$main) input$turns else 1L)) {",
  "    m <- timed(function() nbinom_exact_test_counts(d$a, d$b, 0.2,",
  "                                                   input$s, input$s))",
  "    x <- timed(function() nbinom_exact_test_counts(d$a, d$b, 0.2,",
  "                                                   input$s, input$s,",
  "                                                   model = 'samples'))",
  "    best <- pmin(best, c(m, x))",
  "  }",
  "  cat(best, '\\n')",
  "}"), child)
saveRDS(list(data = data, s = s, main = length(levels), turns = turns),
        data_file)
rscript <- file.path(R.home("bin"), "Rscript")
times <- array(NA_real_, c(rounds, length(libs), length(data), 2),
               dimnames = list(NULL, names(libs), NULL,
                               c("moments", "samples")))
load_before <- readLines("/proc/loadavg", warn = FALSE)
for (round in seq_len(rounds)) {
  for (l in names(libs)) {
    out <- system2(rscript, c(shQuote(child), shQuote(libs[[l]]),
                              shQuote(data_file)), stdout = TRUE)
    got <- do.call(rbind, lapply(strsplit(trimws(out), " +"), as.numeric))
    times[round, l, , ] <- got
  }
}
load_after <- readLines("/proc/loadavg", warn = FALSE)
best <- apply(times, 2:4, min)
ratio <- times[, , , "samples", drop = FALSE] / times[, , , "moments", drop = FALSE]
ratio_median <- apply(ratio, 2:3, median)
ratio_low <- apply(ratio, 2:3, min)
ratio_high <- apply(ratio, 2:3, max)

rows <- unlist(lapply(seq_along(levels), function(i) {
  total <- median(rowSums(data[[i]]$a) + rowSums(data[[i]]$b))
  vapply(names(libs), function(l) {
    sprintf("| %g-%g | %.0f | %s | %.3f | %.3f | %.1f | %.1f-%.1f |",
            levels[[i]][1], levels[[i]][2], total, l,
            best[l, i, "moments"], best[l, i, "samples"],
            ratio_median[l, i], ratio_low[l, i], ratio_high[l, i])
  }, character(1))
}))
depth_rows <- unlist(lapply(seq_along(depths), function(j) {
  i <- length(levels) + j
  total <- median(rowSums(data[[i]]$a) + rowSums(data[[i]]$b))
  vapply(names(libs), function(l) {
    per <- 1e6 / depth_features[j]
    sprintf("| %g | %.0f | %d | %s | %.1f | %.1f | %.1f |", depths[j], total,
            depth_features[j], l, best[l, i, "moments"] * per,
            best[l, i, "samples"] * per, ratio_median[l, i])
  }, character(1))
}))
commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"),
                           stdout = TRUE), error = function(e) "unknown")
lines <- c("# The samples model's cost", "",
           sprintf("`Rscript bench/samples_cost.R`, %s, commit %s, one core.",
                   format(Sys.time(), "%Y-%m-%d %H:%M %Z"), commit),
           sprintf("Load average before and after: %s; %s.",
                   load_before, load_after), "",
           paste0("20,000 features, 4 v 4, size factors spread 10x within ",
                  "each group (geometric), dispersion 0.2. ", rounds,
                  " rounds, in each a fresh R process per build in which ",
                  "the two models take ", turns, " turns on each row (a ",
                  "turn repeats a call until 0.2 s have passed): seconds a ",
                  "call, the best over all rounds; the ratio (samples ",
                  "over moments) is the median of the rounds' ratios of ",
                  "their best times, with the rounds' range."), "",
           "| per-sample means | median total | build | moments | samples | ratio (median) | ratio (range) |",
           "|---|---|---|---|---|---|---|", rows, "",
           paste0("By depth: every feature's per-sample mean the same (times ",
                  "the size factors), the rest as above, one turn a round; ",
                  "microseconds a feature (best over the rounds) and the ",
                  "median of the rounds' ratios."), "",
           "| per-sample mean | median total | features | build | moments | samples | ratio |",
           "|---|---|---|---|---|---|---|", depth_rows, "")
# The report's history (its section of earlier runs, written by hand) is
# kept below the new results.
report <- file.path("bench", "samples_cost.md")
history <- character(0)
if (file.exists(report)) {
  old <- readLines(report, warn = FALSE)
  from <- match("## Earlier runs", old)
  if (!is.na(from)) history <- old[from:length(old)]
}
writeLines(c(lines, history), report)
cat(lines, sep = "\n")
