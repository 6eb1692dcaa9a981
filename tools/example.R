# A few two-group comparisons of negative binomial counts: the two sums the
# routine returns and the p-value tail / total.
library(Zarvo)

# Each row is one feature: the group sums and each group's mean and variance.
comparisons <- data.frame(
  k_a = c(12L, 40L, 250L, 3L),
  k_b = c(15L, 10L, 400L, 20L),
  mu_a = c(13, 25, 300, 10),
  var_a = c(30, 90, 4000, 25),
  mu_b = c(14, 25, 350, 10),
  var_b = c(32, 90, 5000, 25)
)

observed_prob <- function(k_a, k_b, mu_a, var_a, mu_b, var_b) {
  dnbinom(k_a, mu_a^2 / (var_a - mu_a), mu_a / var_a) *
    dnbinom(k_b, mu_b^2 / (var_b - mu_b), mu_b / var_b)
}

sums <- t(mapply(function(k_a, k_b, mu_a, var_a, mu_b, var_b) {
  p_obs <- observed_prob(k_a, k_b, mu_a, var_a, mu_b, var_b)
  .Call(Zarvo:::calc_pvals, as.integer(k_a + k_b), p_obs * (1 + 1e-7),
        mu_a, var_a, mu_b, var_b, 1e-4)
}, comparisons$k_a, comparisons$k_b, comparisons$mu_a, comparisons$var_a,
comparisons$mu_b, comparisons$var_b))

comparisons$total <- sums[, 1]
comparisons$tail <- sums[, 2]
comparisons$p_value <- pmin(1, sums[, 2] / sums[, 1])
print(comparisons, digits = 4)
