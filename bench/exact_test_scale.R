# exact_test() on a large count table with nothing for edgeR to do: 2M
# features x 6 samples (3 vs 3, integer counts), dispersions and size
# factors given, filter = FALSE. Time and peak memory, serial, on 8 native
# threads and on MulticoreParam(8), each run in a fresh R process so that its
# peak memory is its own.
#
#   Rscript bench/exact_test_scale.R [--features N] [--cores K] [--rounds R]
#                                    [--out FILE]
#
# writes bench/exact_test_scale.md (or FILE). Peak memory is measured as in
# bench/threads_sweep.R: the R heap's max used from gc(reset = TRUE) during
# the call minus its use before, and the process's peak resident size
# (VmHWM, reset through /proc/self/clear_refs before the call) minus its
# resident size then, each plus the count matrix and shown as a multiple of
# the integer count matrix's size. Identical: every run's table equals the
# serial run's, column for column.

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[i + 1L]
}

if (identical(args[1], "--child")) {
  data <- readRDS(args[2])
  threads <- as.integer(args[3])
  workers <- as.integer(args[4])
  library(Zarvo)
  BPPARAM <- if (workers > 0L) BiocParallel::MulticoreParam(workers) else NULL
  status_kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
                 value = TRUE)
    as.numeric(gsub("[^0-9]", "", line))
  }
  gc_mb <- function(g, column) sum(g[, column])  # Mb columns: 2 used, 6 max
  invisible(exact_test(data$counts[1:50, ], data$group,
                       dispersion = data$dispersion[1:50],
                       size_factors = data$size_factors, filter = FALSE))
  before <- gc(reset = TRUE)
  cat("5", file = "/proc/self/clear_refs")
  rss_before <- status_kb("VmRSS")
  started <- proc.time()[["elapsed"]]
  result <- exact_test(data$counts, data$group, dispersion = data$dispersion,
                       size_factors = data$size_factors, filter = FALSE,
                       threads = threads, BPPARAM = BPPARAM)
  seconds <- proc.time()[["elapsed"]] - started
  after <- gc()
  saveRDS(list(seconds = seconds,
               heap_extra_mb = gc_mb(after, 6L) - gc_mb(before, 2L),
               rss_extra_mb = (status_kb("VmHWM") - rss_before) / 1024,
               table = as.data.frame(result)), args[5])
  quit(save = "no")
}

if (!file.exists(file.path("src", "walk.h"))) {
  stop("run the bench scripts from the repository root")
}
source(file.path("bench", "common.R"))
n <- as.numeric(option("--features", "2e6"))
cores <- as.integer(option("--cores", "8"))
rounds <- as.integer(option("--rounds", "1"))
out <- option("--out", file.path("bench", "exact_test_scale.md"))
command <- paste(c("Rscript bench/exact_test_scale.R", args), collapse = " ")
commit <- system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE)
dirty <- length(system2("git", c("status", "--porcelain", "--", "R", "src"),
                        stdout = TRUE)) > 0L
load_start <- readLines("/proc/loadavg")

lib <- install_working_tree()
Sys.setenv(R_LIBS = paste(c(lib, .libPaths()), collapse = .Platform$path.sep))

# The data of bench/threads_sweep.R, with size factors a table of uneven
# depths would have.
set.seed(20261219)
q <- exp(runif(n, log(0.5), log(1e5)))
dispersion <- pmin(2, (0.02 + 1 / sqrt(q)) * exp(rnorm(n, 0, 0.3)))
counts <- matrix(rnbinom(n * 6, mu = q, size = 1 / dispersion), n)
storage.mode(counts) <- "integer"  # as a count table holds them
rownames(counts) <- sprintf("gene%07d", seq_len(n))
colnames(counts) <- paste0("s", 1:6)
group <- factor(rep(c("A", "B"), each = 3))
size_factors <- c(0.8, 1.1, 1.3, 0.9, 1.2, 1)
data_file <- tempfile(fileext = ".rds")
saveRDS(list(counts = counts, dispersion = dispersion, group = group,
             size_factors = size_factors), data_file, compress = FALSE)
counts_mb <- n * 6 * 4 / 2^20
names_mb <- as.numeric(object.size(rownames(counts))) / 2^20
rm(counts)

run <- function(threads, workers) {
  result <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", "bench/exact_test_scale.R", "--child",
                      shQuote(data_file), threads, workers, shQuote(result)),
                    env = paste0("R_LIBS=", Sys.getenv("R_LIBS")))
  if (status != 0L) stop(sprintf("the run %d %d failed", threads, workers))
  readRDS(result)
}

configs <- list(c(1L, 0L), c(cores, 0L), c(1L, cores))
runs <- vector("list", length(configs))
for (r in seq_len(rounds)) {
  for (i in seq_along(configs)) {
    x <- run(configs[[i]][1], configs[[i]][2])
    runs[[i]] <- c(runs[[i]], list(x))
  }
}
reference <- runs[[1]][[1]]$table
rows <- vapply(seq_along(configs), function(i) {
  seconds <- vapply(runs[[i]], `[[`, 0, "seconds")
  heap <- max(vapply(runs[[i]], `[[`, 0, "heap_extra_mb"))
  rss <- max(vapply(runs[[i]], `[[`, 0, "rss_extra_mb"))
  same <- all(vapply(runs[[i]], function(x) identical(x$table, reference),
                     logical(1)))
  serial <- min(vapply(runs[[1]], `[[`, 0, "seconds"))
  sprintf("| %d | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %s |",
          configs[[i]][1],
          if (configs[[i]][2] > 0L) sprintf("MulticoreParam(%d)",
                                            configs[[i]][2]) else "NULL",
          min(seconds), max(seconds), serial / min(seconds),
          (counts_mb + heap) / counts_mb, (counts_mb + rss) / counts_mb,
          if (same) "yes" else "NO")
}, character(1))

lines <- c(
  "# exact_test() at scale, with no edgeR step",
  "",
  sprintf("Written by `%s` on %s, at commit %s%s; %d round(s).", command,
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), commit,
          if (dirty) " (with uncommitted changes)" else "", rounds),
  sprintf(paste0("Machine: %d cores (`nproc`), shared with other work; load ",
                 "average at the start: %s; at the end: %s. %s."),
          parallel::detectCores(),
          paste(strsplit(load_start, " ")[[1]][1:3], collapse = ", "),
          paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                collapse = ", "), R.version.string),
  "",
  sprintf(paste0("%s features x 6 samples (3 vs 3), an integer matrix of ",
                 "%.1f MB with row names (%.1f MB more); the data of ",
                 "bench/threads_sweep.R. `exact_test(counts, group, ",
                 "dispersion =, size_factors =, filter = FALSE)`: no edgeR ",
                 "step runs (aveLogCPM aside), so the table is the ",
                 "package's own work."),
          format(n, big.mark = ",", scientific = FALSE), counts_mb, names_mb),
  "",
  paste0("Peak memory as a multiple of the integer counts' size: the counts ",
         "plus what the call added at its peak, on the R heap and in the ",
         "resident size. Seconds: the best of the rounds and the slowest. ",
         "Identical: the table equals the serial run's."),
  "",
  paste0("| threads | BPPARAM | seconds (best) | slowest | speed-up | ",
         "peak R heap / counts | peak resident / counts | identical |"),
  "|---:|---|---:|---:|---:|---:|---:|---|",
  rows)
writeLines(lines, out)
cat(lines, sep = "\n")
