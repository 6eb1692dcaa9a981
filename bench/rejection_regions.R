# The rejection regions: their cost per feature beside the small-p region's,
# and their agreement with edgeR's exact tests where edgeR is exact (equal
# library sizes; no beta approximation). Run from the repository root with
# the package installed, e.g.
#   R_LIBS=/tmp/lib-x Rscript bench/rejection_regions.R > bench/rejection_regions.md
# Single thread; the regions are timed in interleaved rounds so that all of
# them meet the same load on a shared machine, and the median over the rounds
# is reported.

suppressMessages(library(Zarvo))
n_features <- 20000L
rounds <- 5L
regions <- c("smallp", "doubletail", "deviance")

# Per-sample means 0.5 ... 1e5, dispersion 0.02 + 1 / mean, 10% of the
# features changed 2- to 4-fold; size factors 1, or spread around 1 and 1.5.
simulate <- function(n_a, n_b, equal, depth, seed) {
  set.seed(seed)
  n <- n_features
  s_a <- if (equal) rep(1, n_a) else exp(rnorm(n_a, 0, 0.15))
  s_b <- if (equal) rep(1, n_b) else exp(rnorm(n_b, log(1.5), 0.15))
  base <- exp(runif(n, log(0.5), log(1e5))) * depth
  dispersion <- 0.02 + 1 / base
  fold <- ifelse(runif(n) < 0.1,
                 exp(runif(n, log(2), log(4)) * sample(c(-1, 1), n, TRUE)), 1)
  draw <- function(mu, s) {
    m <- outer(mu, s)
    matrix(rnbinom(length(m), mu = m, size = 1 / dispersion), nrow(m))
  }
  list(a = draw(base, s_a), b = draw(base * fold, s_b), s_a = s_a, s_b = s_b,
       dispersion = dispersion)
}

run <- function(d, region) {
  nbinom_exact_test_counts(d$a, d$b, d$dispersion, d$s_a, d$s_b,
                           rejection.region = region)
}

timing <- function(d) {
  secs <- matrix(NA_real_, rounds, length(regions),
                 dimnames = list(NULL, regions))
  for (r in seq_len(rounds)) {
    for (region in sample(regions)) {
      secs[r, region] <- system.time(run(d, region))[["elapsed"]]
    }
  }
  med <- apply(secs, 2, median)
  data.frame(region = regions, us_per_feature = 1e6 * med / n_features,
             vs_smallp = med / med[["smallp"]])
}

designs <- list(
  list(label = "3 vs 3, equal size factors, x1", n = c(3, 3), equal = TRUE,
       depth = 1),
  list(label = "3 vs 5, unequal size factors, x1", n = c(3, 5), equal = FALSE,
       depth = 1),
  list(label = "3 vs 3, equal size factors, x100", n = c(3, 3), equal = TRUE,
       depth = 100),
  list(label = "3 vs 5, unequal size factors, x100", n = c(3, 5),
       equal = FALSE, depth = 100))

cat("# Rejection regions: cost and agreement with edgeR\n\n")
cat(sprintf("%s features a design, one thread, median of %d interleaved rounds; %s\n\n",
            format(n_features, big.mark = ","), rounds, R.version.string))
cat("## Cost per feature\n\n| design | region | us / feature | vs smallp |\n|---|---|---|---|\n")
for (i in seq_along(designs)) {
  g <- designs[[i]]
  d <- simulate(g$n[1], g$n[2], g$equal, g$depth, seed = 100 + i)
  t <- timing(d)
  for (j in seq_len(nrow(t))) {
    cat(sprintf("| %s | %s | %.2f | %.2f |\n", g$label, t$region[j],
                t$us_per_feature[j], t$vs_smallp[j]))
  }
}

if (requireNamespace("edgeR", quietly = TRUE)) {
  cat("\n## Agreement with edgeR", as.character(packageVersion("edgeR")), "\n\n")
  cat("| comparison | features compared | max relative difference | left out |\n|---|---|---|---|\n")
  rel <- function(x, y) max(abs(x / y - 1))
  # Double tail: every feature of the equal design, beside exactTestDoubleTail
  # without the beta approximation.
  d <- simulate(3, 3, TRUE, 1, seed = 201)
  ours <- run(d, "doubletail")
  theirs <- edgeR::exactTestDoubleTail(d$a, d$b, d$dispersion, big.count = Inf)
  other_side <- theirs == 1 & ours < 1 - 1e-10
  keep <- theirs > 1e-290 & !other_side
  cat(sprintf("| doubletail, 3 vs 3, exactTestDoubleTail(big.count = Inf) | %d | %.2g | %d with edgeR p below 1e-290; %d where edgeR doubles the larger tail (its p 1, ours %.3g to %.3g) |\n",
              sum(keep), rel(ours[keep], theirs[keep]), sum(theirs <= 1e-290),
              sum(other_side), min(c(1, ours[other_side])),
              max(c(0, ours[other_side]))))
  d <- simulate(2, 5, TRUE, 1, seed = 202)
  ours <- run(d, "doubletail")
  theirs <- edgeR::exactTestDoubleTail(d$a, d$b, d$dispersion, big.count = Inf)
  other_side <- theirs == 1 & ours < 1 - 1e-10
  keep <- theirs > 1e-290 & !other_side
  cat(sprintf("| doubletail, 2 vs 5, exactTestDoubleTail(big.count = Inf) | %d | %.2g | %d with edgeR p below 1e-290; %d where edgeR doubles the larger tail (its p 1, ours %.3g to %.3g) |\n",
              sum(keep), rel(ours[keep], theirs[keep]), sum(theirs <= 1e-290),
              sum(other_side), min(c(1, ours[other_side])),
              max(c(0, ours[other_side]))))
  # Deviance: exactTest's deviance route. With equal group sizes it takes
  # the double tail at big.count 900 whatever it is given; with unequal
  # ones its routine (as installed) runs only at a dispersion of exactly 1.
  edger_deviance <- function(d) {
    counts <- cbind(d$a, d$b)
    y <- edgeR::DGEList(counts,
                        group = factor(rep(1:2, c(ncol(d$a), ncol(d$b)))),
                        lib.size = rep(1e6, ncol(counts)))
    edgeR::exactTest(y, dispersion = d$dispersion,
                     rejection.region = "deviance",
                     big.count = Inf)$table$PValue
  }
  d <- simulate(3, 3, TRUE, 1, seed = 203)
  ours <- run(d, "deviance")
  theirs <- edger_deviance(d)
  exact <- pmin(rowSums(d$a), rowSums(d$b)) <= 900
  keep <- exact & theirs > 1e-290
  cat(sprintf("| deviance, 3 vs 3, exactTest | %d | %.2g | %d with both group sums above 900 (edgeR's beta approximation) |\n",
              sum(keep), rel(ours[keep], theirs[keep]), sum(!exact)))
  # (edgeR's deviance routine sums every split: 2,000 features here.)
  n_features <- 2000L
  d <- simulate(2, 5, TRUE, 1, seed = 204)
  d$dispersion <- 1
  ours <- run(d, "deviance")
  theirs <- edger_deviance(d)
  keep <- !is.nan(theirs) & theirs > 1e-290
  cat(sprintf("| deviance, 2 vs 5, dispersion 1, exactTest | %d | %.2g | %d NaN from edgeR |\n",
              sum(keep), rel(ours[keep], theirs[keep]), sum(is.nan(theirs))))
}
