# Calibration of the exact test beside edgeR: the share of p below 0.05 and
# 0.01 on null simulations (no feature changed) over group sizes, library-size
# spread within a group, count levels and the dispersion's source (the true
# one given, or edgeR's estimateDisp), for every rejection region with and
# without mid-p under both models of a group's sum; power at 5% FDR on the
# matching simulations with 10% of features changed 2x; and the paired design
# (6 patients x 2 conditions, patient effects spread 4x, 10% changed 1.5x)
# with the blocked test (its weighted statistic, the default, and the plain
# sum) beside edgeR's GLMs.
#
# Run from the repository root:  Rscript bench/calibration.R
# Environment: ZARVO_CAL_FEATURES (null and changed features per design at
# the lower two count levels, default 2000; a fifth of it at the highest),
# ZARVO_CAL_CORES (default 3), ZARVO_CAL_SEED, ZARVO_CAL_UNEVEN (null features
# per row of the uneven-depth table, default 3000), ZARVO_CAL_PAIRED
# (features of the paired design, default 10000).
# Writes bench/calibration.md, bench/calibration.csv and the vignette's copies
# of the grid and the paired design (vignettes/calibration-results.csv,
# vignettes/calibration-paired.csv).

source(file.path("bench", "common.R"))
lib <- install_working_tree()
suppressPackageStartupMessages({
  library(Zarvo, lib.loc = lib)
  library(edgeR)
  library(parallel)
})

n_features <- as.integer(Sys.getenv("ZARVO_CAL_FEATURES", "2000"))
cores <- as.integer(Sys.getenv("ZARVO_CAL_CORES", "3"))
seed <- as.integer(Sys.getenv("ZARVO_CAL_SEED", "20261219"))
RNGkind("L'Ecuyer-CMRG")
set.seed(seed)

sizes <- list(c(2, 2), c(3, 3), c(5, 5), c(3, 10))
spreads <- c(1, 3, 10)
levels <- list(low = c(1, 10), mid = c(10, 1e3), high = c(1e3, 1e5))
# Per-feature true dispersions, log-uniform over the range RNA-seq shows.
dispersion_range <- c(0.02, 0.5)

# Size factors spread `spread`-fold within a group, geometric around 1.
size_factors <- function(n, spread) {
  if (n == 1) return(1)
  exp(seq(-log(spread) / 2, log(spread) / 2, length.out = n))
}

simulate <- function(n, n_a, n_b, spread, level, changed_share = 0,
                     fold = 2) {
  s_a <- size_factors(n_a, spread)
  s_b <- size_factors(n_b, spread)
  base <- exp(runif(n, log(level[1]), log(level[2])))
  phi <- exp(runif(n, log(dispersion_range[1]), log(dispersion_range[2])))
  changed <- seq_len(n) <= round(changed_share * n)
  fc <- ifelse(changed, fold^sample(c(-1, 1), n, replace = TRUE), 1)
  # Half the change up in B, half down in A, so the mean level stays put.
  draw <- function(s, f) {
    vapply(s, function(sj) rnbinom(n, mu = base * sj * f, size = 1 / phi),
           numeric(n))
  }
  list(a = draw(s_a, 1 / sqrt(fc)), b = draw(s_b, sqrt(fc)), s_a = s_a,
       s_b = s_b, phi = phi, changed = changed)
}

# Our configurations: model x region x mid-p (the deviance region is the
# moments model's only).
ours <- expand.grid(mid = c(FALSE, TRUE),
                    region = c("smallp", "doubletail", "deviance"),
                    model = c("moments", "samples"), stringsAsFactors = FALSE)
ours <- ours[!(ours$model == "samples" & ours$region == "deviance"), ]
ours$name <- sprintf("%s %s%s", ours$model, ours$region,
                     ifelse(ours$mid, " mid-p", ""))

all_pvalues <- function(d, dispersion_source, samples_level = TRUE) {
  counts <- cbind(d$a, d$b)
  group <- factor(rep(c("A", "B"), c(ncol(d$a), ncol(d$b))))
  lib <- c(d$s_a, d$s_b) * 1e6
  y <- DGEList(counts, group = group, lib.size = lib)
  design <- model.matrix(~ group)
  if (dispersion_source == "true") {
    phi <- d$phi
    ql <- glmQLFit(y, design, dispersion = phi)
  } else {
    y <- suppressMessages(estimateDisp(y, design))
    phi <- y$tagwise.dispersion
    ql <- glmQLFit(y, design)
  }
  p <- list()
  for (i in seq_len(nrow(ours))) {
    if (ours$model[i] == "samples" && !samples_level) next
    p[[ours$name[i]]] <- nbinom_exact_test_counts(
      d$a, d$b, phi, d$s_a, d$s_b, rejection.region = ours$region[i],
      mid.p = ours$mid[i], model = ours$model[i])
  }
  p[["edgeR exactTest"]] <- exactTest(y, dispersion = phi)$table$PValue
  p[["edgeR glmQLFTest"]] <- glmQLFTest(ql, coef = 2)$table$PValue
  p
}

one_design <- function(cell) {
  n <- if (cell$level == "high") max(100, n_features %/% 5) else n_features
  null <- simulate(n, cell$n_a, cell$n_b, cell$spread, levels[[cell$level]])
  de <- simulate(n, cell$n_a, cell$n_b, cell$spread, levels[[cell$level]],
                 changed_share = 0.1)
  rows <- list()
  for (source in c("true", "estimateDisp")) {
    # The samples model sums every count up to the total: at the highest
    # level (totals to some 10^6) it costs 0.1-0.5 s a feature, so the grid
    # runs it at the lower two levels only.
    samples_level <- cell$level != "high"
    p_null <- all_pvalues(null, source, samples_level)
    p_de <- all_pvalues(de, source, samples_level)
    for (m in names(p_null)) {
      fdr <- p.adjust(p_de[[m]], "BH")
      called <- !is.na(fdr) & fdr < 0.05
      rows[[length(rows) + 1]] <- data.frame(
        design = sprintf("%dv%d", cell$n_a, cell$n_b), spread = cell$spread,
        level = cell$level, dispersion = source, method = m, features = n,
        below_05 = mean(p_null[[m]] < 0.05, na.rm = TRUE),
        below_01 = mean(p_null[[m]] < 0.01, na.rm = TRUE),
        power = sum(called & de$changed) / sum(de$changed),
        fdr = if (any(called)) sum(called & !de$changed) / sum(called) else 0,
        stringsAsFactors = FALSE)
    }
  }
  do.call(rbind, rows)
}

cells <- expand.grid(size = seq_along(sizes), spread = spreads,
                     level = names(levels), stringsAsFactors = FALSE)
cells$n_a <- vapply(cells$size, function(i) sizes[[i]][1], 0)
cells$n_b <- vapply(cells$size, function(i) sizes[[i]][2], 0)
started <- Sys.time()
results <- mclapply(split(cells, seq_len(nrow(cells))), one_design,
                    mc.cores = cores, mc.set.seed = TRUE)
failed <- vapply(results, inherits, logical(1), "try-error")
if (any(failed)) stop("a design failed: ", results[failed][[1]])
grid <- do.call(rbind, results)
grid_seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))

# ---- Uneven depths: 4 v 4, size factors spread 10x, dispersion given -------
uneven_rows <- list(c(0.1, 0.1, 5), c(0.5, 0.5, 20), c(0.02, 1, 40),
                    c(0.5, 20, 500))
n_uneven <- as.integer(Sys.getenv("ZARVO_CAL_UNEVEN", "3000"))
uneven <- do.call(rbind, mclapply(uneven_rows, function(r) {
  phi <- r[1]
  s <- size_factors(4, 10)
  mu <- exp(runif(n_uneven, log(r[2]), log(r[3])))
  a <- vapply(s, function(sj) rnbinom(n_uneven, mu = mu * sj, size = 1 / phi),
              numeric(n_uneven))
  b <- vapply(s, function(sj) rnbinom(n_uneven, mu = mu * sj, size = 1 / phi),
              numeric(n_uneven))
  y <- DGEList(cbind(a, b), group = factor(rep(1:2, each = 4)),
               lib.size = c(s, s) * 1e6)
  p <- list(
    moments = nbinom_exact_test_counts(a, b, phi, s, s),
    `moments mid-p` = nbinom_exact_test_counts(a, b, phi, s, s, mid.p = TRUE),
    samples = nbinom_exact_test_counts(a, b, phi, s, s, model = "samples"),
    `samples mid-p` = nbinom_exact_test_counts(a, b, phi, s, s,
                                               model = "samples", mid.p = TRUE),
    `edgeR exactTest` = exactTest(y, dispersion = phi)$table$PValue)
  data.frame(row = sprintf("%s, %s-%s (median total %.0f)", r[1], r[2], r[3],
                           median(rowSums(a) + rowSums(b))),
             t(vapply(p, function(x) sprintf("%.3f / %.3f", mean(x < 0.05),
                                             mean(x < 0.01)), "")),
             check.names = FALSE)
}, mc.cores = cores, mc.set.seed = TRUE))

# ---- The paired design ------------------------------------------------------
# paired(): bench/common.R, shared with bench/blocked_speed.R.

n_paired <- as.integer(Sys.getenv("ZARVO_CAL_PAIRED", "10000"))
d <- paired(n_paired)
timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}
s_a <- d$s[1:6]
s_b <- d$s[7:12]
y <- DGEList(cbind(d$a, d$b), lib.size = d$s * 1e6,
             group = factor(rep(c("A", "B"), each = 6)))
block <- factor(d$block)
group <- factor(rep(c("A", "B"), each = 6))
design <- model.matrix(~ block + group)
paired_runs <- list(
  "ours, blocked, smallp" = timed(nbinom_exact_test_counts(
    d$a, d$b, d$phi, s_a, s_b, block = d$block)),
  "ours, blocked, smallp mid-p" = timed(nbinom_exact_test_counts(
    d$a, d$b, d$phi, s_a, s_b, block = d$block, mid.p = TRUE)),
  "ours, blocked, doubletail" = timed(nbinom_exact_test_counts(
    d$a, d$b, d$phi, s_a, s_b, block = d$block,
    rejection.region = "doubletail")),
  "ours, blocked, doubletail mid-p" = timed(nbinom_exact_test_counts(
    d$a, d$b, d$phi, s_a, s_b, block = d$block,
    rejection.region = "doubletail", mid.p = TRUE)),
  "ours, blocked, samples model" = timed(nbinom_exact_test_counts(
    d$a, d$b, d$phi, s_a, s_b, block = d$block, model = "samples")),
  "ours, blocked, sum statistic, smallp" = timed(nbinom_exact_test_counts(
    d$a, d$b, d$phi, s_a, s_b, block = d$block, block.statistic = "sum")),
  "ours, blocked, sum statistic, smallp mid-p" = timed(nbinom_exact_test_counts(
    d$a, d$b, d$phi, s_a, s_b, block = d$block, block.statistic = "sum",
    mid.p = TRUE)),
  "ours, unblocked, smallp" = timed(nbinom_exact_test_counts(
    d$a, d$b, d$phi, s_a, s_b)),
  "edgeR exactTest (unblocked)" = timed(exactTest(y, dispersion = d$phi)$table$PValue),
  "edgeR glmQLFit(~block+group) + glmQLFTest" = timed(glmQLFTest(
    glmQLFit(y, design, dispersion = d$phi), coef = ncol(design))$table$PValue),
  "edgeR glmFit + glmLRT" = timed(glmLRT(
    glmFit(y, design, dispersion = d$phi), coef = ncol(design))$table$PValue)
)
paired_table <- do.call(rbind, lapply(names(paired_runs), function(m) {
  p <- unname(paired_runs[[m]]$value)
  fdr <- p.adjust(p, "BH")
  called <- fdr < 0.05
  data.frame(method = m,
             below_05 = mean(p[!d$changed] < 0.05),
             below_01 = mean(p[!d$changed] < 0.01),
             power = mean(called[d$changed]),
             fdr = if (any(called)) mean(!d$changed[called]) else 0,
             seconds = paired_runs[[m]]$seconds, stringsAsFactors = FALSE)
}))

# ---- Report -------------------------------------------------------------------
write.csv(grid, file.path("bench", "calibration.csv"), row.names = FALSE)
write.csv(grid, file.path("vignettes", "calibration-results.csv"),
          row.names = FALSE)
f3 <- function(x) formatC(x, format = "f", digits = 3)
md_table <- function(df) {
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}
# Share below 0.05 / 0.01 by method and design, averaged over what is not
# in the row.
summarise <- function(by) {
  keys <- unique(grid[, by, drop = FALSE])
  out <- lapply(seq_len(nrow(keys)), function(i) {
    rows <- Reduce(`&`, lapply(by, function(b) grid[[b]] == keys[[b]][i]))
    g <- grid[rows, ]
    data.frame(keys[i, , drop = FALSE],
               sapply(split(g, factor(g$method, unique(grid$method))),
                      function(x) sprintf("%s / %s", f3(mean(x$below_05)),
                                          f3(mean(x$below_01)))),
               check.names = FALSE)
  })
  out
}
methods <- unique(grid$method)
wide <- function(value, filter = rep(TRUE, nrow(grid))) {
  g <- grid[filter, ]
  key <- with(g, paste(design, spread, level, dispersion, sep = "|"))
  keys <- unique(key)
  tab <- data.frame(do.call(rbind, strsplit(keys, "|", fixed = TRUE)),
                    stringsAsFactors = FALSE)
  names(tab) <- c("design", "spread", "level", "dispersion")
  for (m in methods) {
    tab[[m]] <- vapply(keys, function(k) {
      x <- g[key == k & g$method == m, ]
      if (nrow(x) == 0L) "-" else value(x)
    }, "")
  }
  tab
}
size_value <- function(x) sprintf("%s / %s", f3(x$below_05), f3(x$below_01))
power_value <- function(x) sprintf("%s (%s)", f3(x$power), f3(x$fdr))
common <- grid$level != "high"
by_method <- do.call(rbind, lapply(methods, function(m) {
  g <- grid[grid$method == m & common, ]
  data.frame(method = m,
             `size, true dispersion` = size_value(data.frame(
               below_05 = mean(g$below_05[g$dispersion == "true"]),
               below_01 = mean(g$below_01[g$dispersion == "true"]))),
             `size, estimateDisp` = size_value(data.frame(
               below_05 = mean(g$below_05[g$dispersion == "estimateDisp"]),
               below_01 = mean(g$below_01[g$dispersion == "estimateDisp"]))),
             `worst row at 0.05 (true)` = f3(max(g$below_05[g$dispersion == "true"])),
             `power at 5% FDR (true)` = f3(mean(g$power[g$dispersion == "true"])),
             `power at 5% FDR (estimateDisp)` = f3(mean(g$power[g$dispersion == "estimateDisp"])),
             check.names = FALSE)
}))
paired_md <- paired_table
paired_md$below_05 <- f3(paired_md$below_05)
paired_md$below_01 <- f3(paired_md$below_01)
paired_md$power <- f3(paired_md$power)
paired_md$fdr <- f3(paired_md$fdr)
paired_md$seconds <- formatC(paired_md$seconds, format = "f", digits = 2)
names(paired_md) <- c("method", "null p < 0.05", "null p < 0.01",
                      "power at 5% FDR", "observed FDR", "seconds")
lines <- c(
  "# Calibration beside edgeR",
  "",
  sprintf(paste0("`Rscript bench/calibration.R` (ZARVO_CAL_FEATURES=%d, ",
                 "seed %d, %d cores), %s, R %s, edgeR %s; the grid took %.0f s."),
          n_features, seed, cores, format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
          getRversion(), packageVersion("edgeR"), grid_seconds),
  "",
  paste0("Null designs: every group size (2v2, 3v3, 5v5, 3v10) x library-size ",
         "spread within a group (1x, 3x, 10x, size factors geometric around 1) x ",
         "count level (per-feature base means log-uniform on 1-10, 10-1,000, ",
         "1,000-100,000; ", n_features, " features per design at the lower two, ",
         max(100, n_features %/% 5), " at the highest); true dispersions ",
         "log-uniform on 0.02-0.5 per feature, given as they are or estimated ",
         "by estimateDisp(~group) (ours and exactTest use the tagwise ones, ",
         "glmQLFit its own trend). Power: the same designs with 10% of the ",
         "features changed 2x (up or down), the share of them with BH-FDR < 0.05; ",
         "the observed FDR in brackets in the full table. Simulation error of a ",
         "share near 0.05 over 2,000 null features: about 0.005 (0.002 near 0.01)."),
  "",
  "## Summary by method (mean over the 24 designs at the lower two levels)",
  "",
  paste0("Share of null p below 0.05 / 0.01, and power. The samples model ran ",
         "at the lower two count levels only (its cost at totals of ",
         "10^5-10^6 is 0.1-0.5 s a feature), so every method is summarised ",
         "over those 24 designs; the whole grid is below."),
  "",
  md_table(by_method),
  "",
  "## Size at uneven depths and high counts (true dispersion)",
  "",
  "Where the moments model is conservative and the samples model is not.",
  "",
  md_table(wide(size_value, grid$dispersion == "true" & grid$spread == 10)),
  "",
  "## The whole grid: share of null p below 0.05 / 0.01",
  "",
  md_table(wide(size_value)),
  "",
  "## Power at 5% FDR (observed FDR)",
  "",
  md_table(wide(power_value)),
  "",
  "## Uneven depths: each group's sum as one negative binomial or as its samples' convolution",
  "",
  sprintf(paste0("4 v 4, size factors spread 10x within each group, the ",
                 "dispersion given, %d null features per row (simulation ",
                 "error about 0.004 at 0.05); dispersion, per-sample means. ",
                 "Share of p below 0.05 / 0.01."), n_uneven),
  "",
  md_table(uneven),
  "",
  "## Paired design",
  "",
  sprintf(paste0("%d features (ZARVO_CAL_PAIRED), 6 patients x 2 conditions, ",
                 "patient effects spread 4x (geometric), library sizes uneven ",
                 "0.7-1.4, base means log-uniform on 5-500, dispersions ",
                 "log-uniform on 0.02-0.2 given as they are, 10%% of features ",
                 "changed 1.5x. Size on the %d null features (simulation ",
                 "error about 0.0023 at 0.05, 0.0010 at 0.01); power on the ",
                 "%d changed ones (about 0.013). Seconds are the test step ",
                 "alone on one core (for edgeR's GLMs the fit and the test)."),
          n_paired, sum(!d$changed), sum(d$changed)),
  "",
  paste0("The blocked rows without \"sum statistic\" use the default ",
         "`block.statistic = \"weighted\"`: each block's count of A weighted ",
         "by its share of the conditional score, mu_a / var_a + mu_b / var_b ",
         "at the level of the block's total, rounded to small integers. The ",
         "sum statistic (A's count summed over the blocks) weighs a patient ",
         "with many reads far beyond the information its counts carry under ",
         "overdispersion."),
  "",
  md_table(paired_md),
  "")
writeLines(lines, file.path("bench", "calibration.md"))
write.csv(paired_md, file.path("vignettes", "calibration-paired.csv"),
          row.names = FALSE)
cat(lines, sep = "\n")
