# The one-call route on a plain count table is the edgeR workflow: on 300
# genes of a real kidney-vs-liver experiment (inst/extdata/marioni_300.csv;
# inst/extdata/make_marioni_300.R says how it was made), its table must be
# the one exact_test() gives after filterByExpr, calcNormFactors and
# estimateDisp by hand.

marioni <- function() {
  file <- system.file("extdata", "marioni_300.csv", package = "Zarvo")
  m <- as.matrix(utils::read.csv(file, row.names = 1))
  list(counts = m, group = factor(sub("^R[0-9]L[0-9]", "", colnames(m))))
}

edger_workflow <- function(counts, group) {
  y <- edgeR::DGEList(counts, group = group)
  keep <- edgeR::filterByExpr(y)
  y <- y[keep, , keep.lib.sizes = FALSE]
  y <- edgeR::calcNormFactors(y)
  y <- suppressMessages(edgeR::estimateDisp(y))
  list(y = y, keep = keep)
}

test_that("one call on a count matrix is the edgeR workflow, exactly", {
  skip_if_not_installed("edgeR")
  d <- marioni()
  by_hand <- edger_workflow(d$counts, d$group)
  expected <- exact_test(by_hand$y)
  expect_message(res <- exact_test(d$counts, d$group),
                 paste0("exact_test: TMM normalisation by ",
                        "edgeR::calcNormFactors, 191 of 300 features kept by ",
                        "edgeR::filterByExpr, tagwise dispersions by ",
                        "edgeR::estimateDisp"))
  # Every row of the input, in its order; the filtered ones say so.
  expect_identical(rownames(res), rownames(d$counts))
  keep <- by_hand$keep
  expect_identical(as.character(res$status),
                   unname(ifelse(keep, "tested", "filtered by filterByExpr")))
  expect_identical(levels(res$status),
                   c("tested", "filtered by filterByExpr", "NA count"))
  expect_true(all(is.na(res$PValue[!keep]) & is.na(res$FDR[!keep])))
  for (column in c("logFC", "logCPM", "PValue", "logPValue", "FDR")) {
    expect_identical(res[keep, column], expected[[column]], label = column)
  }
  # BH over the tested features only.
  expect_identical(res$FDR[keep], p.adjust(res$PValue[keep], "BH"))
  expect_identical(summary(res)[c("Down", "NotSig", "Up"), 1],
                   summary(expected)[c("Down", "NotSig", "Up"), 1])
  # logCPM is aveLogCPM of the workflow's object.
  expect_equal(res$logCPM[keep], edgeR::aveLogCPM(by_hand$y),
               tolerance = 1e-10)
  # The filtered features keep their fold change and abundance.
  expect_false(anyNA(res$logFC) || anyNA(res$logCPM))
  # print says what was done.
  out <- capture.output(print(res, n = 1))
  expect_match(out[2], "^Steps: TMM normalisation .* 191 of 300 features kept")
  # A data.frame and a SummarizedExperiment take the same route.
  expect_identical(suppressMessages(exact_test(as.data.frame(d$counts),
                                               d$group)), res)
  skip_if_not_installed("SummarizedExperiment")
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(counts = d$counts),
    colData = data.frame(tissue = d$group, row.names = colnames(d$counts)))
  expect_identical(suppressMessages(exact_test(se, "tissue")), res)
})

test_that("each step can be turned off, and the rest stays the workflow's", {
  skip_if_not_installed("edgeR")
  d <- marioni()
  # No filter: TMM and dispersions over all features.
  y <- edgeR::calcNormFactors(edgeR::DGEList(d$counts, group = d$group))
  y <- suppressMessages(edgeR::estimateDisp(y))
  expect_message(all_rows <- exact_test(d$counts, d$group, filter = FALSE),
                 "exact_test: TMM normalisation by edgeR::calcNormFactors, tagwise")
  expect_identical(all_rows$PValue, exact_test(y)$PValue)
  expect_identical(as.character(all_rows$status), rep("tested", 300))
  # No normalisation: the kept features' column totals.
  y <- edgeR::DGEList(d$counts, group = d$group)
  keep <- edgeR::filterByExpr(y)
  y <- suppressMessages(edgeR::estimateDisp(y[keep, , keep.lib.sizes = FALSE]))
  expect_message(raw <- exact_test(d$counts, d$group, normalize = "none"),
                 "library sizes the column totals \\(no normalisation\\), 191 of 300")
  expect_identical(raw$PValue[keep], exact_test(y)$PValue)
  # Given size factors are used, in their ratios, in place of TMM.
  s <- colSums(d$counts) * c(1.2, 0.9, 1, 1.1, 0.8, 1, 1, 0.95, 1.05, 1)
  given <- suppressMessages(exact_test(d$counts, d$group, size_factors = s,
                                       dispersion = 0.05))
  expect_equal(given, suppressMessages(
    exact_test(d$counts, d$group, size_factors = s * 1e-200,
               dispersion = 0.05)), tolerance = 1e-12)
  expect_identical(attr(given, "test")$steps,
                   c("the given size factors",
                     "191 of 300 features kept by edgeR::filterByExpr"))
})

test_that("features with an NA count are set apart before the steps", {
  skip_if_not_installed("edgeR")
  d <- marioni()
  with_na <- d$counts
  with_na[c(2, 50), 3] <- NA
  res <- suppressMessages(exact_test(with_na, d$group))
  expect_identical(as.character(res$status[c(2, 50)]),
                   c("NA count", "NA count"))
  by_hand <- edger_workflow(d$counts[-c(2, 50), ], d$group)
  expect_identical(res$PValue[-c(2, 50)][by_hand$keep],
                   exact_test(by_hand$y)$PValue)
})

test_that("a table with no feature to test says how to test them all", {
  skip_if_not_installed("edgeR")
  sparse <- matrix(c(1, 0, 2, 0, 1, 0, 0, 3), 2,
                   dimnames = list(c("g1", "g2"), paste0("s", 1:4)))
  expect_error(exact_test(sparse, c("a", "a", "b", "b")),
               "no feature of the 2 passes edgeR::filterByExpr .* `filter = FALSE`")
  expect_error(suppressMessages(exact_test(sparse, c("a", "a", "b", "b"),
                                           filter = FALSE,
                                           normalize = "none")),
               "edgeR::estimateDisp could not estimate dispersions from 2 feature\\(s\\) .*; pass `dispersion`")
  expect_s3_class(suppressMessages(exact_test(sparse, c("a", "a", "b", "b"),
                                              filter = FALSE,
                                              normalize = "none",
                                              dispersion = 0.1)),
                  "exact_test_results")
})
