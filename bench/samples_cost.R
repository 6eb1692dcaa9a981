# The samples model's cost beside the moments model's: 20,000 features,
# 4 v 4, size factors spread 10x within each group, dispersion 0.2, one
# core, best of two runs each. Run from the repository root:
#   Rscript bench/samples_cost.R     (writes bench/samples_cost.md)

source(file.path("bench", "common.R"))
lib <- install_working_tree()
suppressPackageStartupMessages(library(Zarvo, lib.loc = lib))
set.seed(6)
n <- 20000
s <- exp(seq(-log(10) / 2, log(10) / 2, length.out = 4))
timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}
rows <- lapply(list(c(0.5, 1e3), c(0.5, 1e4)), function(level) {
  mu <- exp(runif(n, log(level[1]), log(level[2])))
  a <- vapply(s, function(sj) rnbinom(n, mu = mu * sj, size = 5), numeric(n))
  b <- vapply(s, function(sj) rnbinom(n, mu = mu * sj, size = 5), numeric(n))
  moments <- min(replicate(2, timed(nbinom_exact_test_counts(a, b, 0.2, s, s))))
  samples <- min(replicate(2, timed(nbinom_exact_test_counts(
    a, b, 0.2, s, s, model = "samples"))))
  sprintf("| %g-%g | %.0f | %.3f | %.3f | %.1f |", level[1], level[2],
          median(rowSums(a) + rowSums(b)), moments, samples, samples / moments)
})
lines <- c("# The samples model's cost", "",
           sprintf("`Rscript bench/samples_cost.R`, %s, one core.",
                   format(Sys.time(), "%Y-%m-%d %H:%M %Z")), "",
           paste0("20,000 features, 4 v 4, size factors spread 10x within each ",
                  "group (geometric), dispersion 0.2; seconds, best of two."), "",
           "| per-sample means | median total | moments | samples | ratio |",
           "|---|---|---|---|---|", unlist(rows), "")
writeLines(lines, file.path("bench", "samples_cost.md"))
cat(lines, sep = "\n")
