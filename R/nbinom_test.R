# The test for a difference between two negative binomial counts,
# conditioned on their total, from each group's count, mean and variance:
# argument checks and recycling here, every feature's p-value from one
# engine call (one per chunk with BPPARAM).

# The default eps is the largest of 0, 1e-6, ..., 1e-2 whose largest relative
# p-value error stayed at or below 1% on the simulated set of
# bench/eps_accuracy.R (the table is in ?nbinom_exact_test). Every eps > 0
# missed that mark somewhere, so the walk's default is exact summation; the
# exact method does not use eps.
nbinom_exact_test <- function(k_a, k_b, mu_a, var_a, mu_b, var_b,
                              method = c("exact", "walk"), eps = 0,
                              log.p = FALSE, mid.p = FALSE,
                              rejection.region = c("smallp", "doubletail",
                                                   "deviance"),
                              threads = 1L, BPPARAM = NULL) {
  args <- list(k_a = k_a, k_b = k_b, mu_a = mu_a, var_a = var_a,
               mu_b = mu_b, var_b = var_b)
  for (name in names(args)) check_numeric_arg(args[[name]], name)
  o <- check_test_options(method, eps, log.p, mid.p, rejection.region,
                          threads, BPPARAM)
  n <- common_length(args)
  if (n == 0L) return(numeric(0))
  check_counts(k_a, "k_a")
  check_counts(k_b, "k_b")

  features <- lapply(args, function(x) {
    if (length(x) == n && is.double(x)) unname(x) else rep_len(as.double(x), n)
  })
  check_count_sum(features$k_a + features$k_b)
  result <- engine_in_chunks(
    n, features, slice_features, "engine_test",
    engine_options(o$method, o$eps, o$log_p, o$mid_p, o$region, o$threads),
    o$BPPARAM)
  report_status(result$status, o$method,
                function(i) lapply(features, `[[`, i))
  p <- result$p
  rm(result)  # so that naming p does not copy it
  names(p) <- if (length(k_a) == n) names(k_a) else NULL
  p
}
