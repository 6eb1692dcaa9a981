# The first call of exact_test() in a fresh R process on a sparse dgCMatrix
# beside the same counts as a dense matrix: 60,000 features x 20 samples,
# about 70% zeros, with one dispersion given and with dispersions estimated.
# Each call is its own process with Matrix and edgeR loaded (DelayedArray is
# not: the sparse route does not need it), and the four runs are
# interleaved in each round so that the machine's load falls on them alike.
# Each round's sparse time over its dense time is the figure compared: the
# machine's speed moves by more between rounds than the two routes differ.
# The time inside edgeR's estimateDisp() is taken apart, as both routes hand
# it the same kept rows.
#
#   Rscript bench/sparse_speed.R [rounds]     (writes bench/sparse_speed.md)
source(file.path("bench", "common.R"))
lib <- install_working_tree()
work <- tempfile("sparse-bench")
dir.create(work)
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args) >= 1L) as.integer(args[1]) else 9L

run_child <- function(call) {
  script <- file.path(work, "child.R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressPackageStartupMessages(library(Zarvo))",
    "invisible(loadNamespace('Matrix')); invisible(loadNamespace('edgeR'))",
    "set.seed(2)",
    "n <- 60000; m <- 20",
    "mu <- rgamma(n, 0.2, 0.02)",
    "dense <- matrix(rnbinom(n * m, mu = rep(mu, m), size = 2), n, m)",
    "sparse <- Matrix::Matrix(dense, sparse = TRUE)",
    "group <- rep(c('A', 'B'), each = 10)",
    "disp_time <- 0; disp_depth <- 0",
    # estimateDisp() calls itself (its DGEList method calls the default one):
    # only the outermost call is timed.
    paste0("suppressMessages(trace(edgeR::estimateDisp, where = asNamespace('edgeR'), ",
           "tracer = quote({if (disp_depth == 0) disp_t0 <<- proc.time()[['elapsed']]; ",
           "disp_depth <<- disp_depth + 1}), ",
           "exit = quote({disp_depth <<- disp_depth - 1; if (disp_depth == 0) ",
           "disp_time <<- disp_time + proc.time()[['elapsed']] - disp_t0}), ",
           "print = FALSE))"),
    "disp_t0 <- 0",
    "invisible(gc())",
    sprintf(paste0("time <- system.time(res <- suppressMessages(%s))",
                   "[['elapsed']]"), call),
    "cat(sprintf('RESULT %.3f %d %.3f\\n', time, sum(!is.na(res$PValue)), disp_time))"),
    script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  script, stdout = TRUE, stderr = TRUE))
  line <- grep("^RESULT", out, value = TRUE)
  if (length(line) != 1L) stop("child failed:\n", paste(out, collapse = "\n"))
  as.double(strsplit(sub("^RESULT ", "", line), " ")[[1]])
}

configs <- list(
  list(name = "dense matrix, one dispersion given",
       call = "exact_test(dense, group, dispersion = 0.2)"),
  list(name = "dgCMatrix, one dispersion given",
       call = "exact_test(sparse, group, dispersion = 0.2)"),
  list(name = "dense matrix, dispersions estimated",
       call = "exact_test(dense, group)"),
  list(name = "dgCMatrix, dispersions estimated",
       call = "exact_test(sparse, group)"))
times <- matrix(NA_real_, rounds, length(configs))
disp <- matrix(NA_real_, rounds, length(configs))
tested <- integer(length(configs))
load <- character(rounds)
for (r in seq_len(rounds)) {
  for (j in seq_along(configs)) {
    v <- run_child(configs[[j]]$call)
    times[r, j] <- v[1]
    tested[j] <- as.integer(v[2])
    disp[r, j] <- v[3]
  }
  load[r] <- strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
  cat("round", r, ":", times[r, ], "\n")
}
med <- function(x) sprintf("%.2f", stats::median(x))
table <- data.frame(
  run = vapply(configs, `[[`, "", "name"),
  median_s = apply(times, 2, med),
  min_s = sprintf("%.2f", apply(times, 2, min)),
  max_s = sprintf("%.2f", apply(times, 2, max)),
  in_estimateDisp_s = apply(disp, 2, med),
  rest_s = apply(times - disp, 2, med),
  tested = tested)
# The rounds' geometric mean ratio with a 95% interval (Student's t on the
# log ratios): whether the whole call is slower or faster than dense beyond
# the rounds' noise.
geomean_interval <- function(ratio) {
  l <- log(ratio)
  half <- stats::qt(0.975, length(l) - 1L) * stats::sd(l) / sqrt(length(l))
  sprintf("%.3f (%.3f - %.3f)", exp(mean(l)), exp(mean(l) - half),
          exp(mean(l) + half))
}
# Sparse over dense within each round: columns 2 over 1, 4 over 3.
ratio_row <- function(name, sparse, dense) {
  whole <- times[, sparse] / times[, dense]
  rest <- (times[, sparse] - disp[, sparse]) / (times[, dense] - disp[, dense])
  data.frame(dispersions = name,
             whole_median = sprintf("%.3f", stats::median(whole)),
             whole_range = sprintf("%.3f - %.3f", min(whole), max(whole)),
             rounds_sparse_faster = sprintf("%d of %d", sum(whole < 1), rounds),
             whole_geomean_95ci = geomean_interval(whole),
             rest_median = sprintf("%.3f", stats::median(rest)))
}
ratios <- rbind(ratio_row("one given", 2, 1), ratio_row("estimated", 4, 3))
# Every round's ratios, for the reader to see their spread.
per_round <- data.frame(
  round = seq_len(rounds),
  given_whole = sprintf("%.3f", times[, 2] / times[, 1]),
  estimated_whole = sprintf("%.3f", times[, 4] / times[, 3]),
  estimated_in_estimateDisp = sprintf("%.3f", disp[, 4] / disp[, 3]),
  estimated_rest = sprintf("%.3f", (times[, 4] - disp[, 4]) /
                             (times[, 3] - disp[, 3])),
  load = load)
report <- c(
  "# Sparse counts beside dense: the first call",
  "",
  sprintf(paste0("Written by `Rscript bench/sparse_speed.R` on %s (%s, R %s, ",
                 "%d cores; 1-minute load after each round: %s)."),
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          Sys.info()[["machine"]], getRversion(), parallel::detectCores(),
          paste(load, collapse = ", ")),
  "",
  paste0("60,000 features x 20 samples, about 70% zeros; each time is the ",
         "elapsed time of `exact_test()`'s first call in a fresh R process ",
         "(Matrix and edgeR loaded, the table made), over ", rounds,
         " interleaved rounds. `in_estimateDisp_s`: the part of it inside ",
         "edgeR's `estimateDisp()` (none where the dispersion is given); ",
         "`rest_s`: the rest, the package's own work and the other edgeR ",
         "steps."),
  "",
  markdown_table(table),
  "",
  paste0("Sparse over dense, each round's sparse time over the same round's ",
         "dense time (`whole`), and the same for the time outside ",
         "`estimateDisp()` (`rest`):"),
  "",
  markdown_table(ratios),
  "",
  paste0("Each round's ratios (sparse over dense; `in_estimateDisp` the ",
         "time inside `estimateDisp()` alone, `load` the 1-minute load ",
         "after the round):"),
  "",
  markdown_table(per_round))
writeLines(report, file.path("bench", "sparse_speed.md"))
cat(report, sep = "\n")
