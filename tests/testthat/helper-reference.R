# Plain-R references for the tests: the walk's parametrisation, and a
# brute-force p-value over every split in log space.

# One group's density with the walk's parametrisation (size and prob from
# the moments), in the order of operations of the native split probability.
walk_density <- function(k, mu, var) {
  dnbinom(k, mu^2 / (var - mu), mu / var)
}

# The walk method's p-value, as calc_pvals gives it one feature at a time:
# the observed split's probability with the tie tolerance as the threshold,
# p = min(1, tail / total).
walk_reference_p <- function(k_a, k_b, mu_a, var_a, mu_b, var_b, eps) {
  p_obs <- walk_density(k_a, mu_a, var_a) * walk_density(k_b, mu_b, var_b)
  sums <- .Call(calc_pvals, as.integer(k_a + k_b),
                p_obs * (1 + tie_tolerance), mu_a,
                var_a, mu_b, var_b, eps)
  min(1, sums[2] / sums[1])
}

log_sum_exp <- function(x) {
  top <- max(x)
  top + log(sum(exp(x - top)))
}

# log P(split) for every split k = 0 ... k_a + k_b, with the Poisson density
# where the variance equals the mean.
log_split_probs <- function(k_a, k_b, mu_a, var_a, mu_b, var_b) {
  density <- function(k, mu, var) {
    if (var == mu) {
      dpois(k, mu, log = TRUE)
    } else {
      dnbinom(k, size = mu^2 / (var - mu), mu = mu, log = TRUE)
    }
  }
  k <- 0:(k_a + k_b)
  density(k, mu_a, var_a) + density(k_a + k_b - k, mu_b, var_b)
}

# log p by summing every split: the tail holds the splits with
# log P <= log P_obs + log1p(tie_tolerance); mid-p takes off half of the
# splits within log1p(tie_tolerance) of log P_obs on either side.
brute_force_log_p <- function(k_a, k_b, mu_a, var_a, mu_b, var_b,
                              mid_p = FALSE) {
  l <- log_split_probs(k_a, k_b, mu_a, var_a, mu_b, var_b)
  l_obs <- l[k_a + 1]
  tie <- log1p(tie_tolerance)
  log_tail <- log_sum_exp(l[l <= l_obs + tie])
  if (mid_p) {
    log_ties <- log_sum_exp(l[abs(l - l_obs) <= tie])
    log_tail <- log_tail + log1p(-0.5 * exp(log_ties - log_tail))
  }
  min(0, log_tail - log_sum_exp(l))
}
