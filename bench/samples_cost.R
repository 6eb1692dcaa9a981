# The samples model's cost beside the moments model's: 20,000 features,
# 4 v 4, size factors spread 10x within each group, dispersion 0.2, one
# core. The two models are timed in turns, five rounds, best of each, since
# the machine is shared. Run from the repository root:
#   Rscript bench/samples_cost.R     (writes bench/samples_cost.md)
# With ZARVO_BASELINE_LIB naming a library where another build of the
# package is installed (say, the main branch's), that build is timed in the
# same rounds, beside this working tree's.

source(file.path("bench", "common.R"))
libs <- c(working = install_working_tree())
baseline <- Sys.getenv("ZARVO_BASELINE_LIB")
if (nzchar(baseline)) libs <- c(baseline = baseline, libs)
rounds <- 5L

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
depth_features <- pmin(2000, round(2e7 / depths))
data <- c(data, Map(function(mu, m) simulate(rep(mu, m)), depths,
                    depth_features))
data_file <- tempfile(fileext = ".rds")
saveRDS(list(data = data, s = s), data_file)

# One round in a fresh R process per build (two builds of one package cannot
# share a process): each model once per row, in turns, seconds each.
child <- tempfile(fileext = ".R")
writeLines(c(
  "args <- commandArgs(TRUE)",
  "suppressPackageStartupMessages(library(Zarvo, lib.loc = args[1]))",
  "input <- readRDS(args[2])",
  "timed <- function(expr) {",
  "  t0 <- proc.time()[['elapsed']]; force(expr)",
  "  proc.time()[['elapsed']] - t0",
  "}",
  "for (d in input$data) {",
  "  m <- timed(nbinom_exact_test_counts(d$a, d$b, 0.2, input$s, input$s))",
  "  x <- timed(nbinom_exact_test_counts(d$a, d$b, 0.2, input$s, input$s,",
  "                                      model = 'samples'))",
  "  cat(m, x, '\\n')",
  "}"), child)
rscript <- file.path(R.home("bin"), "Rscript")
times <- array(Inf, c(length(libs), length(data), 2),
               dimnames = list(names(libs), NULL, c("moments", "samples")))
load_before <- readLines("/proc/loadavg", warn = FALSE)
for (round in seq_len(rounds)) {
  for (l in names(libs)) {
    out <- system2(rscript, c(shQuote(child), shQuote(libs[[l]]),
                              shQuote(data_file)), stdout = TRUE)
    got <- do.call(rbind, lapply(strsplit(trimws(out), " +"), as.numeric))
    times[l, , ] <- pmin(times[l, , ], got)
  }
}
load_after <- readLines("/proc/loadavg", warn = FALSE)

rows <- unlist(lapply(seq_along(levels), function(i) {
  total <- median(rowSums(data[[i]]$a) + rowSums(data[[i]]$b))
  vapply(names(libs), function(l) {
    sprintf("| %g-%g | %.0f | %s | %.3f | %.3f | %.1f |", levels[[i]][1],
            levels[[i]][2], total, l, times[l, i, "moments"],
            times[l, i, "samples"],
            times[l, i, "samples"] / times[l, i, "moments"])
  }, character(1))
}))
depth_rows <- unlist(lapply(seq_along(depths), function(j) {
  i <- length(levels) + j
  total <- median(rowSums(data[[i]]$a) + rowSums(data[[i]]$b))
  vapply(names(libs), function(l) {
    per <- 1e6 / depth_features[j]
    sprintf("| %g | %.0f | %d | %s | %.1f | %.1f | %.1f |", depths[j], total,
            depth_features[j], l, times[l, i, "moments"] * per,
            times[l, i, "samples"] * per,
            times[l, i, "samples"] / times[l, i, "moments"])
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
                  "each group (geometric), dispersion 0.2; seconds, best of ",
                  rounds, " rounds in which the models (and builds) take ",
                  "turns."), "",
           "| per-sample means | median total | build | moments | samples | ratio |",
           "|---|---|---|---|---|---|", rows, "",
           paste0("By depth: every feature's per-sample mean the same (times ",
                  "the size factors), the rest as above; microseconds a ",
                  "feature."), "",
           "| per-sample mean | median total | features | build | moments | samples | ratio |",
           "|---|---|---|---|---|---|---|", depth_rows, "")
writeLines(lines, file.path("bench", "samples_cost.md"))
cat(lines, sep = "\n")
