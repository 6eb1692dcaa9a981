# The exact engine against the walk, a brute-force sum in R and edgeR's
# exactTestDoubleTail, on two simulated designs of 20,000 features each, in
# one R process on one core: seconds, split probabilities summed per feature,
# accuracy against the brute force, missing results; then where the engine's
# time goes by total count, and the figure of terms against total.
#
# Run from the repository root:
#   Rscript bench/exact_engine.R            the full run: writes
#                                           bench/exact_engine.md and
#                                           bench/exact_engine_terms.png
#   Rscript bench/exact_engine.R --quick    2,000 features of each design,
#                                           the exact engine and edgeR only;
#                                           prints the table, writes nothing
#                                           (well under a minute)
#   Rscript bench/exact_engine.R --rev REV [--quick]
#                                           the same for the package as
#                                           committed at REV (git archive),
#                                           not the working tree
#   Rscript bench/exact_engine.R --save-features FILE [N]
#                                           saves the first N (default 2,000)
#                                           features of each design as RDS,
#                                           for bench/callgrind-engine.sh
#
# The full run takes about a quarter of an hour on this machine, nearly all of
# it in the walk at eps = 0 and the brute force, which evaluate every split
# of every total (a few minutes per design each). The report states the
# run's own wall time.
#
# It installs the package from a copy of this working tree (or of commit REV)
# into a temporary library first (a copy, so that no object files are written
# into src/ while others build there), and measures that code.
#
# The data, per design: 20,000 features; per-sample means log-uniform from
# 0.5 to 1e5; dispersion 0.02 + 1 / mean; 10% of the features changed in
# group B by a fold of 2 to 4 either way; fixed seed.
#   "3 vs 3, equal size factors": every size factor 1, so both groups share
#     theta = (var - mu) / mu and the engine's total has its closed form.
#   "3 vs 5, unequal size factors": library sizes drawn log-normal (sd 0.15
#     on the log scale), group B's about 1.5 times group A's, scaled to a
#     geometric mean of 1; theta = dispersion * q * sum(s^2) / sum(s) then
#     differs between the groups (by about 30% with this seed) and the engine
#     sums the whole total.
# Group moments as nbinom_exact_test_counts forms them: q is the pooled
# per-feature mean of count / size factor, mu_g = q * sum(s_g) and
# var_g = mu_g + dispersion * q^2 * sum(s_g^2).
#
# The methods:
#   (a) the exact engine, method = "exact";
#   (b) the walk at eps = 0 (every split evaluated);
#   (c) the walk at eps = 1e-4;
#   (d) brute force in R: every split's log probability, one vectorised
#       density call per group and feature, the tie rule
#       l <= l_obs + log1p(1e-7), log p = logsumexp(tail) - logsumexp(all);
#       this is the accuracy reference;
#   (e) edgeR's exactTestDoubleTail (a different test: its p-values differ by
#       design). With unequal size factors it gets the pseudo-counts edgeR's
#       exactTest would give it (q2qnbinom to the common library size), made
#       outside the timing.
# (a) and (c) run through nbinom_exact_test when it has a `method` argument,
# else through the engine's routine; the routine is called in any case for
# the terms and for log p. (b) is timed through the routine: it runs for
# minutes, next to which the R layer's cost is nothing.

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
save_at <- match("--save-features", args)
rev_at <- match("--rev", args)
rev <- if (is.na(rev_at)) NA_character_ else args[rev_at + 1L]
if (!file.exists(file.path("src", "engine", "exact_pvalue.cpp"))) {
  stop("run bench/exact_engine.R from the repository root")
}

n_features <- 20000L
n_quick <- 2000L
# Runs of each fast timing, best taken: more in the quick mode, whose runs
# are short enough for the machine's noise to show.
fast_runs <- if (quick) 5L else 3L
seed <- 20240611L
tie_tolerance <- 1e-7
out_md <- file.path("bench", "exact_engine.md")
out_png <- file.path("bench", "exact_engine_terms.png")
started <- Sys.time()
# The machine is shared: its load beside the timings says how far to trust
# them.
load_average <- function() {
  if (file.exists("/proc/loadavg")) {
    paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = ", ")
  } else {
    "unknown"
  }
}
load_at_start <- load_average()

# ---- the data --------------------------------------------------------------

designs <- list(
  equal = list(label = "3 vs 3, equal size factors", n_a = 3L, n_b = 3L,
               equal = TRUE),
  unequal = list(label = "3 vs 5, unequal size factors", n_a = 3L, n_b = 5L,
                 equal = FALSE))

# One design's counts and moments. Always n_features of them, so that a
# subset (the quick mode, the profile) is the same features as the full run.
simulate <- function(design, design_seed) {
  set.seed(design_seed)
  n <- n_features
  if (design$equal) {
    s_a <- rep(1, design$n_a)
    s_b <- rep(1, design$n_b)
  } else {
    s_a <- exp(rnorm(design$n_a, 0, 0.15))
    s_b <- exp(rnorm(design$n_b, log(1.5), 0.15))
    centre <- exp(mean(log(c(s_a, s_b))))
    s_a <- s_a / centre
    s_b <- s_b / centre
  }
  base <- exp(runif(n, log(0.5), log(1e5)))
  dispersion <- 0.02 + 1 / base
  changed <- runif(n) < 0.1
  fold <- ifelse(changed,
                 exp(runif(n, log(2), log(4)) * sample(c(-1, 1), n, TRUE)), 1)
  draw <- function(mu, s) {
    m <- outer(mu, s)
    matrix(rnbinom(length(m), mu = m, size = 1 / dispersion), nrow(m))
  }
  counts_a <- draw(base, s_a)
  counts_b <- draw(base * fold, s_b)
  # The arithmetic of nbinom_exact_test_counts.
  q <- (rowSums(sweep(counts_a, 2L, s_a, `/`)) +
          rowSums(sweep(counts_b, 2L, s_b, `/`))) / (length(s_a) + length(s_b))
  mu_a <- q * sum(s_a)
  mu_b <- q * sum(s_b)
  list(label = design$label, s_a = s_a, s_b = s_b, counts_a = counts_a,
       counts_b = counts_b, dispersion = dispersion, base = base, q = q,
       k_a = rowSums(counts_a), k_b = rowSums(counts_b),
       mu_a = mu_a, var_a = mu_a + dispersion * q^2 * sum(s_a^2),
       mu_b = mu_b, var_b = mu_b + dispersion * q^2 * sum(s_b^2))
}

subset_design <- function(d, idx) {
  for (name in c("counts_a", "counts_b")) d[[name]] <- d[[name]][idx, ,
                                                               drop = FALSE]
  for (name in c("dispersion", "base", "q", "k_a", "k_b", "mu_a", "var_a",
                 "mu_b", "var_b")) {
    d[[name]] <- d[[name]][idx]
  }
  d
}

data <- Map(simulate, designs, seed + seq_along(designs) - 1L)

if (!is.na(save_at)) {
  file <- args[save_at + 1L]
  if (is.na(file)) stop("--save-features needs a file name")
  n_save <- if (length(args) >= save_at + 2L) {
    as.integer(args[save_at + 2L])
  } else {
    n_quick
  }
  saved <- lapply(data, function(d) {
    d <- subset_design(d, seq_len(n_save))
    d[c("label", "k_a", "k_b", "mu_a", "var_a", "mu_b", "var_b")]
  })
  saveRDS(saved, file)
  cat(sprintf("saved %d features of each design to %s\n", n_save, file))
  quit(save = "no")
}

if (quick) data <- lapply(data, subset_design, seq_len(n_quick))

# ---- the package and edgeR -------------------------------------------------

# The sources to install: a copy of the working tree, or with --rev REV the
# files of that commit.
install_snapshot <- function(rev = NA) {
  src <- tempfile("zarvo-src")
  dir.create(src)
  if (is.na(rev)) {
    parts <- c("DESCRIPTION", "NAMESPACE", "R", "src", "man", "inst")
    file.copy(parts[file.exists(parts)], src, recursive = TRUE)
  } else {
    status <- system(sprintf("git archive %s | tar -x -C %s", shQuote(rev),
                             shQuote(src)))
    if (status != 0L) stop(sprintf("git archive of %s failed", rev))
  }
  unlink(list.files(file.path(src, "src"), pattern = "\\.(o|so|dll)$",
                    recursive = TRUE, full.names = TRUE))
  lib <- tempfile("zarvo-lib")
  dir.create(lib)
  log <- tempfile("zarvo-install", fileext = ".log")
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(lib),
                      shQuote(src)), stdout = log, stderr = log)
  if (status != 0L) {
    cat(readLines(log), sep = "\n")
    stop("R CMD INSTALL of the package failed")
  }
  lib
}

# What was installed, noted before the run: others may commit meanwhile.
git_out <- function(...) {
  tryCatch(suppressWarnings(system2("git", c(...), stdout = TRUE,
                                    stderr = FALSE)),
           error = function(e) character())
}
source_note <- if (is.na(rev)) {
  dirty <- git_out("status", "--porcelain", "--", "DESCRIPTION", "NAMESPACE",
                   "R", "src")
  sprintf("the working tree at commit %s%s",
          paste(git_out("rev-parse", "--short", "HEAD"), collapse = ""),
          if (length(dirty) > 0L) {
            ", with uncommitted changes under R/, src/, DESCRIPTION or NAMESPACE"
          } else {
            ", no uncommitted changes to the package"
          })
} else {
  sprintf("commit %s (`--rev %s`)",
          paste(git_out("rev-parse", "--short", rev), collapse = ""), rev)
}
lib <- install_snapshot(rev)
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Zarvo))
if (!requireNamespace("edgeR", quietly = TRUE)) stop("edgeR is needed")
engine_routine <- Zarvo:::C_nbinom_test_features
public_has_method <- "method" %in% names(formals(nbinom_exact_test))
public_has_log_p <- "log.p" %in% names(formals(nbinom_exact_test))

# Later engines take the rejection region and the thread count as well: the
# small-p region on one thread, what earlier ones always ran.
routine_extra <- if (isTRUE(engine_routine$numParameters >= 12L)) {
  list(0L, 1L)
} else {
  list()
}

engine <- function(d, method, eps = 0, log_p = FALSE) {
  do.call(.Call, c(list(engine_routine, as.double(d$k_a), as.double(d$k_b),
                        d$mu_a, d$var_a, d$mu_b, d$var_b,
                        if (method == "exact") 0L else 1L, as.double(eps),
                        log_p, FALSE),
                   routine_extra))
}

# The p-values of (a) or (c) as a user gets them.
public_p <- function(d, method, eps = 0) {
  if (public_has_method) {
    unname(nbinom_exact_test(d$k_a, d$k_b, d$mu_a, d$var_a, d$mu_b, d$var_b,
                             method = method, eps = eps))
  } else {
    engine(d, method, eps)$p
  }
}

# The counts edgeR's exactTestDoubleTail is given: the raw counts with equal
# size factors, else exactTest's pseudo-counts at the common library size
# (the geometric mean of the size factors, 1 here).
edger_counts <- function(d) {
  if (all(c(d$s_a, d$s_b) == 1)) {
    return(list(a = d$counts_a, b = d$counts_b))
  }
  centre <- exp(mean(log(c(d$s_a, d$s_b))))
  pseudo <- function(counts, s) {
    input <- outer(d$q, s)
    edgeR::q2qnbinom(counts, input.mean = input,
                     output.mean = matrix(d$q * centre, nrow(input),
                                          ncol(input)),
                     dispersion = d$dispersion)
  }
  list(a = pseudo(d$counts_a, d$s_a), b = pseudo(d$counts_b, d$s_b))
}

# ---- the brute force -------------------------------------------------------

log_sum_exp <- function(x) {
  top <- max(x)
  if (top == -Inf) return(-Inf)
  top + log(sum(exp(x - top)))
}

# log p of every feature, every split of its total summed in log space.
brute_force_log_p <- function(d) {
  size_a <- (d$mu_a * d$mu_a) / (d$var_a - d$mu_a)
  size_b <- (d$mu_b * d$mu_b) / (d$var_b - d$mu_b)
  k_sum <- d$k_a + d$k_b
  vapply(seq_along(k_sum), function(i) {
    n <- k_sum[i]
    if (n == 0) return(0)
    k <- 0:n
    l <- dnbinom(k, size_a[i], mu = d$mu_a[i], log = TRUE) +
      dnbinom(n - k, size_b[i], mu = d$mu_b[i], log = TRUE)
    tail <- l <= l[d$k_a[i] + 1] + log1p(tie_tolerance)
    min(0, log_sum_exp(l[tail]) - log_sum_exp(l))
  }, numeric(1))
}

# The standard deviation of k_a given the total, from every split's
# probability: how wide the distribution a feature's sums walk over is.
split_sd <- function(d, i) {
  n <- d$k_a[i] + d$k_b[i]
  if (n == 0) return(0)
  k <- 0:n
  l <- dnbinom(k, d$mu_a[i]^2 / (d$var_a[i] - d$mu_a[i]), mu = d$mu_a[i],
               log = TRUE) +
    dnbinom(n - k, d$mu_b[i]^2 / (d$var_b[i] - d$mu_b[i]), mu = d$mu_b[i],
            log = TRUE)
  w <- exp(l - max(l))
  w <- w / sum(w)
  m <- sum(w * k)
  sqrt(sum(w * (k - m)^2))
}

# ---- timing ----------------------------------------------------------------

# Best elapsed seconds of `times` runs; the last run's value is kept in
# `.last`.
.last <- NULL
best_of <- function(expr, times) {
  expr <- substitute(expr)
  env <- parent.frame()
  secs <- vapply(seq_len(times), function(i) {
    system.time(.last <<- eval(expr, env), gcFirst = TRUE)[["elapsed"]]
  }, numeric(1))
  min(secs)
}

# Elapsed seconds of each expression (a named list of quoted calls) in
# `rounds` rounds, each round running every expression once in turn: a
# rounds x expressions matrix, and each expression's last value.
interleaved <- function(exprs, rounds, env = parent.frame()) {
  secs <- matrix(NA_real_, rounds, length(exprs),
                 dimnames = list(NULL, names(exprs)))
  values <- list()
  for (r in seq_len(rounds)) {
    for (m in names(exprs)) {
      secs[r, m] <- system.time(values[[m]] <- eval(exprs[[m]], env),
                                gcFirst = TRUE)[["elapsed"]]
    }
  }
  list(secs = secs, values = values)
}

# Seconds per run of an expression too short for one system.time: as many
# runs in a loop as take about 0.2 s, best of 3 such loops.
per_run <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  once <- system.time(eval(expr, env))[["elapsed"]]
  reps <- max(1L, as.integer(ceiling(0.2 / max(once, 1e-4))))
  min(vapply(1:3, function(i) {
    system.time(for (j in seq_len(reps)) eval(expr, env),
                gcFirst = TRUE)[["elapsed"]] / reps
  }, numeric(1)))
}

progress <- function(...) {
  cat(sprintf("[%6.1f s] ", as.numeric(difftime(Sys.time(), started,
                                                 units = "secs"))),
      sprintf(...), "\n", sep = "")
}

# ---- one design ------------------------------------------------------------

run_design <- function(d) {
  n <- length(d$k_a)
  k_sum <- d$k_a + d$k_b
  res <- list(data = d, n = n, k_sum = k_sum)
  progress("%s: %d features, totals up to %s", d$label, n,
           format(max(k_sum), big.mark = ","))

  # The fast methods in rounds, each method once a round, so that the
  # engine and edgeR meet the same state of the machine; each keeps its best
  # round.
  e <- edger_counts(d)
  fast <- interleaved(list(
    exact = quote(public_p(d, "exact")),
    routine = quote(engine(d, "exact")),
    edger = quote(unname(edgeR::exactTestDoubleTail(
      e$a, e$b, dispersion = d$dispersion)))), fast_runs)
  res$rounds <- fast$secs
  res$sec_exact <- min(fast$secs[, "exact"])
  res$sec_exact_call <- min(fast$secs[, "routine"])
  res$sec_edger <- min(fast$secs[, "edger"])
  res$p_exact <- fast$values$exact
  res$p_edger <- fast$values$edger
  progress("(a) exact: %.3f s; the routine alone: %.3f s", res$sec_exact,
           res$sec_exact_call)
  progress("(e) edgeR exactTestDoubleTail: %.3f s", res$sec_edger)
  exact_call <- fast$values$routine
  if (!identical(unname(exact_call$p), res$p_exact)) {
    stop("nbinom_exact_test and the engine's routine disagree")
  }
  res$terms_exact <- exact_call$terms
  res$lp_exact <- engine(d, "exact", log_p = TRUE)$p

  # Where the engine's time goes: the routine on the features of each range
  # of totals, beside edgeR on the same features.
  breaks <- c(-Inf, 100, 1e3, 1e4, 1e5, Inf)
  bin <- cut(k_sum, breaks, right = FALSE)
  res$bins <- do.call(rbind, lapply(levels(bin), function(b) {
    idx <- which(bin == b)
    if (length(idx) == 0L) return(NULL)
    part <- subset_design(d, idx)
    pe <- edger_counts(part)
    data.frame(
      totals = b, features = length(idx),
      equal_theta_share = mean(part$var_a / part$mu_a ==
                                 part$var_b / part$mu_b, na.rm = TRUE),
      terms_median = median(res$terms_exact[idx]),
      terms_sum = sum(res$terms_exact[idx]),
      sec_exact = per_run(engine(part, "exact")),
      sec_edger = per_run(edgeR::exactTestDoubleTail(
        pe$a, pe$b, dispersion = part$dispersion)))
  }))
  res$bins$ns_per_term <- 1e9 * res$bins$sec_exact / res$bins$terms_sum

  # The features that cost the engine most.
  top <- order(-res$terms_exact)[seq_len(min(8L, n))]
  res$top <- data.frame(
    total = k_sum[top], k_a = d$k_a[top], mu_a = d$mu_a[top],
    mu_b = d$mu_b[top], dispersion = d$dispersion[top],
    theta_a = (d$var_a[top] - d$mu_a[top]) / d$mu_a[top],
    theta_b = (d$var_b[top] - d$mu_b[top]) / d$mu_b[top],
    p = res$p_exact[top], terms = res$terms_exact[top],
    split_sd = vapply(top, function(i) split_sd(d, i), numeric(1)))
  one_pct <- order(-res$terms_exact)[seq_len(ceiling(n / 100))]
  res$top_share <- sum(res$terms_exact[one_pct]) / sum(res$terms_exact)

  if (quick) return(res)

  res$sec_walk1 <- best_of(suppressWarnings(public_p(d, "walk", 1e-4)), 3L)
  res$p_walk1 <- .last
  res$terms_walk1 <- engine(d, "walk", 1e-4)$terms
  progress("(c) walk, eps = 1e-4: %.3f s", res$sec_walk1)

  res$sec_walk0 <- system.time(walk0 <- engine(d, "walk", 0),
                               gcFirst = TRUE)[["elapsed"]]
  res$p_walk0 <- walk0$p
  res$terms_walk0 <- walk0$terms
  progress("(b) walk, eps = 0: %.1f s", res$sec_walk0)

  res$sec_brute <- system.time(lp_ref <- brute_force_log_p(d),
                               gcFirst = TRUE)[["elapsed"]]
  res$lp_ref <- lp_ref
  progress("(d) brute force in R: %.1f s", res$sec_brute)
  res
}

results <- lapply(data, run_design)

# ---- tables ----------------------------------------------------------------

fmt_sec <- function(s) ifelse(s < 10, sprintf("%.3f", s), sprintf("%.1f", s))
fmt_int <- function(x) format(round(x), big.mark = ",", scientific = FALSE,
                              trim = TRUE)
fmt_g <- function(x) ifelse(is.na(x), "n/a", trimws(formatC(x, format = "g",
                                                            digits = 2)))

# Largest relative p-value error where the reference p >= 1e-300, and
# largest absolute log-p error below it (NA results left out; they are
# counted apart).
errors <- function(p, lp, lp_ref) {
  big <- lp_ref >= log(1e-300)
  rel <- abs(p[big] - exp(lp_ref[big])) / exp(lp_ref[big])
  abs_log <- abs(lp[!big] - lp_ref[!big])
  c(rel = if (any(!is.na(rel))) max(rel, na.rm = TRUE) else NA,
    abs_log = if (any(!is.na(abs_log))) max(abs_log, na.rm = TRUE) else NA)
}

design_table <- function(r) {
  rows <- data.frame(
    method = c("(a) exact engine", "(e) edgeR exactTestDoubleTail"),
    seconds = c(r$sec_exact, r$sec_edger),
    terms_median = c(median(r$terms_exact), NA),
    terms_max = c(max(r$terms_exact), NA),
    na = c(sum(is.na(r$p_exact)), sum(is.na(r$p_edger))),
    stringsAsFactors = FALSE)
  if (!quick) {
    splits <- ifelse(r$k_sum > 0, r$k_sum + 1, 0)
    rows <- rbind(rows[1, ], data.frame(
      method = c("(b) walk, eps = 0", "(c) walk, eps = 1e-4",
                 "(d) brute force in R (reference)"),
      seconds = c(r$sec_walk0, r$sec_walk1, r$sec_brute),
      terms_median = c(median(r$terms_walk0), median(r$terms_walk1),
                       median(splits)),
      terms_max = c(max(r$terms_walk0), max(r$terms_walk1), max(splits)),
      na = c(sum(is.na(r$p_walk0)), sum(is.na(r$p_walk1)),
             sum(is.na(r$lp_ref))),
      stringsAsFactors = FALSE), rows[2, ])
    err <- rbind(errors(r$p_exact, r$lp_exact, r$lp_ref),
                 errors(r$p_walk0, log(r$p_walk0), r$lp_ref),
                 errors(r$p_walk1, log(r$p_walk1), r$lp_ref),
                 c(rel = 0, abs_log = 0),
                 errors(r$p_edger, log(r$p_edger), r$lp_ref))
    rows$rel_err <- err[, "rel"]
    rows$abs_log_err <- err[, "abs_log"]
  }
  if (public_has_method) {
    # The same p-values from the routine alone, without the R layer.
    routine <- rows[1, ]
    routine$method <- "(a) exact engine, the routine alone (.Call)"
    routine$seconds <- r$sec_exact_call
    rows <- rbind(rows[1, ], routine, rows[-1, ])
  }
  rows$ratio_edger <- rows$seconds / r$sec_edger
  rows
}

tables <- lapply(results, design_table)

for (name in names(results)) {
  r <- results[[name]]
  cat(sprintf("\n%s, %d features\n", r$data$label, r$n))
  print(tables[[name]], digits = 3, row.names = FALSE)
  cat("\nby total, the engine's routine and edgeR on the same features:\n")
  print(r$bins, digits = 3, row.names = FALSE)
  cat(sprintf("\nthe features with the most terms (the top 1%% hold %.1f%% of all terms):\n",
              100 * r$top_share))
  print(r$top, digits = 3, row.names = FALSE)
}

goal_rows <- do.call(rbind, lapply(names(results), function(name) {
  r <- results[[name]]
  data.frame(design = r$data$label,
             exact_over_edger = r$sec_exact / r$sec_edger,
             walk0_over_exact = if (quick) NA else r$sec_walk0 / r$sec_exact)
}))
cat("\n")
print(goal_rows, digits = 3, row.names = FALSE)

if (quick) {
  cat(sprintf("\nquick mode: %d features per design; nothing written\n",
              n_quick))
  quit(save = "no")
}

# ---- the figure ------------------------------------------------------------

png(out_png, width = 1800, height = 800, res = 150)
par(mfrow = c(1, 2), mar = c(4.2, 4.5, 2.5, 1))
for (r in results) {
  keep <- r$k_sum > 0
  x <- r$k_sum[keep]
  ylim <- range(c(r$terms_exact[keep], r$terms_walk0[keep], x + 1))
  plot(x, r$terms_walk0[keep], log = "xy", pch = 16, cex = 0.25,
       col = adjustcolor("grey40", 0.35), ylim = ylim,
       xlab = "total count k_a + k_b",
       ylab = "split probabilities summed per feature",
       main = r$data$label)
  points(x, r$terms_exact[keep], pch = 16, cex = 0.25,
         col = adjustcolor("firebrick", 0.45))
  abline(0, 1, lty = 3)
  legend("topleft", bty = "n", pch = c(16, 16, NA), lty = c(NA, NA, 3),
         col = c("grey40", "firebrick", "black"),
         legend = c("walk, eps = 0", "exact engine", "every split"))
}
invisible(dev.off())

# ---- the report ------------------------------------------------------------

elapsed_min <- as.numeric(difftime(Sys.time(), started, units = "mins"))

md_table <- function(t) {
  c("| method | seconds | ratio to edgeR | terms per feature, median | max | largest relative error, reference p >= 1e-300 | largest absolute log-p error, reference p < 1e-300 | NA results |",
    "|---|---:|---:|---:|---:|---:|---:|---:|",
    sprintf("| %s | %s | %s | %s | %s | %s | %s | %d |", t$method,
            fmt_sec(t$seconds), trimws(formatC(t$ratio_edger, format = "fg",
                                               digits = 3)),
            ifelse(is.na(t$terms_median), "n/a", fmt_int(t$terms_median)),
            ifelse(is.na(t$terms_max), "n/a", fmt_int(t$terms_max)),
            ifelse(grepl("reference", t$method), "0 (reference)",
                   fmt_g(t$rel_err)),
            ifelse(grepl("reference", t$method), "0 (reference)",
                   fmt_g(t$abs_log_err)),
            t$na))
}

md_bins <- function(b) {
  c("| totals | features | share with equal theta | engine terms, median | engine terms, sum | engine seconds | ns per term | edgeR seconds |",
    "|---|---:|---:|---:|---:|---:|---:|---:|",
    sprintf("| %s | %s | %.2f | %s | %s | %.4f | %.1f | %.4f |", b$totals,
            fmt_int(b$features), b$equal_theta_share, fmt_int(b$terms_median),
            fmt_int(b$terms_sum), b$sec_exact, b$ns_per_term, b$sec_edger))
}

md_top <- function(t) {
  c("| total | k_a | mu_a | mu_b | dispersion | theta_a | theta_b | p | terms | sd of k_a given the total | terms / sd |",
    "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    sprintf("| %s | %s | %s | %s | %.4f | %.4g | %.4g | %s | %s | %s | %.1f |",
            fmt_int(t$total), fmt_int(t$k_a), fmt_int(t$mu_a),
            fmt_int(t$mu_b), t$dispersion, t$theta_a, t$theta_b,
            formatC(t$p, format = "g", digits = 3), fmt_int(t$terms),
            fmt_int(t$split_sd), t$terms / t$split_sd))
}

verdict <- function(ok) if (ok) "met" else "**not met**"

md <- c(
  "# The exact engine: speed, terms and accuracy",
  "",
  sprintf("Written by `Rscript bench/exact_engine.R` on %s; the run took %.1f minutes.",
          format(started, "%Y-%m-%d"), elapsed_min),
  sprintf("Machine: %d cores (`nproc`), %s; every method ran on one core in one R process. Load average (1, 5, 15 min) at the start: %s; at the end: %s.",
          parallel::detectCores(), R.version.string, load_at_start,
          load_average()),
  sprintf("Package code: %s.", source_note),
  sprintf("(a) and (c) ran through %s.",
          if (public_has_method) "`nbinom_exact_test(method = ...)`" else
            "the engine's routine (`nbinom_exact_test` had no `method` argument yet)"),
  "")

for (name in names(results)) {
  r <- results[[name]]
  d <- r$data
  theta_a <- (d$var_a - d$mu_a) / d$mu_a
  theta_b <- (d$var_b - d$mu_b) / d$mu_b
  md <- c(md,
    sprintf("## %s", d$label),
    "",
    sprintf(paste0("%s features; totals k_a + k_b: median %s, max %s. Size ",
                   "factors A: %s; B: %s. theta_b / theta_a: %s. Reference ",
                   "p-values below 1e-300: %d features; the smallest ",
                   "reference p-value: %.3g."),
            fmt_int(r$n), fmt_int(median(r$k_sum)), fmt_int(max(r$k_sum)),
            paste(sprintf("%.3f", d$s_a), collapse = ", "),
            paste(sprintf("%.3f", d$s_b), collapse = ", "),
            if (all(c(d$s_a, d$s_b) == 1)) "1 (equal)" else
              sprintf("%.4f", median(theta_b / theta_a, na.rm = TRUE)),
            sum(r$lp_ref < log(1e-300)), exp(min(r$lp_ref))),
    "",
    md_table(tables[[name]]),
    "",
    "Where the engine's time goes, by total (the routine alone on the features of each range, beside edgeR on the same features):",
    "",
    md_bins(r$bins),
    "",
    sprintf("The features with the most terms (the top 1%% of features by terms hold %.1f%% of all the engine's terms):",
            100 * r$top_share),
    "",
    md_top(r$top),
    "")
}

goals <- do.call(rbind, lapply(names(results), function(name) {
  r <- results[[name]]
  data.frame(design = r$data$label, ratio = r$sec_exact / r$sec_edger,
             round_ratio = median(r$rounds[, "exact"] / r$rounds[, "edger"]),
             speedup = r$sec_walk0 / r$sec_exact, equal = r$data$s_a[1] == 1)
}))
md <- c(md,
  "## Goals",
  "",
  "| design | exact / edgeR seconds (best runs) | at most 0.5 | at most 1 | exact / edgeR, median over the rounds | walk eps = 0 / exact seconds | at least 100 |",
  "|---|---:|---|---|---:|---:|---|",
  sprintf("| %s | %.3f | %s | %s | %.3f | %.0f | %s |", goals$design,
          goals$ratio, vapply(goals$ratio <= 0.5, verdict, ""),
          vapply(goals$ratio <= 1, verdict, ""), goals$round_ratio,
          goals$speedup, vapply(goals$speedup >= 100, verdict, "")),
  "",
  sprintf("Exact at most half of edgeR's time in both designs: %s. No slower than edgeR with unequal size factors: %s. At least 100 times faster than the walk at eps = 0 in both designs: %s.",
          verdict(all(goals$ratio <= 0.5)),
          verdict(goals$ratio[!goals$equal] <= 1),
          verdict(all(goals$speedup >= 100))),
  "",
  "## Terms against total",
  "",
  sprintf("![terms summed per feature against the total](%s)",
          basename(out_png)),
  "",
  "Split probabilities summed per feature (the engine's `terms`: recurrence steps and exact anchors for the exact engine, density evaluations for the walk) against the total k_a + k_b; the dotted line is every split (k_a + k_b + 1).",
  "",
  "## Notes",
  "",
  sprintf("- Seconds: elapsed time of `system.time`; (a), the routine alone and (e) in %d interleaved rounds (each once a round, in turn), each its best round; (c) best of 3 runs; (b) and (d) one run.", fast_runs),
  "- The machine is shared and the speed of one core varies with its load; the interleaved rounds keep the engine and edgeR under the same conditions, and the median ratio over the rounds is shown beside the ratio of the best runs.",
  "- Every method ran on all features. The table by total times each range on its own (as many runs in a loop as take about 0.2 s, best of 3 loops), so its seconds need not add up to the whole run's.",
  "- Terms: the engine's count per feature; for (d) every split, k_a + k_b + 1; for edgeR nothing per split is counted.",
  "- Errors are against (d) over the features with a result; NA results are counted in their own column. Relative error |p - p_ref| / p_ref where p_ref >= 1e-300; below that the absolute error of log p (the exact engine with log p from the routine, the walk as log of its p).",
  "- Where the engine's instructions go, from callgrind: [engine_profile.md](engine_profile.md), written by `bash bench/callgrind-engine.sh`.",
  "- edgeR's exactTestDoubleTail is a different test (doubled one-sided tail, a beta approximation where both counts exceed 900), so its differences from (d) are by design. With unequal size factors it was given exactTest's pseudo-counts, made outside its timing.",
  "")
writeLines(md, out_md)
progress("wrote %s and %s", out_md, out_png)
