# The one-call route beside the edgeR workflow it stands for, on the real
# kidney-vs-liver table (data(Marioni) of Debian's r-bioc-noiseq, 5,088
# genes x 10 samples) and on a simulation: the genes called up and down at
# FDR 0.05, the median logFC of the tested genes, the largest logCPM
# difference, and the time of each route. Also the route the package took
# before (raw column totals, every gene tested), for what changed.
#
#   Rscript bench/one_call_route.R     (writes bench/one_call_route.md)
source(file.path("bench", "common.R"))
lib <- install_working_tree()
library(Zarvo, lib.loc = lib)
suppressPackageStartupMessages(library(edgeR))

rounds <- 5L

# The median elapsed time of `rounds` runs of `f`, and f's last value.
timed <- function(f) {
  times <- numeric(rounds)
  for (i in seq_len(rounds)) {
    gc()
    times[i] <- system.time(value <- f())[["elapsed"]]
  }
  list(value = value, time = stats::median(times))
}

calls <- function(fdr, logfc) {
  c(up = sum(fdr < 0.05 & logfc > 0, na.rm = TRUE),
    down = sum(fdr < 0.05 & logfc <= 0, na.rm = TRUE))
}

workflow_steps <- function(counts, group) {
  y <- DGEList(counts, group = group)
  keep <- filterByExpr(y)
  y <- y[keep, , keep.lib.sizes = FALSE]
  y <- calcNormFactors(y)
  suppressMessages(estimateDisp(y))
}

compare <- function(counts, group) {
  one_call <- timed(function() suppressMessages(exact_test(counts, group)))
  raw <- timed(function() suppressMessages(
    exact_test(counts, group, normalize = "none", filter = FALSE)))
  steps <- timed(function() workflow_steps(counts, group))
  y <- steps$value
  ours_on_y <- timed(function() exact_test(y))
  edger_on_y <- timed(function() exactTest(y))
  r <- one_call$value
  w <- ours_on_y$value
  e <- edger_on_y$value$table
  e$FDR <- p.adjust(e$PValue, "BH")
  kept <- r$status == "tested"
  rows <- list(
    c(route = "normalize = \"none\", filter = FALSE (the former route)",
      tested = nrow(raw$value), calls(raw$value$FDR, raw$value$logFC),
      median_logFC = stats::median(raw$value$logFC),
      max_logCPM_diff = max(abs(raw$value$logCPM[kept] - w$logCPM)),
      time = raw$time),
    c(route = "exact_test(counts, group)",
      tested = sum(kept), calls(r$FDR, r$logFC),
      median_logFC = stats::median(r$logFC[kept]),
      max_logCPM_diff = max(abs(r$logCPM[kept] - w$logCPM)),
      time = one_call$time),
    c(route = "edgeR steps, then exact_test(y)",
      tested = nrow(w), calls(w$FDR, w$logFC),
      median_logFC = stats::median(w$logFC),
      max_logCPM_diff = max(abs(w$logCPM - aveLogCPM(y))),
      time = steps$time + ours_on_y$time),
    c(route = "edgeR steps, then edgeR::exactTest(y)",
      tested = nrow(e), calls(e$FDR, e$logFC),
      median_logFC = stats::median(e$logFC),
      max_logCPM_diff = max(abs(e$logCPM - w$logCPM)),
      time = steps$time + edger_on_y$time))
  table <- as.data.frame(do.call(rbind, rows), stringsAsFactors = FALSE)
  same <- identical(r$PValue[kept], w$PValue) &&
    identical(r$FDR[kept], w$FDR) && identical(r$logFC[kept], w$logFC)
  list(table = table, identical = same,
       steps_time = steps$time, test_time = ours_on_y$time,
       edger_test_time = edger_on_y$time)
}

format_table <- function(t) {
  num <- function(x, d) formatC(as.numeric(x), format = "f", digits = d)
  c("| route | genes tested | up | down | median logFC | max logCPM difference | time (s) |",
    "|---|---:|---:|---:|---:|---:|---:|",
    sprintf("| %s | %s | %s | %s | %s | %s | %s |", t$route, t$tested, t$up,
            t$down, num(t$median_logFC, 3),
            trimws(formatC(as.numeric(t$max_logCPM_diff), format = "g",
                           digits = 3)),
            num(t$time, 3)))
}

suppressPackageStartupMessages(library(NOISeq))
data(Marioni)
marioni <- as.matrix(mycounts)
tissue <- myfactors$Tissue

# A simulation of 20,000 genes, 3 vs 3 samples of unequal depths, a third
# of the genes too lowly expressed to test, 10% changed 1.5 to 4 fold
# either way, and a composition bias: the changed genes up in group B raise
# its column totals, which TMM corrects and raw totals do not.
set.seed(12)
n <- 20000
mu <- exp(runif(n, log(0.2), log(10000)))
changed <- sample(n, n / 10)
fold <- rep(1, n)
fold[changed] <- exp(sample(c(-1, 1, 1), length(changed), replace = TRUE) *
                       runif(length(changed), log(1.5), log(4)))
depth <- c(1, 1.4, 0.8, 1.1, 0.7, 1.2)
sim_group <- factor(rep(c("A", "B"), each = 3))
means <- outer(mu, depth) * outer(fold, as.numeric(sim_group == "B"), `^`)
sim <- matrix(rnbinom(length(means), mu = means, size = 1 / (0.05 + 1 / sqrt(mu + 1))),
              n, dimnames = list(sprintf("g%05d", 1:n), paste0("s", 1:6)))

results <- list(
  list(name = "Kidney vs liver (data(Marioni), 5,088 genes, 5 vs 5)",
       out = compare(marioni, tissue)),
  list(name = "Simulation (20,000 genes, 3 vs 3, 10% changed)",
       out = compare(sim, sim_group)))

load_line <- tryCatch(paste(readLines("/proc/loadavg"), collapse = " "),
                      error = function(e) "unknown")
lines <- c(
  "# The one-call route beside the edgeR workflow",
  "",
  "Written by `Rscript bench/one_call_route.R`. Each route's time is the",
  sprintf("median of %d runs on one core (elapsed seconds; load average at",
          rounds),
  sprintf("the end: %s). R %s, edgeR %s.", load_line,
          paste(R.version$major, R.version$minor, sep = "."),
          packageVersion("edgeR")),
  "",
  "Calls are genes with FDR < 0.05, up or down in the second group. The",
  "median logFC is over the genes tested. The logCPM difference is the",
  "largest over the tested genes against `exact_test(y)` on the workflow's",
  "`DGEList` (for that row itself: against `aveLogCPM(y)`; for edgeR's",
  "exactTest: its logCPM against `exact_test(y)`'s). The edgeR routes'",
  "times include the steps (`filterByExpr`, `calcNormFactors`,",
  "`estimateDisp`).",
  "")
for (r in results) {
  lines <- c(lines, sprintf("## %s", r$name), "", format_table(r$out$table),
             "",
             sprintf(paste0("One call and the workflow's `exact_test(y)` give ",
                            "identical p-values, FDRs and fold changes for ",
                            "the tested genes: %s. Of the workflow's time, ",
                            "the steps take %.3f s, `exact_test(y)` %.3f s ",
                            "and `exactTest(y)` %.3f s."),
                     if (r$out$identical) "yes" else "NO",
                     r$out$steps_time, r$out$test_time,
                     r$out$edger_test_time), "")
}
writeLines(lines, file.path("bench", "one_call_route.md"))
cat(lines, sep = "\n")
