# Spreading the features of one test over BiocParallel workers.
#
# The features are cut into a few large chunks, a handful per worker, so the
# back end's cost per task (serialising the inputs, starting a job on a
# scheduler) is paid a few times, not once per feature, while features of
# very different totals still even out between workers. Each chunk carries
# only its own slice of the inputs. Every feature's sums come from the same
# routine call as on the serial path, so the result does not depend on the
# back end or on the number of workers.

# Chunks per worker: enough to balance features whose cost differs by orders
# of magnitude, few enough that each chunk is large.
chunks_per_worker <- 4L

# NULL means serial and needs nothing beyond this package.
check_bpparam <- function(BPPARAM) {
  if (is.null(BPPARAM)) return(invisible(NULL))
  if (!requireNamespace("BiocParallel", quietly = TRUE)) {
    stop(paste0("`BPPARAM` needs the BiocParallel package, which is not ",
                "installed; use `BPPARAM = NULL` for a serial run"),
         call. = FALSE)
  }
  if (!inherits(BPPARAM, "BiocParallelParam")) {
    stop(sprintf(paste0("`BPPARAM` must be NULL or a BiocParallel back end ",
                        "such as `BiocParallel::MulticoreParam()`, not %s"),
                 class(BPPARAM)[1]), call. = FALSE)
  }
  invisible(NULL)
}

# The sums c(total, tail) for the features `idx` (a 2 x length(idx) matrix),
# serially when BPPARAM is NULL, otherwise in chunks on BPPARAM's workers.
sums_in_chunks <- function(idx, k_sum, threshold, mu_a, var_a, mu_b, var_b,
                           eps, BPPARAM = NULL) {
  if (is.null(BPPARAM) || length(idx) < 2L) {
    return(feature_sums(idx, k_sum, threshold, mu_a, var_a, mu_b, var_b, eps))
  }
  n_chunks <- min(length(idx),
                  chunks_per_worker * BiocParallel::bpnworkers(BPPARAM))
  # Contiguous runs of idx, so the chunks' columns bind back in feature order.
  chunk_of <- ceiling(seq_along(idx) * n_chunks / length(idx))
  slices <- lapply(split(idx, chunk_of), function(i) {
    list(k_sum = k_sum[i], threshold = threshold[i], mu_a = mu_a[i],
         var_a = var_a[i], mu_b = mu_b[i], var_b = var_b[i])
  })
  # chunk_sums lives in this package's namespace, so a worker in another
  # process loads the package to run it and finds the routine there.
  parts <- BiocParallel::bplapply(unname(slices), chunk_sums, eps = eps,
                                  BPPARAM = BPPARAM)
  do.call(cbind, parts)
}

# One chunk's sums on a worker, from the slice of inputs it was sent.
chunk_sums <- function(slice, eps) {
  feature_sums(seq_along(slice$k_sum), slice$k_sum, slice$threshold,
               slice$mu_a, slice$var_a, slice$mu_b, slice$var_b, eps)
}
