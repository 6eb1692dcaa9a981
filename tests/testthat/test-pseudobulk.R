# Pseudobulk: sums of each sample's cells within each cluster, the min_cells
# rule, each cluster through the one-call route, and the global FDR.

simulate_cells <- function(seed = 5) {
  set.seed(seed)
  n_genes <- 200
  samples <- paste0("d", 1:8)
  condition <- setNames(rep(c("healthy", "sick"), each = 4), samples)
  clusters <- c("T", "B", "mono")
  cells <- expand.grid(sample = samples, cluster = clusters,
                       stringsAsFactors = FALSE)
  cells$n <- 14
  cells$n[cells$sample == "d2" & cells$cluster == "B"] <- 3  # below min_cells
  # Monocytes only in two samples of each condition but one: too few.
  cells$n[cells$cluster == "mono" & !cells$sample %in% c("d1", "d5", "d6")] <- 0
  cells <- cells[rep(seq_len(nrow(cells)), cells$n), c("sample", "cluster")]
  base <- rgamma(n_genes, 0.4, 0.2)
  effect <- ifelse(seq_len(n_genes) <= 20, 3, 1)
  mu <- outer(base, ifelse(condition[cells$sample] == "sick", 1, 1)) *
    ifelse(outer(seq_len(n_genes) <= 20, condition[cells$sample] == "sick"),
           effect, 1)
  donor <- rgamma(8, 10, 10)[match(cells$sample, samples)]
  x <- matrix(rnbinom(length(mu), mu = sweep(mu, 2, donor, `*`), size = 2),
              n_genes, nrow(cells),
              dimnames = list(paste0("gene", seq_len(n_genes)),
                              paste0("cell", seq_len(nrow(cells)))))
  list(x = x, sample = cells$sample, cluster = cells$cluster,
       condition = unname(condition[cells$sample]))
}

test_that("pseudobulk sums the cells of each sample per cluster", {
  skip_if_not_installed("Matrix")
  sim <- simulate_cells()
  dense <- pseudobulk(sim$x, sim$sample, sim$cluster, sim$condition,
                      min_cells = 5)
  key <- paste(sim$cluster, sim$sample, sep = ".")
  by_hand <- t(rowsum(t(sim$x), key))
  expect_identical(dense$counts, by_hand[, colnames(dense$counts)])
  # Clusters in the order of their labels, then samples: B, T, mono.
  expect_identical(colnames(dense$counts)[1:3], c("B.d1", "B.d3", "B.d4"))
  # The min_cells rule: d2's three B cells are not a sample.
  expect_identical(paste(dense$dropped$cluster, dense$dropped$sample),
                   "B d2")
  expect_identical(dense$dropped$n_cells, 3L)
  expect_false("B.d2" %in% colnames(dense$counts))
  expect_true(all(dense$samples$n_cells >= 5))
  expect_identical(as.character(dense$samples$condition),
                   ifelse(dense$samples$sample %in% paste0("d", 1:4),
                          "healthy", "sick"))
  sparse <- pseudobulk(Matrix::Matrix(sim$x, sparse = TRUE), sim$sample,
                       sim$cluster, sim$condition, min_cells = 5)
  expect_identical(sparse, dense)
  skip_if_not_installed("HDF5Array")
  on_disk <- HDF5Array::writeHDF5Array(sim$x, tempfile(fileext = ".h5"),
                                       with.dimnames = TRUE)
  expect_identical(pseudobulk(on_disk, sim$sample, sim$cluster,
                              sim$condition, min_cells = 5), dense)
})

test_that("each cluster is tested by the one-call route, with a global FDR", {
  skip_if_not_installed("edgeR")
  sim <- simulate_cells()
  said <- character(0)
  res <- withCallingHandlers(
    exact_test_pseudobulk(Matrix::Matrix(sim$x, sparse = TRUE), sim$sample,
                          sim$cluster, sim$condition, min_cells = 5),
    message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_match(said[1], paste0("1 of 19 pseudobulk samples have fewer than ",
                               "5 cells.*d2 in B \\(3\\)"))
  expect_match(said[2], "^cluster B: TMM normalisation")
  expect_match(said[3], "^cluster T: TMM normalisation")
  expect_match(said[4], "1 cluster\\(s\\) not tested.*mono \\(1 and 2 samples\\)")
  expect_s3_class(res, "pseudobulk_results")
  expect_identical(levels(res$cluster), c("B", "T"))
  bulk <- pseudobulk(sim$x, sim$sample, sim$cluster, sim$condition,
                     min_cells = 5)
  for (cl in c("B", "T")) {
    columns <- bulk$samples$cluster == cl
    alone <- suppressMessages(exact_test(
      bulk$counts[, columns], as.character(bulk$samples$condition[columns])))
    mine <- res[res$cluster == cl, ]
    expect_identical(mine$PValue, alone$PValue)
    expect_identical(mine$FDR, alone$FDR)
    expect_identical(mine$feature, rownames(alone))
  }
  # The global FDR is over the tests of both clusters, not within each.
  expect_equal(res$FDR_global, p.adjust(res$PValue, "BH"))
  tested <- !is.na(res$PValue)
  expect_gt(sum(tested), 100)
  expect_true(mean(res$FDR_global[tested] != res$FDR[tested]) > 0.5)
  expect_gt(sum(res$FDR_global < 0.05 & res$feature %in% paste0("gene", 1:20),
                na.rm = TRUE), 10)
  # The log scale: the same calls, FDRs as logs.
  log_res <- suppressMessages(exact_test_pseudobulk(
    sim$x, sim$sample, sim$cluster, sim$condition, min_cells = 5,
    log.p = TRUE))
  expect_equal(exp(log_res$FDR_global), res$FDR_global, tolerance = 1e-12)
  expect_identical(summary(log_res, fdr_type = "global"),
                   summary(res, fdr_type = "global"))
  counts <- summary(res)
  expect_identical(colnames(counts), c("B", "T"))
  expect_identical(sum(counts[, "B"]), sum(res$cluster == "B"))
  out <- capture.output(print(res))
  expect_match(out[1], "sick \\(B\\) vs healthy \\(A\\), 2 cluster")
  expect_true(any(grepl("Not tested \\(too few samples\\): mono", out)))
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  expect_invisible(plot(res, fdr_type = "global"))
  grDevices::dev.off()
  expect_gt(file.size(path), 1000)
})

test_that("a SingleCellExperiment names its labels in colData", {
  skip_if_not_installed("SingleCellExperiment")
  skip_if_not_installed("edgeR")
  sim <- simulate_cells()
  sce <- SingleCellExperiment::SingleCellExperiment(
    assays = list(counts = Matrix::Matrix(sim$x, sparse = TRUE)),
    colData = S4Vectors::DataFrame(donor = sim$sample, type = sim$cluster,
                                   status = sim$condition))
  from_sce <- suppressMessages(exact_test_pseudobulk(
    sce, sample = "donor", cluster = "type", condition = "status",
    min_cells = 5, dispersion = 0.1))
  from_matrix <- suppressMessages(exact_test_pseudobulk(
    sim$x, sim$sample, sim$cluster, sim$condition, min_cells = 5,
    dispersion = 0.1))
  expect_identical(from_sce, from_matrix)
  expect_error(exact_test_pseudobulk(sce, "donor", "kind", "status"),
               "`cluster` must name a column of colData\\(x\\) \\(donor, ")
  expect_error(pseudobulk(sce, "donor", "type", assay = "logcounts"),
               "`assay` must name one of the assays of `x` \\(counts\\)")
  mixed <- sim$condition
  mixed[1] <- "sick"
  expect_error(exact_test_pseudobulk(sim$x, sim$sample, sim$cluster, mixed),
               "sample \"d1\" are in sick and healthy")
  negative <- Matrix::Matrix(sim$x, sparse = TRUE)
  negative[3, 10] <- -1
  expect_error(pseudobulk(negative, sim$sample, sim$cluster),
               "`x` must hold cell counts, whole numbers at or above 0 \\(or NA\\); it holds -1")
  expect_error(pseudobulk(sim$x, sim$sample[-1], sim$cluster),
               "`sample` must give one label per cell")
  expect_error(pseudobulk(sim$x, sim$sample, sim$cluster, min_cells = 0),
               "`min_cells` must be a single whole number from 1")
  expect_error(suppressMessages(exact_test_pseudobulk(
    sim$x, sim$sample, sim$cluster, sim$condition, min_cells = 100)),
               "no cluster has 2 or more samples with at least 100 cells")
})
