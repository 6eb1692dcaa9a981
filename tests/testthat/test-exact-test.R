# exact_test(): what each container hands to nbinom_exact_test_counts(), the
# choice of the two groups, size factors and dispersions, and the input rules
# of the front end.

counts <- matrix(c(12, 30, 0, 7, 150, 3,
                   15, 41, 0, 2, 170, 5,
                   20, 12, 0, 6, 420, 0,
                   25, 19, 0, 9, 390, 1,
                   22, 15, 0, 4, 455, 2),
                 nrow = 6,
                 dimnames = list(paste0("g", 1:6), paste0("s", 1:5)))
group <- c("ctrl", "ctrl", "trt", "trt", "trt")
dispersion <- c(0.1, 0.05, 0.2, 0.3, 0.02, 0.4)

test_that("a count matrix is split by group and tested with its library sizes", {
  res <- exact_test(counts, group, dispersion = dispersion)
  lib <- colSums(counts)
  expected <- nbinom_exact_test_counts(counts[, 1:2], counts[, 3:5],
                                       dispersion, lib[1:2], lib[3:5])
  expect_s3_class(res, c("exact_test_results", "data.frame"))
  expect_identical(names(res), c("logFC", "logCPM", "PValue", "FDR",
                                 "count_A", "count_B"))
  expect_identical(rownames(res), rownames(counts))
  expect_equal(res$PValue, unname(expected), tolerance = 1e-14)
  expect_equal(res$count_A, unname(rowSums(counts[, 1:2])))
  expect_equal(res$count_B, unname(rowSums(counts[, 3:5])))
  expect_identical(attr(res, "comparison"), c(A = "ctrl", B = "trt"))
  # A data.frame of numeric columns is the same table.
  expect_equal(exact_test(as.data.frame(counts), group,
                          dispersion = dispersion), res)
})

test_that("`pair` picks the groups and their order, as edgeR's pair does", {
  three <- c("ctrl", "ctrl", "trt", "trt", "mock")
  by_name <- exact_test(counts, three, pair = c("trt", "ctrl"),
                        dispersion = 0.1)
  by_position <- exact_test(counts, factor(three, c("ctrl", "trt", "mock")),
                            pair = 2:1, dispersion = 0.1)
  expect_equal(by_position, by_name)
  expect_identical(attr(by_name, "comparison"), c(A = "trt", B = "ctrl"))
  expect_equal(by_name$count_A, unname(rowSums(counts[, 3:4])))
  expect_equal(by_name$count_B, unname(rowSums(counts[, 1:2])))
  # Only the pair's columns are tested.
  lib <- colSums(counts)
  expect_equal(by_name$PValue,
               unname(nbinom_exact_test_counts(counts[, 3:4], counts[, 1:2],
                                               0.1, lib[3:4], lib[1:2])),
               tolerance = 1e-14)
  # Swapping the groups flips the fold change, not the test.
  forward <- exact_test(counts, three, pair = c("ctrl", "trt"),
                        dispersion = 0.1)
  expect_equal(forward$logFC, -by_name$logFC, tolerance = 1e-14)
  expect_equal(forward$PValue, by_name$PValue, tolerance = 1e-10)
  # Unused factor levels are not groups.
  expect_equal(exact_test(counts, factor(group, c("ctrl", "x", "trt")),
                          dispersion = 0.1),
               exact_test(counts, group, dispersion = 0.1))
})

test_that("the groups and the pair are checked", {
  cases <- list(
    list(group = group[-1], pair = NULL,
         error = "`group` must give one group per column .* 5 columns, 4"),
    list(group = NULL, pair = NULL, error = "`group` must give one group"),
    list(group = c("a", "b", NA, "a", "b"), pair = NULL,
         error = "`group` must not be NA \\(column 3"),
    list(group = as.list(group), pair = NULL,
         error = "`group` must be a factor or a vector"),
    list(group = rep("a", 5), pair = NULL,
         error = "`group` has 1 levels \\(a\\); choose .* `pair`"),
    list(group = c("a", "b", "c", "a", "b"), pair = NULL,
         error = "`group` has 3 levels \\(a, b, c\\); choose the two"),
    list(group = group, pair = "ctrl", error = "`pair` must be two levels"),
    list(group = group, pair = c("ctrl", NA), error = "`pair` must be two"),
    list(group = group, pair = c("ctrl", "xx"),
         error = "`pair` names 'xx', not a level of `group` \\(ctrl, trt\\)"),
    list(group = group, pair = c("trt", "trt"),
         error = "`pair` must name two different levels"),
    list(group = group, pair = c(1, 3),
         error = "`pair` positions must be whole numbers from 1 to 2"),
    list(group = group, pair = c(1, 1.5), error = "`pair` positions"),
    list(group = group, pair = list(1, 2), error = "`pair` must be two")
  )
  for (case in cases) {
    expect_error(exact_test(counts, case$group, pair = case$pair,
                            dispersion = 0.1),
                 case$error)
  }
  expect_error(exact_test(counts, dispersion = 0.1), "`group` is missing")
})

test_that("counts must be numeric; the count rules are the engine's", {
  text <- counts
  storage.mode(text) <- "character"
  expect_error(exact_test(text, group, dispersion = 0.1),
               "`x` must hold numeric counts, not character")
  frame <- data.frame(id = rownames(counts), counts)
  expect_error(exact_test(frame, group, dispersion = 0.1),
               "column 1 \\(\"id\"\\) is character .* row names")
  expect_error(exact_test(1:5, group, dispersion = 0.1),
               "`x` must be a count matrix or data.frame .* not integer")
  expect_error(exact_test(counts, group, dispersion = 0.1, prior.count = 2),
               "unknown argument\\(s\\) in `...`: prior.count")
  bad <- counts
  bad[2, 4] <- 2.5
  expect_error(exact_test(bad, group, dispersion = 0.1),
               "must hold finite, non-negative whole numbers")
})

test_that("NA counts give NA p-values and leave the other features alone", {
  with_na <- counts
  with_na[2, 3] <- NA
  res <- exact_test(with_na, group, dispersion = dispersion,
                    size_factors = colSums(counts))
  full <- exact_test(counts, group, dispersion = dispersion)
  expect_true(is.na(res["g2", "PValue"]))
  expect_true(is.na(res["g2", "FDR"]))
  expect_equal(res$PValue[-2], full$PValue[-2], tolerance = 1e-14)
  # The default library sizes leave the missing count out of the total.
  expect_silent(exact_test(with_na, group, dispersion = dispersion))
})

test_that("size factors: library sizes by default, any common scale alike", {
  res <- exact_test(counts, group, dispersion = dispersion)
  s <- c(0.8, 1.1, 0.9, 1.3, 1)
  scaled <- exact_test(counts, group, dispersion = dispersion,
                       size_factors = s)
  for (scale in c(1e-3, 7, 1e6)) {
    other <- exact_test(counts, group, dispersion = dispersion,
                        size_factors = s * scale)
    expect_equal(other$PValue, scaled$PValue, tolerance = 1e-12)
    expect_equal(other, scaled, tolerance = 1e-12)
  }
  expect_equal(exact_test(counts, group, dispersion = dispersion,
                          size_factors = colSums(counts)), res)
  expect_error(exact_test(counts, group, dispersion = 0.1,
                          size_factors = c(1, 1)),
               "`size_factors` must be a numeric vector with one value per column of the counts \\(5\\)")
  expect_error(exact_test(counts, group, dispersion = 0.1,
                          size_factors = c(1, 1, 0, 1, 1)),
               "`size_factors` must be positive and finite; column 3 has 0")
  empty <- counts
  empty[, 4] <- 0
  expect_error(exact_test(empty, group, dispersion = 0.1),
               "column 4 of `x` has no counts, so its library size is 0")
})

test_that("method, eps, log.p, mid.p and BPPARAM reach the engine", {
  lib <- colSums(counts)
  direct <- function(...) {
    unname(nbinom_exact_test_counts(counts[, 1:2], counts[, 3:5], dispersion,
                                    lib[1:2], lib[3:5], ...))
  }
  plain <- exact_test(counts, group, dispersion = dispersion)
  logged <- exact_test(counts, group, dispersion = dispersion, log.p = TRUE)
  expect_equal(logged$PValue, direct(log.p = TRUE), tolerance = 1e-14)
  expect_equal(exp(logged$PValue), plain$PValue, tolerance = 1e-12)
  mid <- exact_test(counts, group, dispersion = dispersion, mid.p = TRUE)
  expect_equal(mid$PValue, direct(mid.p = TRUE), tolerance = 1e-14)
  expect_true(all(mid$PValue <= plain$PValue))
  walk <- exact_test(counts, group, dispersion = dispersion,
                     method = "walk", eps = 1e-4)
  expect_equal(walk$PValue, direct(method = "walk", eps = 1e-4),
               tolerance = 1e-14)
  expect_identical(attr(walk, "test")$method, "walk")
  skip_if_not_installed("BiocParallel")
  expect_identical(exact_test(counts, group, dispersion = dispersion,
                              BPPARAM = BiocParallel::SerialParam()),
                   plain)
})

test_that("without a dispersion, edgeR estimates tagwise ones and says so", {
  skip_if_not_installed("edgeR")
  expect_message(
    res <- exact_test(counts, group),
    "Estimated tagwise dispersions with edgeR::estimateDisp\\(\\) from all 5")
  y <- edgeR::DGEList(counts, group = group, lib.size = colSums(counts))
  tagwise <- suppressMessages(edgeR::estimateDisp(y))$tagwise.dispersion
  expect_equal(res, suppressMessages(
    exact_test(counts, group, dispersion = tagwise)),
    ignore_attr = TRUE)
  expect_equal(attr(res, "test")$dispersion, tagwise, ignore_attr = TRUE)
  # A feature with an NA count is left out of the fit, and stays NA.
  with_na <- counts
  with_na[1, 1] <- NA
  res_na <- suppressMessages(exact_test(with_na, group))
  expect_true(is.na(res_na$PValue[1]))
  expect_false(anyNA(res_na$PValue[-1]))
})

test_that("without a dispersion or edgeR, the error says what to pass", {
  # A fresh R that sees only base R's library and this package's.
  rscript <- file.path(R.home("bin"), "Rscript")
  lib <- dirname(find.package("Zarvo"))
  code <- paste0(
    "if (requireNamespace('edgeR', quietly = TRUE)) cat('edgeR found');",
    "m <- matrix(1:8, 2); r <- tryCatch(Zarvo::exact_test(m, c(1, 1, 2, 2)),",
    " error = conditionMessage); cat(r)")
  out <- system2(rscript, c("--vanilla", "-e", shQuote(code)),
                 env = c(paste0("R_LIBS=", shQuote(lib)), "R_LIBS_USER=NULL",
                         "R_LIBS_SITE=NULL"),
                 stdout = TRUE, stderr = TRUE)
  if (any(grepl("edgeR found", out))) skip("edgeR is in this package's library")
  expect_match(paste(out, collapse = "\n"),
               "`dispersion` is needed: give one number or one per feature")
})

test_that("a DGEList brings its groups, effective library sizes and dispersions", {
  skip_if_not_installed("edgeR")
  y <- edgeR::DGEList(counts, group = group,
                      norm.factors = c(1.1, 0.9, 1, 1.05, 1 / (1.1 * 0.9 * 1.05)))
  eff <- y$samples$lib.size * y$samples$norm.factors
  y$common.dispersion <- 0.15
  expect_equal(exact_test(y), exact_test(counts, group, dispersion = 0.15,
                                         size_factors = eff),
               ignore_attr = TRUE)
  expect_identical(attr(exact_test(y), "test")$dispersion_source, "common")
  # tagwise, else trended, else common, as edgeR's exactTest chooses
  y$trended.dispersion <- rep(0.25, 6)
  expect_equal(exact_test(y)$PValue,
               exact_test(counts, group, dispersion = 0.25,
                          size_factors = eff)$PValue)
  y$tagwise.dispersion <- dispersion
  expect_equal(exact_test(y)$PValue,
               exact_test(counts, group, dispersion = dispersion,
                          size_factors = eff)$PValue)
  expect_equal(exact_test(y, dispersion = "common")$PValue,
               exact_test(counts, group, dispersion = 0.15,
                          size_factors = eff)$PValue)
  expect_equal(exact_test(y, dispersion = 0.05)$PValue,
               exact_test(counts, group, dispersion = 0.05,
                          size_factors = eff)$PValue)
  expect_error(exact_test(y, dispersion = "pooled"),
               "`dispersion` must be numeric or one of \"auto\"")
  y$common.dispersion <- NULL
  expect_error(exact_test(y, dispersion = "common"),
               "`dispersion` is \"common\", but `x` holds no common")
  # None stored: estimated in the same call.
  bare <- edgeR::DGEList(counts, group = group)
  expect_message(res <- exact_test(bare), "Estimated tagwise dispersions")
  expect_equal(attr(res, "test")$dispersion,
               suppressMessages(edgeR::estimateDisp(bare))$tagwise.dispersion,
               ignore_attr = TRUE)
  three <- edgeR::DGEList(counts, group = c("a", "a", "b", "b", "c"))
  expect_error(exact_test(three, dispersion = 0.1), "`group` has 3 levels")
})

test_that("logFC and logCPM match edgeR's where their definitions agree", {
  skip_if_not_installed("edgeR")
  # With equal library sizes edgeR's group means are the plain means, so its
  # prior-count fold change and average log CPM are the closed forms here
  # (the latter when the library size is the mean column total).
  y <- edgeR::DGEList(counts, group = group,
                      lib.size = rep(mean(colSums(counts)), 5))
  y$common.dispersion <- 0.1
  res <- exact_test(y)
  et <- edgeR::exactTest(y)
  expect_equal(res$logFC, et$table$logFC, tolerance = 1e-6)
  expect_equal(res$logCPM, et$table$logCPM, tolerance = 1e-6)
})

test_that("a SummarizedExperiment's counts assay and colData group are used", {
  skip_if_not_installed("SummarizedExperiment")
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(counts = counts, other = counts * 2),
    colData = data.frame(condition = group, row.names = colnames(counts)))
  expected <- exact_test(counts, group, dispersion = dispersion)
  expect_equal(exact_test(se, group = "condition", dispersion = dispersion),
               expected)
  expect_equal(exact_test(se, group = group, dispersion = dispersion),
               expected)
  expect_error(exact_test(se, dispersion = dispersion),
               "`group` must name a column of colData\\(x\\) \\(condition\\)")
  expect_error(exact_test(se, "condition", assay = "cpm", dispersion = 0.1),
               "`assay` must name one of the assays of `x` \\(counts, other\\)")
})
