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
# features 2-fold up in the second group. It is written twice, the same
# counts in two chunk layouts:
# - "row chunks": chunks of 1,000 whole rows (all 100 columns, 400 KB of
#   integers), the layout for a reader that goes through the table in
#   blocks of rows, as this route's passes but TMM's do: every block reads
#   whole chunks of its own rows and no other rows' data, and a chunk is
#   small beside a block (a 2.5 MB block is 6,250 rows) and beside HDF5's
#   chunk cache (1 MiB), so the one chunk that two blocks share is read once;
# - "default chunks": HDF5Array's own choice where none is given (44,721 x
#   22, 3.9 MB), made for no reader in particular; a row block then reads
#   whole chunks that reach past its rows, larger than a 2.5 MB block.
write_counts <- function(path, chunkdim) {
  run_child(sprintf('
    set.seed(1)
    n <- %d; m <- %d
    sink <- HDF5Array::HDF5RealizationSink(as.integer(c(n, m)),
                                           type = "integer", filepath = "%s",
                                           name = "counts", chunkdim = %s)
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
    measure(quote(NULL), quote(list(PValue = 1)))
  ', n_features, n_samples, path, paste(deparse(chunkdim), collapse = "")))
}
paths <- c(rows = file.path(work, "counts-row-chunks.h5"),
           default = file.path(work, "counts-default-chunks.h5"))
write_counts(paths[["rows"]], c(1000L, n_samples))
write_counts(paths[["default"]], NULL)
chunk_text <- vapply(paths, function(p) {
  v <- run_child(sprintf(paste0(
    'cat("RESULT", paste0("c", 1:2, "=", ',
    'HDF5Array::chunkdim(HDF5Array::HDF5Array("%s", "counts"))), "\n")'), p))
  sprintf("%s x %s", format(v[["c1"]], big.mark = ","), v[["c2"]])
}, "")

setup_of <- function(layout) {
  sprintf('x <- HDF5Array::HDF5Array("%s", "counts")
           group <- rep(c("A", "B"), each = %d)', paths[[layout]],
          n_samples / 2)
}
given <- "exact_test(x, group, dispersion = 0.2)"
estimated <- "exact_test(x, group)"
configs <- list(
  list(name = "dense matrix (as.matrix of the file), dispersions estimated",
       layout = "rows", block = 1e8, dense = TRUE, call = estimated),
  list(name = "HDF5, default block (100 MB), dispersions estimated",
       layout = "rows", block = 1e8, call = estimated),
  list(name = "HDF5, 10 MB blocks, dispersions estimated (kept rows dense)",
       layout = "rows", block = 1e7, call = estimated),
  list(name = "dense matrix, one dispersion given",
       layout = "rows", block = 1e8, dense = TRUE, call = given),
  list(name = "HDF5, 10 MB blocks, one dispersion given",
       layout = "rows", block = 1e7, call = given),
  list(name = "HDF5, 2.5 MB blocks, one dispersion given",
       layout = "rows", block = 2.5e6, call = given),
  list(name = "HDF5, 10 MB blocks, one dispersion given",
       layout = "default", block = 1e7, call = given),
  list(name = "HDF5, 2.5 MB blocks, one dispersion given",
       layout = "default", block = 2.5e6, call = given)
)
rows <- lapply(configs, function(cfg) {
  cat("==", cfg$name, cfg$layout, "\n")
  setup <- setup_of(cfg$layout)
  if (isTRUE(cfg$dense)) setup <- paste(setup, "; x <- as.matrix(x)")
  v <- run_child(sprintf(
    'invisible(suppressMessages(DelayedArray::setAutoBlockSize(%s)))
     measure(quote({%s}), quote(%s))', format(cfg$block), setup, cfg$call))
  row <- data.frame(run = cfg$name,
                    chunks = sprintf("%s (%s)", cfg$layout,
                                     chunk_text[[cfg$layout]]),
                    block_mb = cfg$block / 1e6,
                    time_s = v[["time"]], peak_rss_mb = v[["peak_rss"]],
                    rise_rss_mb = v[["rise_rss"]], r_peak_mb = v[["peak_r"]],
                    result_mb = v[["result_mb"]],
                    goal_mb = if (isTRUE(cfg$dense)) NA else
                      round(4 * cfg$block / 2^20 + v[["result_mb"]], 1),
                    tested = v[["tested"]])
  print(row)
  row
})
hdf5 <- do.call(rbind, rows)

# The same code's peak moves from one fresh process to another: the
# blockwise runs with one dispersion, `repeats` more times each on each
# layout, interleaved.
repeats <- 3L
cases <- expand.grid(block = c(1e7, 2.5e6), layout = c("rows", "default"),
                     stringsAsFactors = FALSE)
repeated <- replicate(nrow(cases), numeric(0), simplify = FALSE)
for (r in seq_len(repeats)) {
  for (i in seq_len(nrow(cases))) {
    v <- run_child(sprintf(
      'invisible(suppressMessages(DelayedArray::setAutoBlockSize(%s)))
       measure(quote({%s}), quote(%s))',
      format(cases$block[i]), setup_of(cases$layout[i]), given))
    repeated[[i]] <- c(repeated[[i]], v[["rise_rss"]])
  }
}
spread <- data.frame(
  chunks = cases$layout,
  block_mb = cases$block / 1e6,
  runs = repeats,
  median_rise_rss_mb = vapply(repeated, stats::median, numeric(1)),
  min_mb = vapply(repeated, min, numeric(1)),
  max_mb = vapply(repeated, max, numeric(1)),
  goal_mb = round(4 * cases$block / 2^20 + hdf5$result_mb[1], 1),
  row.names = NULL)
print(spread)

# Where the peak is, pass by pass, two ways. `alone`: each pass of the call
# (the first pass's checks and sums, the filter, TMM, the tests, the results
# table) starts with a full collection and a reset of the process's peak
# (/proc/self/clear_refs), and ends by reporting R's peak heap in it (gc's
# max used) and the process's peak (VmHWM), both over the process before
# the call: what each pass needs on its own. `in the call`: the same call
# with nothing added but a look at the process's peak and resident size at
# each pass's end (no collection, no reset), so what one pass leaves to the
# next counts, as in the plain call.
passes <- c(scan_counts = "first pass (checks, sums)",
            filter_blocks = "filter",
            tmm_by_columns = "TMM by columns",
            blockwise_tests = "tests and log CPM",
            new_exact_test_results = "results table")
step_code <- function(block, layout, alone) {
  tracer <- if (alone) {
    paste0('tracer = quote({invisible(gc(reset = TRUE))
                      assign(".r0", sum(gc()[, 2]), globalenv())
                      writeLines("5", "/proc/self/clear_refs")}),
      exit = bquote(cat("STEP", .(fn),
                        sum(gc()[, 6]) - get(".r0", globalenv()),
                        rss("VmHWM") - base, "\\n"))')
  } else {
    'exit = bquote(cat("STEP", .(fn), rss("VmHWM") - base,
                       rss("VmRSS") - base, "\\n"))'
  }
  paste0('
  invisible(suppressMessages(DelayedArray::setAutoBlockSize(', format(block),
  ')))
  env <- new.env(); eval(quote({', setup_of(layout), '}), env)
  ns <- asNamespace("Zarvo"); base <- NA
  for (fn in ', paste(deparse(names(passes)), collapse = ""), ') {
    suppressMessages(trace(fn, where = ns, print = FALSE, ', tracer, '))
  }
  invisible(gc(reset = TRUE)); base <- rss("VmRSS")
  res <- suppressMessages(eval(quote(', given, '), env))
  measure(quote(NULL), quote(list(PValue = 1)))')
}
step_fields <- function(block, layout, alone) {
  v <- run_child(step_code(block, layout, alone))
  fields <- strsplit(trimws(attr(v, "steps")), " +")
  list(pass = unname(passes[vapply(fields, `[`, "", 2)]),
       a = round(as.double(vapply(fields, `[`, "", 3)), 1),
       b = round(as.double(vapply(fields, `[`, "", 4)), 1))
}
step_rows <- lapply(seq_len(nrow(cases)), function(i) {
  alone <- step_fields(cases$block[i], cases$layout[i], TRUE)
  in_call <- step_fields(cases$block[i], cases$layout[i], FALSE)
  data.frame(chunks = cases$layout[i], block_mb = cases$block[i] / 1e6,
             pass = alone$pass,
             alone_r_peak_mb = alone$a, alone_peak_rise_rss_mb = alone$b,
             in_call_peak_so_far_mb = in_call$a,
             in_call_rss_at_end_mb = in_call$b)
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
  sprintf(paste0("The same counts are written in two chunk layouts: `rows`, ",
                 "chunks of %s values (1,000 whole rows), for a reader of ",
                 "row blocks; `default`, HDF5Array's own chunks where none ",
                 "are given (%s)."), chunk_text[["rows"]],
          chunk_text[["default"]]),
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
  "### Pass by pass (two fresh processes per layout and block size)",
  "",
  paste0("`alone_*`: each pass starts with a full collection and a reset of ",
         "the process's peak; `alone_r_peak_mb` is R's peak heap in the ",
         "pass, `alone_peak_rise_rss_mb` the process's peak in it over the ",
         "process before the call. `in_call_*`: the plain call, with only a ",
         "look at each pass's end: the process's peak so far and its ",
         "resident size then, over the process before the call (MiB)."),
  "",
  markdown_table(steps))
writeLines(report, file.path("bench", "blockwise_memory.md"))
cat(report, sep = "\n")
