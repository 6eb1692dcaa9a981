# Memory and time of exact_test() on an HDF5-backed table of 200,000
# features x 100 samples, read in blocks, beside the dense route on the same
# counts made a matrix. (The sparse route's speed beside the dense one's is
# bench/sparse_speed.R.)
# Each run is its own R process, so that its peak resident memory (VmHWM)
# is its own; R's own peak (gc's "max used", reset before the call) is shown
# beside it, and both as the rise over the process before the call.
#
#   Rscript bench/blockwise_memory.R     (writes bench/blockwise_memory.md)
source(file.path("bench", "common.R"))
lib <- install_working_tree()
work <- tempfile("blockwise-bench")
dir.create(work)
n_features <- 200000L
n_samples <- 100L

# A child R process running `code` (a string) with the package and
# `packages` loaded, printing a line "RESULT name=value ..." that is read
# back. edgeR is loaded before the call: its namespace's own load (measured
# on its own below) is a cost of the first call of any route, not of
# reading in blocks.
run_child <- function(code, packages = c("HDF5Array", "edgeR")) {
  script <- file.path(work, "child.R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressPackageStartupMessages(library(Zarvo))",
    sprintf("invisible(suppressPackageStartupMessages(loadNamespace('%s')))",
            packages),
    "rss <- function(field) {",
    "  line <- grep(paste0('^', field, ':'), readLines('/proc/self/status'),",
    "               value = TRUE)",
    "  as.double(gsub('[^0-9]', '', line)) / 1024",
    "}",
    "measure <- function(setup, call) {",
    "  env <- new.env()",
    "  eval(setup, env)",
    "  invisible(gc(reset = TRUE))",
    "  before_rss <- rss('VmRSS'); before_r <- sum(gc()[, 2])",
    "  time <- system.time(res <- suppressMessages(eval(call, env)))[['elapsed']]",
    "  peak_r <- sum(gc()[, 6]) - before_r",
    "  cat(sprintf('RESULT time=%.1f peak_rss=%.0f rise_rss=%.0f peak_r=%.0f ',",
    "              time, rss('VmHWM'), rss('VmHWM') - before_rss, peak_r),",
    "      sprintf('result_mb=%.1f tested=%d\\n',",
    "              as.double(object.size(res)) / 2^20, sum(!is.na(res$PValue))))",
    "}",
    code), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  script, stdout = TRUE, stderr = TRUE))
  line <- grep("^RESULT", out, value = TRUE)
  if (length(line) != 1L) stop("child failed:\n", paste(out, collapse = "\n"))
  fields <- strsplit(sub("^RESULT ", "", trimws(line)), " ")[[1]]
  values <- as.double(sub(".*=", "", fields))
  names(values) <- sub("=.*", "", fields)
  attr(values, "steps") <- grep("^STEP ", out, value = TRUE)
  values
}

# The table, written to HDF5 in blocks of rows: negative binomial counts
# around gamma-distributed means, uneven library sizes, a tenth of the
# features 2-fold up in the second group.
path <- file.path(work, "counts.h5")
run_child(sprintf('
  set.seed(1)
  n <- %d; m <- %d
  sink <- HDF5Array::HDF5RealizationSink(as.integer(c(n, m)), type = "integer",
                                         filepath = "%s", name = "counts")
  depth <- rgamma(m, 10, 10)
  group <- rep(1:2, each = m / 2)
  for (start in seq(1, n, by = 20000)) {
    rows <- start:min(n, start + 19999)
    mu <- rgamma(length(rows), 0.3, 0.01)
    up <- ifelse(rows %%%% 10 == 0, 2, 1)
    means <- outer(mu, depth) * outer(up, ifelse(group == 2, 1, 0)) +
      outer(mu, depth) * outer(rep(1, length(rows)), ifelse(group == 2, 0, 1))
    block <- matrix(as.integer(rnbinom(length(means), mu = means, size = 5)),
                    length(rows))
    viewport <- DelayedArray::ArrayViewport(as.integer(c(n, m)),
      IRanges::IRanges(c(rows[1], 1), c(rows[length(rows)], m)))
    sink <- DelayedArray::write_block(sink, viewport, block)
  }
  DelayedArray::close(sink)
  res <- list(PValue = 1)
  measure(quote(NULL), quote(list(PValue = 1)))
', n_features, n_samples, path))

setup <- sprintf('x <- HDF5Array::HDF5Array("%s", "counts")
                  group <- rep(c("A", "B"), each = %d)', path, n_samples / 2)
configs <- list(
  list(name = "dense matrix (as.matrix of the file), dispersions estimated",
       block = 1e8, setup = paste(setup, "; x <- as.matrix(x)"),
       call = "exact_test(x, group)"),
  list(name = "HDF5, default block (100 MB), dispersions estimated",
       block = 1e8, setup = setup, call = "exact_test(x, group)"),
  list(name = "HDF5, 10 MB blocks, dispersions estimated (kept rows dense)",
       block = 1e7, setup = setup, call = "exact_test(x, group)"),
  list(name = "dense matrix, one dispersion given",
       block = 1e8, setup = paste(setup, "; x <- as.matrix(x)"),
       call = "exact_test(x, group, dispersion = 0.2)"),
  list(name = "HDF5, 10 MB blocks, one dispersion given",
       block = 1e7, setup = setup,
       call = "exact_test(x, group, dispersion = 0.2)"),
  list(name = "HDF5, 2.5 MB blocks, one dispersion given",
       block = 2.5e6, setup = setup,
       call = "exact_test(x, group, dispersion = 0.2)")
)
rows <- lapply(configs, function(cfg) {
  cat("==", cfg$name, "\n")
  v <- run_child(sprintf(
    'invisible(suppressMessages(DelayedArray::setAutoBlockSize(%s)))
     measure(quote({%s}), quote(%s))', format(cfg$block), cfg$setup, cfg$call))
  row <- data.frame(run = cfg$name, block_mb = cfg$block / 1e6,
                    time_s = v[["time"]], peak_rss_mb = v[["peak_rss"]],
                    rise_rss_mb = v[["rise_rss"]], r_peak_mb = v[["peak_r"]],
                    result_mb = v[["result_mb"]],
                    goal_mb = if (grepl("^HDF5", cfg$name))
                      round(4 * cfg$block / 2^20 + v[["result_mb"]], 1) else
                      NA,
                    tested = v[["tested"]])
  print(row)
  row
})
hdf5 <- do.call(rbind, rows)

# The same code's peak moves from one fresh process to another: the two
# blockwise runs with one dispersion, `repeats` more times each, interleaved.
repeats <- 5L
repeated <- list(`10` = numeric(0), `2.5` = numeric(0))
for (r in seq_len(repeats)) {
  for (block in c(1e7, 2.5e6)) {
    v <- run_child(sprintf(
      'invisible(suppressMessages(DelayedArray::setAutoBlockSize(%s)))
       measure(quote({%s}), quote(exact_test(x, group, dispersion = 0.2)))',
      format(block), setup))
    key <- format(block / 1e6)
    repeated[[key]] <- c(repeated[[key]], v[["rise_rss"]])
  }
}
spread <- data.frame(
  block_mb = c(10, 2.5),
  runs = repeats,
  median_rise_rss_mb = vapply(repeated, stats::median, numeric(1)),
  min_mb = vapply(repeated, min, numeric(1)),
  max_mb = vapply(repeated, max, numeric(1)),
  goal_mb = round(4 * c(1e7, 2.5e6) / 2^20 + hdf5$result_mb[1], 1),
  row.names = NULL)
print(spread)

# Where the peak is, pass by pass: each pass of the call (the first pass's
# checks and sums, the filter, TMM, the tests, the results table) starts
# with a full collection and a reset of the process's peak
# (/proc/self/clear_refs), and ends by reporting R's peak heap in it (gc's
# max used) and the process's peak (VmHWM), both over the process before
# the call. The collections at each pass's start make this a little lower
# than the plain call's peak, which adds what one pass leaves to the next.
passes <- c(scan_counts = "first pass (checks, sums)",
            filter_blocks = "filter",
            tmm_by_columns = "TMM by columns",
            blockwise_tests = "tests and log CPM",
            new_exact_test_results = "results table")
step_code <- paste0('
  invisible(suppressMessages(DelayedArray::setAutoBlockSize(%s)))
  env <- new.env(); eval(quote({', setup, '}), env)
  ns <- asNamespace("Zarvo"); base <- NA
  for (fn in ', paste(deparse(names(passes)), collapse = ""), ') {
    suppressMessages(trace(fn, where = ns, print = FALSE,
      tracer = quote({invisible(gc(reset = TRUE))
                      assign(".r0", sum(gc()[, 2]), globalenv())
                      writeLines("5", "/proc/self/clear_refs")}),
      exit = bquote(cat("STEP", .(fn),
                        sum(gc()[, 6]) - get(".r0", globalenv()),
                        rss("VmHWM") - base, "\\n"))))
  }
  invisible(gc(reset = TRUE)); base <- rss("VmRSS")
  res <- suppressMessages(eval(quote(exact_test(x, group, dispersion = 0.2)),
                               env))
  measure(quote(NULL), quote(list(PValue = 1)))')
step_rows <- lapply(c(1e7, 2.5e6), function(block) {
  v <- run_child(sprintf(step_code, format(block)))
  fields <- strsplit(trimws(attr(v, "steps")), " +")
  data.frame(block_mb = block / 1e6,
             pass = unname(passes[vapply(fields, `[`, "", 2)]),
             r_peak_mb = round(as.double(vapply(fields, `[`, "", 3)), 1),
             peak_rise_rss_mb = round(as.double(vapply(fields, `[`, "", 4)),
                                      1))
})
steps <- do.call(rbind, step_rows)
print(steps)

# What loading edgeR's namespace alone adds to a process that has the
# package and HDF5Array.
edger_load <- run_child('
  measure(quote(NULL), quote({loadNamespace("edgeR"); list(PValue = 1)}))',
  packages = "HDF5Array")
cat("edgeR's load:", edger_load[["rise_rss"]], "MB\n")

report <- c(
  "# Sparse and on-disk counts: memory and time",
  "",
  sprintf("Written by `Rscript bench/blockwise_memory.R` on %s (%s, R %s, %d cores, load %s).",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          Sys.info()[["machine"]], getRversion(), parallel::detectCores(),
          paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")),
  "",
  sprintf(paste0("## HDF5-backed table, %s features x %d samples (integer counts; ",
                 "%.0f MB as a double matrix)"),
          format(n_features, big.mark = ","), n_samples,
          n_features * n_samples * 8 / 1e6),
  "",
  paste0("Each row is a fresh R process. `peak_rss_mb` is the process's peak ",
         "resident memory (VmHWM), `rise_rss_mb` its rise over the process ",
         "just before the call (packages loaded, edgeR's namespace included, ",
         "the file opened, the dense rows' matrix already made where the ",
         "route is dense), `r_peak_mb` R's own peak heap during the call ",
         "(gc's max used, reset before it), `result_mb` the size of the ",
         "results table (object.size, MiB); all in MiB."),
  "",
  markdown_table(hdf5),
  "",
  sprintf(paste0("Loading edgeR's namespace, which the first call of any ",
                 "route does where it is not loaded yet, adds %.0f MB of ",
                 "resident memory on its own."), edger_load[["rise_rss"]]),
  "",
  paste0("`goal_mb` is the goal for the blockwise runs: four blocks (four ",
         "times DelayedArray's block size, which is in bytes, in MiB) plus ",
         "the results table's own size (`result_mb`), to set beside ",
         "`rise_rss_mb`."),
  "",
  sprintf(paste0("### The blockwise runs with one dispersion, %d more fresh ",
                 "processes each (interleaved)"), repeats),
  "",
  markdown_table(spread),
  "",
  "### Pass by pass (one fresh process per block size)",
  "",
  paste0("Each pass starts with a full collection and a reset of the ",
         "process's peak; `r_peak_mb` is R's peak heap in the pass, ",
         "`peak_rise_rss_mb` the process's peak in it over the process ",
         "before the call (MiB)."),
  "",
  markdown_table(steps))
writeLines(report, file.path("bench", "blockwise_memory.md"))
cat(report, sep = "\n")
