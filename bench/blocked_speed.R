# Speed of the blocked (stratified) exact test beside edgeR's GLM tests on
# the paired design of the calibration benchmark: 6 patients x 2
# conditions, patient effects spread 4x, means 5-500, per-feature
# dispersions 0.02-0.2 given to every method, 10% of features changed 1.5x.
# Each method runs on one core (ours with threads = 1; edgeR's fits are
# single-threaded R and C code), in interleaved rounds so that the load of
# a shared machine falls on all of them alike; the table gives each
# method's median and range over the rounds. Ours is also timed on two
# threads, and per range of feature totals, where its cost lies.
#
# Run from the repository root, BLAS on one thread:
#   OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 Rscript bench/blocked_speed.R
# Environment: ZARVO_SPEED_FEATURES (default 10000), ZARVO_SPEED_ROUNDS
# (default 5), ZARVO_SPEED_SEED. Writes bench/blocked_speed.md, keeping its
# "## History" section as it stands.

source(file.path("bench", "common.R"))
lib <- install_working_tree()
suppressPackageStartupMessages({
  library(Zarvo, lib.loc = lib)
  library(edgeR)
})

n_features <- as.integer(Sys.getenv("ZARVO_SPEED_FEATURES", "10000"))
rounds <- as.integer(Sys.getenv("ZARVO_SPEED_ROUNDS", "5"))
seed <- as.integer(Sys.getenv("ZARVO_SPEED_SEED", "20261219"))
set.seed(seed)

# The calibration benchmark's paired design: paired() in bench/common.R.

d <- paired(n_features)
s_a <- d$s[1:6]
s_b <- d$s[7:12]
group <- factor(rep(c("A", "B"), each = 6))
block <- factor(d$block)
y <- DGEList(cbind(d$a, d$b), lib.size = d$s * 1e6, group = group)
design <- model.matrix(~ block + group)

# One of our blocked tests on the paired design, with the options given.
ours <- function(...) {
  function(rows = TRUE, threads = 1L)
    nbinom_exact_test_counts(d$a[rows, ], d$b[rows, ], d$phi[rows], s_a, s_b,
                             block = d$block, threads = threads, ...)
}

methods <- list(
  "ours, blocked, smallp" = ours(),
  "ours, blocked, doubletail mid-p" =
    ours(rejection.region = "doubletail", mid.p = TRUE),
  "ours, blocked, deviance" = ours(rejection.region = "deviance"),
  "ours, blocked, deviance mid-p" =
    ours(rejection.region = "deviance", mid.p = TRUE),
  "ours, blocked, sum statistic, smallp" = ours(block.statistic = "sum"),
  "edgeR glmFit + glmLRT" = function(...)
    glmLRT(glmFit(y, design, dispersion = d$phi),
           coef = ncol(design))$table$PValue,
  "edgeR glmQLFit + glmQLFTest" = function(...)
    glmQLFTest(glmQLFit(y, design, dispersion = d$phi),
               coef = ncol(design))$table$PValue
)
elapsed <- function(f, ...) {
  t0 <- proc.time()[["elapsed"]]
  force(f(...))
  proc.time()[["elapsed"]] - t0
}
for (m in names(methods)) invisible(methods[[m]](rows = 1:50))  # warm up
seconds <- matrix(NA_real_, rounds, length(methods) + 1,
                  dimnames = list(NULL, c(names(methods),
                                          "ours, blocked, smallp, 2 threads")))
for (r in seq_len(rounds)) {
  for (m in names(methods)) seconds[r, m] <- elapsed(methods[[m]])
  seconds[r, ncol(seconds)] <- elapsed(methods[[1]], threads = 2L)
}

# Where our cost lies: the features by their total count.
totals <- rowSums(d$a) + rowSums(d$b)
bins <- cut(totals, c(0, 250, 500, 1000, 2000, 5000, Inf), dig.lab = 5)
by_total <- do.call(rbind, lapply(levels(bins), function(b) {
  rows <- which(bins == b)
  t <- if (length(rows) > 0) elapsed(methods[[1]], rows = rows) else NA
  data.frame(total = b, features = length(rows), seconds = t,
             us_per_feature = 1e6 * t / length(rows))
}))

f2 <- function(x) formatC(x, format = "f", digits = 2)
table <- data.frame(
  method = colnames(seconds),
  median = f2(apply(seconds, 2, median)),
  range = paste(f2(apply(seconds, 2, min)), "-", f2(apply(seconds, 2, max))),
  us_per_feature = formatC(1e6 * apply(seconds, 2, median) / n_features,
                           format = "f", digits = 0))
names(table) <- c("method", "seconds (median)", "range over rounds",
                  "microseconds a feature")
md_table <- function(x) {
  c(paste("|", paste(names(x), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(x)), collapse = " | "), "|"),
    apply(x, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
by_total$seconds <- f2(by_total$seconds)
by_total$us_per_feature <- formatC(by_total$us_per_feature, format = "f",
                                   digits = 0)
names(by_total) <- c("feature total", "features", "seconds (one run)",
                     "microseconds a feature")
load <- tryCatch(readLines("/proc/loadavg", n = 1), error = function(e) "?")
commit <- paste(tryCatch(system2("git", c("rev-parse", "--short", "HEAD"),
                                 stdout = TRUE),
                         error = function(e) "?"), collapse = "")
report <- file.path("bench", "blocked_speed.md")
old <- if (file.exists(report)) readLines(report) else character(0)
from <- match("## History", old)
history <- if (is.na(from)) character(0) else c("", old[from:length(old)])
writeLines(c(
  "# The blocked test's speed beside edgeR's GLM tests",
  "",
  sprintf(paste0("%d features, 6 patients x 2 conditions (the calibration ",
                 "benchmark's paired design), dispersions given; %d ",
                 "interleaved rounds, one core each (ours also on two ",
                 "threads). Machine load average at the end: %s."),
          n_features, rounds, load),
  "",
  "Command: `OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 Rscript bench/blocked_speed.R`",
  sprintf("(commit %s, with its working tree as it stood).", commit),
  "",
  md_table(table),
  "",
  "Ours (smallp, one thread) by the feature's total count:",
  "",
  md_table(by_total),
  history
), report)
cat(readLines(report), sep = "\n")
