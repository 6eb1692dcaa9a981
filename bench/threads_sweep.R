# Native threads and BiocParallel workers on a large count table: time and
# peak memory of nbinom_exact_test_counts() and exact_test() on 2M features
# x 6 samples (3 vs 3) for threads = 1, 2, 4, 8 and MulticoreParam(1, 2, 4,
# 8), each run in a fresh R process so that its peak memory is its own.
#
#   Rscript bench/threads_sweep.R [--features N] [--max-cores K] [--rounds R]
#                                 [--functions counts,exact_test] [--out FILE]
#
# writes bench/threads_sweep.md (or FILE). The configurations run in R
# interleaved rounds (default 2), so that all meet the same load on a shared
# machine; each row shows the best round's time (the least disturbed) and
# the slowest. Peak memory is measured two ways:
# the R heap's "max used" from gc() during the call, the count matrix
# included; and the process's peak resident size (VmHWM, reset through
# /proc/self/clear_refs just before the call) minus its resident size then,
# plus the count matrix, which also counts thread stacks and the workers'
# memory as far as they are the calling process's. Both are shown as
# multiples of the count matrix's size.

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[i + 1L]
}

# One run in a child process: `Rscript bench/threads_sweep.R --child DATA
# FUNCTION THREADS WORKERS TYPE RESULT`.
if (identical(args[1], "--child")) {
  data <- readRDS(args[2])
  fun <- args[3]
  threads <- as.integer(args[4])
  workers <- as.integer(args[5])
  storage.mode(data$counts) <- args[6]
  # nbinom_exact_test_counts() is given the two groups' tables, made here
  # before the call as a user would hold them.
  if (fun == "counts") {
    data$counts_a <- data$counts[, 1:3]
    data$counts_b <- data$counts[, 4:6]
    data$counts <- NULL
  }
  library(Zarvo)
  BPPARAM <- if (workers > 0L) BiocParallel::MulticoreParam(workers) else NULL
  status_kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
                 value = TRUE)
    as.numeric(gsub("[^0-9]", "", line))
  }
  gc_mb <- function(g, column) sum(g[, column])  # Mb columns: 2 used, 6 max
  # A tiny call first, so that loading code is not timed.
  invisible(nbinom_exact_test(3, 9, 6, 12, 6, 12))
  before <- gc(reset = TRUE)
  cat("5", file = "/proc/self/clear_refs")
  rss_before <- status_kb("VmRSS")
  started <- proc.time()[["elapsed"]]
  result <- if (fun == "counts") {
    nbinom_exact_test_counts(data$counts_a, data$counts_b,
                             data$dispersion, threads = threads,
                             BPPARAM = BPPARAM)
  } else {
    # Until the front end takes `threads`, only its one-thread runs are made.
    extra <- if (threads > 1L) list(threads = threads) else list()
    suppressMessages(do.call(exact_test, c(
      list(data$counts, data$group, dispersion = data$dispersion,
           BPPARAM = BPPARAM), extra)))
  }
  seconds <- proc.time()[["elapsed"]] - started
  after <- gc()
  p <- if (is.data.frame(result)) result$PValue else unname(result)
  saveRDS(list(seconds = seconds,
               heap_extra_mb = gc_mb(after, 6L) - gc_mb(before, 2L),
               rss_extra_mb = (status_kb("VmHWM") - rss_before) / 1024,
               p = p), args[7])
  quit(save = "no")
}

if (!file.exists(file.path("src", "walk.h"))) {
  stop("run the bench scripts from the repository root")
}
source(file.path("bench", "common.R"))
n <- as.numeric(option("--features", "2e6"))
max_cores <- as.integer(option("--max-cores", "8"))
rounds <- as.integer(option("--rounds", "2"))
# "counts,exact_test" by default; "counts" alone leaves out the exact_test()
# rows, whose edgeR steps take most of the sweep's time.
functions <- strsplit(option("--functions", "counts,exact_test"), ",")[[1]]
if (!all(functions %in% c("counts", "exact_test"))) {
  stop("--functions must list counts and/or exact_test")
}
out <- option("--out", file.path("bench", "threads_sweep.md"))
command <- paste(c("Rscript bench/threads_sweep.R", args), collapse = " ")
commit <- system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE)
dirty <- length(system2("git", c("status", "--porcelain", "--", "R", "src"),
                        stdout = TRUE)) > 0L
load_start <- readLines("/proc/loadavg")

lib <- install_working_tree()
Sys.setenv(R_LIBS = paste(c(lib, .libPaths()), collapse = .Platform$path.sep))
library(Zarvo, lib.loc = lib)

# Per-sample means from 0.5 to 1e5 (log-uniform), tagwise dispersions
# around a trend, integer counts as a count table holds them.
set.seed(20261219)
q <- exp(runif(n, log(0.5), log(1e5)))
dispersion <- pmin(2, (0.02 + 1 / sqrt(q)) * exp(rnorm(n, 0, 0.3)))
counts <- matrix(rnbinom(n * 6, mu = q, size = 1 / dispersion), n)
rownames(counts) <- sprintf("gene%07d", seq_len(n))
group <- factor(rep(c("A", "B"), each = 3))
data_file <- tempfile(fileext = ".rds")
saveRDS(list(counts = counts, dispersion = dispersion, group = group),
        data_file, compress = FALSE)
names_mb <- as.numeric(object.size(rownames(counts))) / 2^20
rm(counts)
counts_mb <- function(type) n * 6 * (if (type == "double") 8 else 4) / 2^20

run <- function(fun, threads, workers, type = "integer") {
  result <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", "bench/threads_sweep.R", "--child",
                      shQuote(data_file), fun, threads, workers, type,
                      shQuote(result)),
                    env = paste0("R_LIBS=", Sys.getenv("R_LIBS")))
  if (status != 0L) stop(sprintf("the run %s %d %d failed", fun, threads, workers))
  readRDS(result)
}

cores <- c(1L, 2L, 4L, 8L)
cores <- cores[cores <= max_cores]
configs <- list()
for (fun in functions) {
  takes_threads <- fun == "counts" || local({
    ns <- asNamespace("Zarvo")
    "threads" %in% names(formals(get("exact_test.matrix", envir = ns)))
  })
  for (k in cores) {
    if (takes_threads || k == 1L) {
      configs[[length(configs) + 1L]] <- list(fun = fun, threads = k,
                                              workers = 0L, type = "integer")
    }
  }
  for (k in cores) {
    configs[[length(configs) + 1L]] <- list(fun = fun, threads = 1L,
                                            workers = k, type = "integer")
  }
  configs[[length(configs) + 1L]] <- list(fun = fun, threads = 1L,
                                          workers = 0L, type = "double")
}
results <- vector("list", length(configs))
for (round in seq_len(rounds)) {
  for (j in seq_along(configs)) {
    config <- configs[[j]]
    r <- run(config$fun, config$threads, config$workers, config$type)
    results[[j]] <- c(results[[j]], list(r))
    cat("round", round, unlist(config), r$seconds, "\n")
  }
}
rows <- list()
for (j in seq_along(configs)) {
  config <- configs[[j]]
  runs <- results[[j]]
  # The function's first configuration (1 thread, no BPPARAM) is its baseline.
  first <- results[[match(config$fun, vapply(configs, `[[`, "", "fun"))]]
  seconds <- vapply(runs, `[[`, 0, "seconds")
  baseline <- min(vapply(first, `[[`, 0, "seconds"))
  size <- counts_mb(config$type)
  rows[[j]] <- data.frame(
    fun = config$fun, type = config$type, threads = config$threads,
    workers = config$workers, seconds = min(seconds), slowest = max(seconds),
    speedup = baseline / min(seconds),
    heap = (max(vapply(runs, `[[`, 0, "heap_extra_mb")) + size) / size,
    rss = (max(vapply(runs, `[[`, 0, "rss_extra_mb")) + size) / size,
    identical = all(vapply(runs, function(r) identical(r$p, first[[1]]$p),
                           TRUE)))
}
table <- do.call(rbind, rows)
load_end <- readLines("/proc/loadavg")

label <- function(fun) {
  if (fun == "counts") "`nbinom_exact_test_counts()`" else "`exact_test()`"
}
lines <- c(
  "# Threads and workers on a large count table",
  "",
  sprintf("Written by `%s` on %s UTC, at commit %s%s; %d rounds.", command,
          format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), commit,
          if (dirty) " (with uncommitted changes to R/ or src/)" else "",
          rounds),
  sprintf(paste0("Machine: %d cores (`nproc`), shared with other work; load ",
                 "average (1, 5, 15 min) at the start: %s; at the end: %s. %s."),
          parallel::detectCores(), paste(strsplit(load_start, " ")[[1]][1:3], collapse = ", "),
          paste(strsplit(load_end, " ")[[1]][1:3], collapse = ", "),
          R.version.string),
  "",
  sprintf(paste0("%s features x 6 samples (3 vs 3), an integer matrix of %.1f ",
                 "MB (%.1f MB as doubles) with row names (%.1f MB more); per-sample means ",
                 "log-uniform from 0.5 to 1e5, tagwise dispersions given ",
                 "(none estimated), exact method, p-values. Each row is one ",
                 "run in a fresh R process; `exact_test()` takes the whole ",
                 "matrix and builds the results table, ",
                 "`nbinom_exact_test_counts()` takes the two groups' ",
                 "tables, made before the call. The last row of each ",
                 "table has the counts stored as doubles."),
          format(n, big.mark = ",", scientific = FALSE), counts_mb("integer"),
          counts_mb("double"), names_mb),
  "",
  paste0("Peak memory as a multiple of the counts' size (without the row ",
         "names): the counts plus what the call added at its peak, on the ",
         "R heap (gc()'s max used minus its use before the call) and in ",
         "the process's resident size (VmHWM minus VmRSS before the call). ",
         "Seconds: the best of the rounds (the slowest beside it). ",
         "Speed-up: the best against the best of the function's first row ",
         "(1 thread, no BPPARAM). Peak memory: the largest of the rounds. ",
         "Identical: the p-values of every round equal that row's bit for ",
         "bit."),
  ""
)
for (fun in unique(table$fun)) {
  t <- table[table$fun == fun, ]
  note <- if (fun == "exact_test" && !any(t$threads > 1L)) {
    c(paste0("This `exact_test()` takes no `threads` argument, so only its ",
             "BPPARAM rows were run."), "")
  }
  lines <- c(lines, sprintf("## %s", label(fun)), "", note,
             "| counts | threads | BPPARAM | seconds (best) | slowest | speed-up | peak R heap / counts | peak resident / counts | identical |",
             "|---|---:|---|---:|---:|---:|---:|---:|---|",
             sprintf("| %s | %d | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %s |",
                     t$type, t$threads,
                     ifelse(t$workers > 0, sprintf("MulticoreParam(%d)", t$workers), "NULL"),
                     t$seconds, t$slowest, t$speedup, t$heap, t$rss,
                     ifelse(t$identical, "yes", "NO")), "")
}
writeLines(lines, out)
cat(lines, sep = "\n")
