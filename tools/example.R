# The main job: the exact test for a few features of generated two-group
# count data, with the two sums behind each p-value.
library(Zarvo)

# Eight features, 3 samples in group A and 4 in group B; features 2, 5 and 7
# are changed in group B. Dispersion 0.1 for every feature.
set.seed(42)
base <- c(3, 20, 80, 150, 400, 1000, 2500, 9000)
fold <- c(1, 4, 1, 1, 0.4, 1, 2, 1)
counts_a <- matrix(rnbinom(8 * 3, mu = base, size = 10), nrow = 8,
                   dimnames = list(sprintf("gene%d", 1:8), NULL))
counts_b <- matrix(rnbinom(8 * 4, mu = base * fold, size = 10), nrow = 8)

p <- nbinom_exact_test_counts(counts_a, counts_b, dispersion = 0.1)

# The same test from the group sums and moments, and the routine's two sums.
q <- (rowSums(counts_a) + rowSums(counts_b)) / 7
features <- data.frame(k_a = rowSums(counts_a), k_b = rowSums(counts_b),
                       mu_a = 3 * q, var_a = 3 * q + 0.1 * q^2 * 3,
                       mu_b = 4 * q, var_b = 4 * q + 0.1 * q^2 * 4)
p_direct <- with(features,
                 nbinom_exact_test(k_a, k_b, mu_a, var_a, mu_b, var_b))
stopifnot(isTRUE(all.equal(unname(p), unname(p_direct), tolerance = 1e-12)))

sums <- t(mapply(function(k_a, k_b, mu_a, var_a, mu_b, var_b) {
  size_a <- (mu_a * mu_a) / (var_a - mu_a)
  size_b <- (mu_b * mu_b) / (var_b - mu_b)
  p_obs <- dnbinom(k_a, size_a, mu_a / var_a) *
    dnbinom(k_b, size_b, mu_b / var_b)
  .Call(Zarvo:::calc_pvals, as.integer(k_a + k_b), p_obs * (1 + 1e-7),
        mu_a, var_a, mu_b, var_b, formals(nbinom_exact_test)$eps)
}, features$k_a, features$k_b, features$mu_a, features$var_a, features$mu_b,
features$var_b))

print(data.frame(features[c("k_a", "k_b")], fold = fold,
                 total = sums[, 1], tail = sums[, 2], p_value = p),
      digits = 4)
