# The first call of exact_test() in a fresh R process on a sparse dgCMatrix
# beside the same counts as a dense matrix: 60,000 features x 20 samples,
# about 70% zeros, with one dispersion given and with dispersions estimated.
# Each call is its own process with Matrix and edgeR loaded (DelayedArray is
# not: the sparse route does not need it), and the four runs are
# interleaved in each round so that the machine's load falls on them alike.
#
#   Rscript bench/sparse_speed.R     (writes bench/sparse_speed.md)
source(file.path("bench", "common.R"))
lib <- install_working_tree()
work <- tempfile("sparse-bench")
dir.create(work)
rounds <- 5L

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
    "invisible(gc())",
    sprintf(paste0("time <- system.time(res <- suppressMessages(%s))",
                   "[['elapsed']]"), call),
    "cat(sprintf('RESULT %.3f %d\\n', time, sum(!is.na(res$PValue))))"),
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
tested <- integer(length(configs))
load <- character(rounds)
for (r in seq_len(rounds)) {
  for (j in seq_along(configs)) {
    v <- run_child(configs[[j]]$call)
    times[r, j] <- v[1]
    tested[j] <- as.integer(v[2])
  }
  load[r] <- strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
  cat("round", r, ":", times[r, ], "\n")
}
table <- data.frame(
  run = vapply(configs, `[[`, "", "name"),
  median_s = sprintf("%.2f", apply(times, 2, stats::median)),
  min_s = sprintf("%.2f", apply(times, 2, min)),
  max_s = sprintf("%.2f", apply(times, 2, max)),
  tested = tested)
fmt <- function(df) {
  header <- paste0("| ", paste(names(df), collapse = " | "), " |")
  rule <- paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|")
  body <- apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |"))
  c(header, rule, body)
}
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
         " interleaved rounds."),
  "",
  fmt(table))
writeLines(report, file.path("bench", "sparse_speed.md"))
cat(report, sep = "\n")
