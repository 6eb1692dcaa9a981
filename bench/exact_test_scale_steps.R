# Where exact_test()'s time goes on the table of bench/exact_test_scale.R:
# one fresh R process per run, time stamps (proc.time()) on entry to and exit
# from each step by trace(), the main process's CPU, its workers' CPU and
# its collections (gc.time()) around the call.
#
#   Rscript bench/exact_test_scale_steps.R THREADS WORKERS [--data FILE]
#
# runs the installed package (put the build to measure first on R_LIBS) with
# `threads = THREADS` and, where WORKERS > 0, MulticoreParam(WORKERS), and
# prints a line per step. The table (2M features x 6 samples) is made as in
# bench/exact_test_scale.R and kept in FILE (default in tempdir()), so that
# runs of two builds interleaved read the same one.

args <- commandArgs(trailingOnly = TRUE)
threads <- as.integer(args[1])
workers <- as.integer(args[2])
i <- match("--data", args)
data_file <- if (is.na(i)) file.path(tempdir(), "exact_test_scale.rds") else
  args[i + 1L]
if (!file.exists(data_file)) {
  n <- 2e6
  set.seed(20261219)
  q <- exp(runif(n, log(0.5), log(1e5)))
  dispersion <- pmin(2, (0.02 + 1 / sqrt(q)) * exp(rnorm(n, 0, 0.3)))
  counts <- matrix(rnbinom(n * 6, mu = q, size = 1 / dispersion), n)
  storage.mode(counts) <- "integer"
  rownames(counts) <- sprintf("gene%07d", seq_len(n))
  colnames(counts) <- paste0("s", 1:6)
  saveRDS(list(counts = counts, dispersion = dispersion,
               group = factor(rep(c("A", "B"), each = 3)),
               size_factors = c(0.8, 1.1, 1.3, 0.9, 1.2, 1)), data_file,
          compress = FALSE)
  rm(counts)
}
data <- readRDS(data_file)
suppressMessages(library(Zarvo))
ns <- asNamespace("Zarvo")
BPPARAM <- if (workers > 0L) BiocParallel::MulticoreParam(workers) else NULL
invisible(exact_test(data$counts[1:50, ], data$group,
                     dispersion = data$dispersion[1:50],
                     size_factors = data$size_factors, filter = FALSE))
# The steps that exist in the build measured (an older one may lack some).
steps <- intersect(c("check_user_counts", "with_unique_feature_names",
                     "check_pair_totals", "run_workflow", "feature_status",
                     "engine_in_chunks", "test_beside_table", "ave_log_cpm",
                     "new_exact_test_results", "summed_counts", "bh_adjust"),
                   ls(ns))
stamps <- new.env()
for (s in steps) {
  stamp <- function(side) {
    bquote(assign(.(paste0(s, side)),
                  c(get0(.(paste0(s, side)), envir = .(stamps)),
                    proc.time()[[3]]), envir = .(stamps)))
  }
  suppressMessages(trace(s, where = ns, print = FALSE, tracer = stamp("in"),
                         exit = stamp("out")))
}
gc()
gc_before <- gc.time()[1]
before <- proc.time()
result <- exact_test(data$counts, data$group, dispersion = data$dispersion,
                     size_factors = data$size_factors, filter = FALSE,
                     threads = threads, BPPARAM = BPPARAM)
after <- proc.time()
for (s in steps) {
  entered <- get0(paste0(s, "in"), envir = stamps)
  left <- get0(paste0(s, "out"), envir = stamps)
  if (is.null(entered)) next
  cat(sprintf("%-26s %d call(s) %6.3f s\n", s, length(entered),
              sum(left - entered[seq_along(left)])))
}
cat(sprintf(paste0("elapsed %.2f s, main process CPU %.2f s, workers' CPU ",
                   "%.2f s, collections %.2f s; load average %s\n"),
            (after - before)[[3]], sum((after - before)[1:2]),
            sum((after - before)[4:5]), gc.time()[1] - gc_before,
            paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                  collapse = ", ")))
