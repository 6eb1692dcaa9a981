# From cells to per-cluster results at atlas scale: a simulated sparse cell
# table (20,000 genes x 100,000 cells by default, 16 samples in 2
# conditions, 10 clusters), through the pseudobulk route of this package,
# beside scuttle's aggregateAcrossCells and edgeR's pipeline per cluster
# (DGEList, filterByExpr, calcNormFactors, estimateDisp, exactTest) on the
# same cells. Time and R's peak heap of each step, summed over clusters.
#
#   Rscript bench/atlas_scale.R [genes] [cells]   (writes bench/atlas_scale.md)
#
# One process, serial: every step runs on one core.
source(file.path("bench", "common.R"))
lib <- install_working_tree()
library(Zarvo, lib.loc = lib)
suppressPackageStartupMessages({
  library(Matrix)
  library(edgeR)
  library(scuttle)
})

args <- commandArgs(trailingOnly = TRUE)
n_genes <- if (length(args) >= 1L) as.integer(args[1]) else 20000L
n_cells <- if (length(args) >= 2L) as.integer(args[2]) else 100000L
n_samples <- 16L
n_clusters <- 10L
min_cells <- 10L

# ---- Simulation ---------------------------------------------------------
# Each cell's counts are a multinomial draw of its UMIs (log-normal, median
# 1,500) over the genes, with gene probabilities from a skewed base, a
# cluster profile, a sample-level gamma factor per gene (dispersion 0.05
# between samples) and, in each cluster, 5% of the genes 2-fold up or down
# in the second condition. Cells per sample and cluster vary around the
# mean, so pseudobulk samples are unevenly deep.
set.seed(2026)
samples <- sprintf("s%02d", seq_len(n_samples))
condition <- setNames(rep(c("ctrl", "treated"), each = n_samples / 2),
                      samples)
clusters <- sprintf("c%02d", seq_len(n_clusters))
base <- rgamma(n_genes, shape = 0.3, rate = 1)
profile <- matrix(exp(rnorm(n_genes * n_clusters, 0, 0.7)), n_genes,
                  n_clusters)
de <- matrix(1, n_genes, n_clusters)
for (k in seq_len(n_clusters)) {
  hit <- sample.int(n_genes, round(0.05 * n_genes))
  de[hit, k] <- ifelse(seq_along(hit) %% 2 == 0, 2, 0.5)
}
combos <- expand.grid(sample = samples, cluster = clusters,
                      stringsAsFactors = FALSE)
weights <- rgamma(nrow(combos), 4, 4)
combos$n <- as.vector(rmultinom(1, n_cells, weights))
simulation_time <- system.time({
  parts <- vector("list", nrow(combos))
  for (r in seq_len(nrow(combos))) {
    k <- match(combos$cluster[r], clusters)
    prob <- base * profile[, k] * rgamma(n_genes, 20, 20) *
      (if (condition[combos$sample[r]] == "treated") de[, k] else 1)
    umis <- round(exp(rnorm(combos$n[r], log(1500), 0.5)))
    gene <- sample.int(n_genes, sum(umis), replace = TRUE, prob = prob)
    cell <- rep.int(seq_len(combos$n[r]), umis)
    parts[[r]] <- sparseMatrix(i = gene, j = cell, x = 1,
                               dims = c(n_genes, combos$n[r]))
  }
  x <- do.call(cbind, parts)
  rm(parts)
})[["elapsed"]]
dimnames(x) <- list(sprintf("gene%05d", seq_len(n_genes)),
                    sprintf("cell%06d", seq_len(ncol(x))))
cell_sample <- rep(combos$sample, combos$n)
cell_cluster <- rep(combos$cluster, combos$n)
cell_condition <- unname(condition[cell_sample])
density <- length(x@x) / (as.double(nrow(x)) * ncol(x))
cat(sprintf("simulated %d x %d, %.1f%% non-zero, in %.0f s\n", nrow(x),
            ncol(x), 100 * density, simulation_time))

# ---- Measuring ------------------------------------------------------------
steps <- list()
# Time and R's peak heap (MB above the heap before it) of `expr`, added to
# the step `name` of `route`.
step <- function(route, name, expr) {
  before <- sum(gc(reset = TRUE)[, 2])
  time <- system.time(value <- force(expr))[["elapsed"]]
  peak <- sum(gc()[, 6]) - before
  cat(sprintf("%s / %s: %.2f s\n", route, name, time))
  key <- paste(route, name, sep = "\r")
  old <- steps[[key]]
  if (is.null(old)) old <- c(time = 0, peak = 0)
  steps[[key]] <<- c(time = old[["time"]] + time,
                     peak = max(old[["peak"]], peak))
  value
}

# ---- This package, step by step ---------------------------------------
# The steps of exact_test()'s one-call route, timed one by one: the same
# edgeR functions for filtering, TMM and dispersions, then the exact test.
bulk <- step("zarvo", "aggregation (pseudobulk)",
             pseudobulk(x, cell_sample, cell_cluster, cell_condition,
                        min_cells = min_cells))
# Each step for all clusters at once, so that each is timed and measured
# as one piece.
per_cluster <- lapply(clusters, function(cl) {
  columns <- bulk$samples$cluster == cl
  list(counts = bulk$counts[, columns],
       group = factor(as.character(bulk$samples$condition[columns])))
})
keep <- step("zarvo", "filtering", lapply(per_cluster, function(p) {
  filterByExpr(p$counts, group = p$group)
}))
kept <- Map(function(p, k) p$counts[k, ], per_cluster, keep)
lib_size <- lapply(kept, colSums)
nf <- step("zarvo", "normalisation", Map(function(k, l) {
  calcNormFactors(k, lib.size = l)
}, kept, lib_size))
fits <- step("zarvo", "dispersion", Map(function(k, p, l, f) {
  suppressMessages(estimateDisp(DGEList(k, group = p$group, lib.size = l,
                                        norm.factors = f)))
}, kept, per_cluster, lib_size, nf))
zarvo_p <- step("zarvo", "tests", Map(function(k, p, l, f, y) {
  s <- l * f
  a <- p$group == "ctrl"
  nbinom_exact_test_counts(k[, a], k[, !a], y$tagwise.dispersion, s[a],
                           s[!a])
}, kept, per_cluster, lib_size, nf, fits))
names(zarvo_p) <- clusters
# The whole route in one call, as a user runs it.
whole <- step("zarvo", "whole route (exact_test_pseudobulk)",
              suppressMessages(exact_test_pseudobulk(
                x, cell_sample, cell_cluster, cell_condition,
                min_cells = min_cells)))

# ---- scuttle + edgeR ----------------------------------------------------
summed <- step("edgeR", "aggregation (scuttle::aggregateAcrossCells)",
               aggregateAcrossCells(SummarizedExperiment::SummarizedExperiment(
                 list(counts = x)), ids = S4Vectors::DataFrame(
                   sample = cell_sample, cluster = cell_cluster)))
col_data <- SummarizedExperiment::colData(summed)
ys <- lapply(clusters, function(cl) {
  columns <- col_data$cluster == cl & col_data$ncells >= min_cells
  DGEList(SummarizedExperiment::assay(summed, "counts")[, columns],
          group = factor(condition[col_data$sample[columns]]))
})
keep <- step("edgeR", "filtering", lapply(ys, filterByExpr))
ys <- Map(function(y, k) y[k, , keep.lib.sizes = FALSE], ys, keep)
ys <- step("edgeR", "normalisation", lapply(ys, calcNormFactors))
ys <- step("edgeR", "dispersion", lapply(ys, function(y) {
  suppressMessages(estimateDisp(y))
}))
edger_p <- step("edgeR", "tests", lapply(ys, function(y) {
  exactTest(y, pair = c("ctrl", "treated"))$table$PValue
}))
step_names <- c("aggregation", "filtering", "normalisation", "dispersion",
                "tests")
sum_route <- function(route) {
  keys <- grep(paste0("^", route, "\r"), names(steps), value = TRUE)
  keys <- keys[!grepl("whole route", keys)]
  sum(vapply(steps[keys], `[[`, numeric(1), "time"))
}

# ---- Checks beside the figures -------------------------------------------
# The pseudobulk sums are scuttle's; the one-call route gives the p-values
# of the steps above; both routes call about as many genes.
scuttle_sums <- as.matrix(SummarizedExperiment::assay(summed, "counts"))
colnames(scuttle_sums) <- paste(col_data$cluster, col_data$sample, sep = ".")
shared <- intersect(colnames(bulk$counts), colnames(scuttle_sums))
sums_equal <- identical(unname(bulk$counts[, shared]),
                        unname(scuttle_sums[, shared] + 0))
# The one call works with log p-values and size factors scaled to a mean of
# 1, so its p-values agree with the steps' to rounding, not bit for bit.
route_difference <- max(vapply(clusters, function(cl) {
  p <- whole$PValue[whole$cluster == cl & !is.na(whole$PValue)]
  max(abs(p - zarvo_p[[cl]]) / zarvo_p[[cl]])
}, numeric(1)))
called <- function(p) sum(p.adjust(p, "BH") < 0.05)
calls <- c(zarvo = sum(vapply(zarvo_p, called, numeric(1))),
           edgeR = sum(vapply(edger_p, called, numeric(1))))

# ---- Report -----------------------------------------------------------------
fmt_row <- function(route, key) {
  v <- steps[[paste(route, key, sep = "\r")]]
  sprintf("%.2f s, %.0f MB", v[["time"]], v[["peak"]])
}
find_key <- function(route, prefix) {
  keys <- sub(".*\r", "", grep(paste0("^", route, "\r"), names(steps),
                               value = TRUE))
  keys[startsWith(keys, prefix)][1]
}
lines <- c(
  "# Atlas scale: cells to per-cluster results",
  "",
  sprintf("Written by `Rscript bench/atlas_scale.R %d %d` on %s (R %s, %d cores, load %s); one process, serial.",
          n_genes, n_cells, format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          getRversion(), parallel::detectCores(),
          paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                collapse = " ")),
  "",
  sprintf(paste0("Simulated cells: %s genes x %s cells (dgCMatrix, %.1f%% ",
                 "non-zero, %.0f MB), %d samples in 2 conditions, %d ",
                 "clusters, %s to %s cells per sample and cluster; ",
                 "pseudobulk samples under %d cells left out (%d of %d)."),
          format(nrow(x), big.mark = ","), format(ncol(x), big.mark = ","),
          100 * density, as.double(object.size(x)) / 2^20, n_samples,
          n_clusters, min(combos$n), max(combos$n), min_cells,
          sum(combos$n < min_cells), nrow(combos)),
  "",
  paste0("Each cell: time over the 10 clusters, and R's largest peak heap ",
         "above the heap before the step (gc's max used; memory that ",
         "compiled code allocates outside R's heap is not in it)."),
  "",
  "| step | Zarvo (pseudobulk + exact test) | scuttle + edgeR |",
  "|---|---|---|")
for (name in step_names) {
  lines <- c(lines, sprintf("| %s | %s | %s |", name,
                            fmt_row("zarvo", find_key("zarvo", name)),
                            fmt_row("edgeR", find_key("edgeR", name))))
}
zt <- sum_route("zarvo")
et <- sum_route("edgeR")
tz <- steps[[paste("zarvo", "tests", sep = "\r")]][["time"]]
te <- steps[[paste("edgeR", "tests", sep = "\r")]][["time"]]
lines <- c(lines,
  sprintf("| sum of the steps | %.2f s | %.2f s |", zt, et),
  sprintf("| one call, `exact_test_pseudobulk()` | %s | |",
          fmt_row("zarvo", "whole route (exact_test_pseudobulk)")),
  "",
  sprintf(paste0("Steps' total: Zarvo %.2f s, scuttle + edgeR %.2f s ",
                 "(ratio %.2f); tests: %.2f s against %.2f s (ratio %.3f)."),
          zt, et, zt / et, tz, te, tz / te),
  sprintf(paste0("Genes called at FDR < 0.05 (per cluster, summed): Zarvo ",
                 "%d, edgeR %d; %d genes were made to differ (5%% per ",
                 "cluster)."), calls[["zarvo"]], calls[["edgeR"]],
          sum(de != 1)),
  sprintf(paste0("Checks: pseudobulk sums identical to scuttle's: %s; the ",
                 "one-call route's p-values against the steps': largest ",
                 "relative difference %.1e."),
          sums_equal, route_difference),
  sprintf("Simulating the cells took %.0f s (not in the table).",
          simulation_time))
writeLines(lines, file.path("bench", "atlas_scale.md"))
cat(lines, sep = "\n")
