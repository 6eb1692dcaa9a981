# The depth sweep's simulation (bench/depth_sweep.R, bench/median_floor.R):
# 20,000 features, per-sample means log-uniform 0.5 .. 1e5 times `factor`,
# dispersion 0.02 + 1 / mean, 10% changed by a fold of 2 to 4, capped at
# `mean_cap` a sample so that every total stays below 2^31 - 1; equal size
# factors, or unequal ones around 1 and 1.5. Returns the counts and each
# feature's moments as the engine takes them.
n_features <- 20000L
mean_cap <- 1.5e8

simulate <- function(equal, n_a, n_b, factor, design_seed) {
  set.seed(design_seed)
  n <- n_features
  if (equal) {
    s_a <- rep(1, n_a); s_b <- rep(1, n_b)
  } else {
    s_a <- exp(rnorm(n_a, 0, 0.15))
    s_b <- exp(rnorm(n_b, log(1.5), 0.15))
    centre <- exp(mean(log(c(s_a, s_b))))
    s_a <- s_a / centre; s_b <- s_b / centre
  }
  base <- exp(runif(n, log(0.5), log(1e5)))
  changed <- runif(n) < 0.1
  fold <- ifelse(changed,
                 exp(runif(n, log(2), log(4)) * sample(c(-1, 1), n, TRUE)), 1)
  base <- base * factor
  capped <- sum(pmax(base, base * fold) * max(c(s_a, s_b)) > mean_cap)
  base <- pmin(base, mean_cap / (max(c(s_a, s_b)) * pmax(fold, 1)))
  dispersion <- 0.02 + 1 / base
  draw <- function(mu, s) {
    m <- outer(mu, s)
    matrix(rnbinom(length(m), mu = m, size = 1 / dispersion), nrow(m))
  }
  counts_a <- draw(base, s_a)
  counts_b <- draw(base * fold, s_b)
  q <- (rowSums(sweep(counts_a, 2L, s_a, `/`)) +
          rowSums(sweep(counts_b, 2L, s_b, `/`))) / (n_a + n_b)
  mu_a <- q * sum(s_a); mu_b <- q * sum(s_b)
  list(s_a = s_a, s_b = s_b, counts = cbind(counts_a, counts_b),
       group = factor(rep(c("A", "B"), c(n_a, n_b))), dispersion = dispersion,
       capped = capped, k_a = rowSums(counts_a), k_b = rowSums(counts_b),
       mu_a = mu_a, var_a = mu_a + dispersion * q^2 * sum(s_a^2),
       mu_b = mu_b, var_b = mu_b + dispersion * q^2 * sum(s_b^2))
}
