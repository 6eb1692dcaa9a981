# exact_test(): what each container hands to the test, the choice of the
# two groups, size factors and dispersions, and the input rules of the front
# end. The edgeR workflow's steps (filtering, TMM) are in test-workflow.R;
# here they are turned off where a test is about the rest.

counts <- matrix(c(12, 30, 0, 7, 150, 3,
                   15, 41, 0, 2, 170, 5,
                   20, 12, 0, 6, 420, 0,
                   25, 19, 0, 9, 390, 1,
                   22, 15, 0, 4, 455, 2),
                 nrow = 6,
                 dimnames = list(paste0("g", 1:6), paste0("s", 1:5)))
group <- c("ctrl", "ctrl", "trt", "trt", "trt")
dispersion <- c(0.1, 0.05, 0.2, 0.3, 0.02, 0.4)

# The test alone: library sizes the column totals, every feature tested.
plain_test <- function(x, ...) {
  exact_test(x, ..., normalize = "none", filter = FALSE)
}

test_that("a count matrix is split by group and tested with its library sizes", {
  res <- plain_test(counts, group, dispersion = dispersion)
  lib <- colSums(counts)
  expected <- nbinom_exact_test_counts(counts[, 1:2], counts[, 3:5],
                                       dispersion, lib[1:2], lib[3:5])
  expect_s3_class(res, c("exact_test_results", "data.frame"))
  expect_identical(names(res), c("logFC", "logCPM", "PValue", "logPValue",
                                 "FDR", "count_A_ctrl", "count_B_trt",
                                 "status"))
  expect_identical(rownames(res), rownames(counts))
  expect_equal(res$PValue, unname(expected), tolerance = 1e-14)
  expect_equal(res$logPValue, log(res$PValue), tolerance = 1e-14)
  expect_identical(res$count_A_ctrl, as.integer(rowSums(counts[, 1:2])))
  expect_identical(res$count_B_trt, as.integer(rowSums(counts[, 3:5])))
  expect_identical(res$status, factor(rep("tested", 6), levels = c(
    "tested", "filtered by filterByExpr", "NA count")))
  expect_identical(attr(res, "comparison"), c(A = "ctrl", B = "trt"))
  # A data.frame of numeric columns is the same table.
  expect_equal(plain_test(as.data.frame(counts), group,
                          dispersion = dispersion), res)
  # Everything given, nothing chosen for the user: no message.
  expect_silent(plain_test(counts, group, dispersion = dispersion))
})

test_that("`pair` picks the groups and their order, as edgeR's pair does", {
  three <- c("ctrl", "ctrl", "trt", "trt", "mock")
  by_name <- plain_test(counts, three, pair = c("trt", "ctrl"),
                        dispersion = 0.1)
  by_position <- plain_test(counts, factor(three, c("ctrl", "trt", "mock")),
                            pair = 2:1, dispersion = 0.1)
  expect_equal(by_position, by_name)
  expect_identical(attr(by_name, "comparison"), c(A = "trt", B = "ctrl"))
  expect_equal(by_name$count_A_trt, unname(rowSums(counts[, 3:4])))
  expect_equal(by_name$count_B_ctrl, unname(rowSums(counts[, 1:2])))
  # Only the pair's columns are tested.
  lib <- colSums(counts)
  expect_equal(by_name$PValue,
               unname(nbinom_exact_test_counts(counts[, 3:4], counts[, 1:2],
                                               0.1, lib[3:4], lib[1:2])),
               tolerance = 1e-14)
  # Swapping the groups flips the fold change, not the test.
  forward <- plain_test(counts, three, pair = c("ctrl", "trt"),
                        dispersion = 0.1)
  expect_equal(forward$logFC, -by_name$logFC, tolerance = 1e-14)
  expect_equal(forward$PValue, by_name$PValue, tolerance = 1e-10)
  # Unused factor levels are not groups.
  expect_equal(plain_test(counts, factor(group, c("ctrl", "x", "trt")),
                          dispersion = 0.1),
               plain_test(counts, group, dispersion = 0.1))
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
  expect_error(exact_test(counts, group, dispersion = 0.1, normalize = "RLE"),
               "`normalize` must be one of \"TMM\", \"none\"")
  expect_error(exact_test(counts, group, dispersion = 0.1, filter = NA),
               "`filter` must be TRUE or FALSE")
})

test_that("counts must be numeric tables", {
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
  # A design matrix is pointed to the argument that takes a paired design.
  expect_error(exact_test(counts, group, dispersion = 0.1,
                          design = model.matrix(~ factor(group))),
               "`design` is not an argument.*`block =`")
})

test_that("a bad count is named by the user's row and column, before any fit", {
  # Column 4 of the user's matrix is column 2 of group trt: the message must
  # speak of the user's table, not of the groups' tables.
  cases <- list(
    list(value = -1, error = "row 2 \\(\"g2\"\\), column 4 \\(\"s4\"\\) is -1"),
    list(value = NaN, error = "row 2 \\(\"g2\"\\), column 4 \\(\"s4\"\\) is NaN"),
    list(value = Inf, error = "row 2 \\(\"g2\"\\), column 4 \\(\"s4\"\\) is Inf"))
  # Were the workflow reached, this error would come first.
  suppressMessages(trace("run_workflow", quote(stop("the workflow ran")),
                         print = FALSE, where = asNamespace("Zarvo")))
  on.exit(suppressMessages(untrace("run_workflow",
                                   where = asNamespace("Zarvo"))))
  expect_error(exact_test(counts, group), "the workflow ran")
  for (case in cases) {
    bad <- counts
    bad[2, 4] <- case$value
    expect_error(exact_test(bad, group),
                 paste0("`x` must hold counts, finite numbers at or above 0, ",
                        "or NA; ", case$error))
    expect_error(exact_test(as.data.frame(bad), group), case$error)
  }
  # Without names, positions alone.
  bad <- unname(counts)
  bad[5, 3] <- -2
  expect_error(exact_test(bad, group), "; row 5, column 3 is -2")
  # A feature whose total over the two groups overflows an R integer.
  huge <- counts
  huge[3, ] <- 1e9
  expect_error(exact_test(huge, group),
               "must sum to at most 2147483647 .* row 3 \\(\"g3\"\\) sums to 5000000000")
})

test_that("estimated counts are rounded, with one warning that says how much", {
  set.seed(4)
  estimated <- counts + matrix(runif(length(counts), 0, 0.4), nrow(counts))
  estimated[4, 5] <- 4.45  # 4 -> 4.45: the largest change
  expect_warning(
    res <- plain_test(estimated, group, dispersion = dispersion),
    paste0("`x` holds 30 count\\(s\\) that are not whole numbers ",
           "\\(estimated counts\\?\\); they were rounded .* largest change ",
           "being 0.45 at row 4 \\(\"g4\"\\), column 5 \\(\"s5\"\\)"))
  expect_identical(res, plain_test(round(estimated), group,
                                   dispersion = dispersion))
  expect_equal(res, plain_test(counts, group, dispersion = dispersion))
  # Whole counts stored as doubles raise nothing.
  expect_silent(plain_test(counts + 0, group, dispersion = dispersion))
})

test_that("NA counts give NA p-values and leave the other features alone", {
  with_na <- counts
  with_na[2, 3] <- NA
  res <- plain_test(with_na, group, dispersion = dispersion,
                    size_factors = colSums(counts))
  full <- plain_test(counts, group, dispersion = dispersion)
  expect_true(is.na(res["g2", "PValue"]))
  expect_true(is.na(res["g2", "FDR"]))
  expect_identical(as.character(res["g2", "status"]), "NA count")
  # The NA is in group B's columns: only B's sum is NA.
  expect_identical(c(res$count_A_ctrl[2], res$count_B_trt[2]), c(71L, NA))
  expect_equal(res$PValue[-2], full$PValue[-2], tolerance = 1e-14)
  expect_silent(plain_test(with_na, group, dispersion = dispersion))
})

test_that("only the ratios of the size factors matter, at any scale", {
  s <- c(0.8, 1.1, 0.9, 1.3, 1)
  scaled <- plain_test(counts, group, dispersion = dispersion,
                       size_factors = s)
  for (scale in c(1e-300, 1e-3, 7, 1e6, 1e300)) {
    other <- plain_test(counts, group, dispersion = dispersion,
                        size_factors = s * scale)
    expect_equal(other, scaled, tolerance = 1e-12)
  }
  # All equal and huge: the same as all equal to 1.
  expect_equal(plain_test(counts, group, dispersion = dispersion,
                          size_factors = rep(1e300, 5)),
               plain_test(counts, group, dispersion = dispersion,
                          size_factors = rep(1, 5)), tolerance = 1e-12)
  expect_equal(plain_test(counts, group, dispersion = dispersion,
                          size_factors = colSums(counts)),
               plain_test(counts, group, dispersion = dispersion),
               tolerance = 1e-12, ignore_attr = TRUE)
  expect_error(exact_test(counts, group, dispersion = 0.1,
                          size_factors = c(1, 1)),
               "`size_factors` must be a numeric vector of length 5 \\(one per column of the counts\\)")
  expect_error(exact_test(counts, group, dispersion = 0.1,
                          size_factors = c(1, 1, 0, 1, 1)),
               "`size_factors` must be positive and finite; element 3 is 0")
  empty <- counts
  empty[, 4] <- 0
  expect_error(plain_test(empty, group, dispersion = 0.1),
               "column 4 of `x` has no counts in the 6 feature\\(s\\) tested")
})

test_that("named size factors and dispersions are matched by name", {
  s <- c(s1 = 0.8, s2 = 1.1, s3 = 0.9, s4 = 1.3, s5 = 1)
  d <- setNames(dispersion, rownames(counts))
  in_order <- plain_test(counts, group, dispersion = d, size_factors = s)
  reversed <- plain_test(counts, group, dispersion = rev(d),
                         size_factors = rev(s))
  expect_identical(reversed, in_order)
  expect_equal(in_order, plain_test(counts, group, dispersion = dispersion,
                                    size_factors = unname(s)))
  wrong_s <- s
  names(wrong_s)[2] <- "S2"
  expect_error(plain_test(counts, group, dispersion = d,
                          size_factors = wrong_s),
               "`size_factors` is named, but element 2, \"S2\", is not one of the samples")
  wrong_d <- d
  names(wrong_d)[5] <- "g55"
  expect_error(plain_test(counts, group, dispersion = wrong_d),
               "`dispersion` is named, but element 5, \"g55\", is not one of the features")
  twice <- d
  names(twice)[6] <- "g1"
  expect_error(plain_test(counts, group, dispersion = twice),
               "element 6, \"g1\", is a repeated name")
  # One value is for every feature, whatever its name.
  expect_equal(plain_test(counts, group, dispersion = c(common = 0.1)),
               plain_test(counts, group, dispersion = 0.1))
  expect_error(plain_test(counts, group, dispersion = -0.1),
               "`dispersion` must hold finite numbers at or above 0")
})

test_that("an annotation of the features goes in front of the statistics", {
  genes <- data.frame(symbol = paste0("S", 1:6), logFC = 1:6)
  res <- plain_test(counts, group, dispersion = 0.1, annotation = genes)
  expect_identical(names(res)[1:3], c("symbol", "genes.logFC", "logFC"))
  expect_identical(rownames(res), rownames(counts))
  expect_equal(res[, -(1:2)], plain_test(counts, group, dispersion = 0.1),
               ignore_attr = TRUE)
  expect_error(plain_test(counts, group, dispersion = 0.1,
                          annotation = genes[1:5, ]),
               "`annotation` must have one row per feature \\(6\\), not 5")
})

test_that("repeated feature names are made unique, with a warning", {
  twice <- counts
  rownames(twice)[4] <- "g2"
  expect_warning(res <- plain_test(twice, group, dispersion = 0.1),
                 "1 feature name\\(s\\) are repeated \\(the first is \"g2\"\\)")
  expect_identical(rownames(res), c("g1", "g2", "g3", "g2.1", "g5", "g6"))
  # The same names whichever route the test takes: checked beside the
  # engine's threads (above, and on two threads), before a named dispersion
  # is matched to them, and before the rows a filter keeps are cut out.
  made_unique <- c("g1", "g2", "g3", "g2.1", "g5", "g6")
  named <- setNames(seq(0.05, 0.3, by = 0.05), made_unique)
  with_na <- twice
  with_na[1, 1] <- NA
  routes <- list(
    list(x = twice, threads = 2L, dispersion = 0.1),
    list(x = twice, threads = 1L, dispersion = rev(named)),
    list(x = with_na, threads = 1L, dispersion = 0.1))
  for (route in routes) {
    expect_warning(res <- exact_test(route$x, group, normalize = "none",
                                     filter = FALSE, threads = route$threads,
                                     dispersion = route$dispersion),
                   "1 feature name\\(s\\) are repeated")
    expect_identical(rownames(res), made_unique)
  }
  expect_identical(as.character(res$status[1]), "NA count")
  expect_equal(
    suppressWarnings(exact_test(twice, group, normalize = "none",
                                filter = FALSE, dispersion = rev(named)))$PValue,
    plain_test(counts, group, dispersion = unname(named))$PValue)
  # The engine tells names apart by R's one copy of each string; a name
  # spelled in two encodings is two objects but one string, which only R's
  # comparison finds, and NA names repeat as anyDuplicated() counts them.
  distinct <- function(x) .Call(Zarvo:::C_nbinom_distinct_strings, x)
  latin1 <- iconv("g\u00e9ne", "UTF-8", "latin1")
  expect_identical(Encoding(latin1), "latin1")
  cases <- list(list(paste0("g", 1:5), TRUE), list(c("a", "b", "a"), FALSE),
                list(c("a", NA, "b", NA), FALSE), list(c(NA, "a"), TRUE),
                list(c(latin1, "g\u00e9ne"), NA), list("a", TRUE),
                list(character(0), TRUE),
                # Many names made one after another lie close in memory,
                # where the engine keeps a bitmap of their addresses: a
                # repeat far down is found, and none is found where none is.
                list(c(sprintf("n%05d", 1:20000), "n00777"), FALSE),
                list(sprintf("m%05d", 1:20000), TRUE))
  for (case in cases) {
    expect_identical(distinct(case[[1]]), case[[2]],
                     label = paste(utils::head(case[[1]]), collapse = " "))
  }
  twice <- counts
  rownames(twice)[c(2, 4)] <- c("g\u00e9ne", latin1)
  expect_warning(res <- plain_test(twice, group, dispersion = 0.1),
                 "1 feature name\\(s\\) are repeated")
})

test_that("the engine's order of p-values is order()'s, ties and all", {
  set.seed(11)
  rounded <- round(runif(2000), 2)
  rounded[sample(2000, 50)] <- NA
  cases <- list(rounded, c(0, -0, 0, -0, 1, NaN, -Inf, Inf, NA, -1e-320),
                -rexp(3000, 1e-3), numeric(0), c(NA_real_, NaN))
  for (x in cases) {
    expect_identical(.Call(Zarvo:::C_nbinom_decreasing_order, x),
                     order(x, decreasing = TRUE, na.last = NA))
  }
})

test_that("method, eps, log.p, mid.p, rejection.region, threads and BPPARAM reach the test", {
  lib <- colSums(counts)
  direct <- function(...) {
    unname(nbinom_exact_test_counts(counts[, 1:2], counts[, 3:5], dispersion,
                                    lib[1:2], lib[3:5], ...))
  }
  plain <- plain_test(counts, group, dispersion = dispersion)
  logged <- plain_test(counts, group, dispersion = dispersion, log.p = TRUE)
  expect_equal(logged$PValue, direct(log.p = TRUE), tolerance = 1e-14)
  expect_identical(logged$logPValue, logged$PValue)
  expect_equal(exp(logged$PValue), plain$PValue, tolerance = 1e-12)
  mid <- plain_test(counts, group, dispersion = dispersion, mid.p = TRUE)
  expect_equal(mid$PValue, direct(mid.p = TRUE), tolerance = 1e-14)
  expect_true(all(mid$PValue <= plain$PValue))
  walk <- plain_test(counts, group, dispersion = dispersion,
                     method = "walk", eps = 1e-4)
  expect_equal(walk$PValue, direct(method = "walk", eps = 1e-4),
               tolerance = 1e-14)
  expect_identical(attr(walk, "test")$method, "walk")
  threaded <- plain_test(counts, group, dispersion = dispersion, threads = 2)
  expect_identical(threaded, plain)
  expect_error(plain_test(counts, group, dispersion = 0.1, threads = 0),
               "`threads` must be a single whole number from 1")
  expect_error(plain_test(counts, group, dispersion = 0.1,
                          rejection.region = "both"),
               "`rejection.region` must be one of")
  for (region in c("doubletail", "deviance")) {
    other <- plain_test(counts, group, dispersion = dispersion,
                        rejection.region = region)
    # The front end rescales the size factors; the regions' sums are
    # exact to 1e-10, not invariant to the last bits under that scaling.
    expect_equal(other$PValue, direct(rejection.region = region),
                 tolerance = 1e-12)
    expect_identical(attr(other, "test")$rejection.region, region)
  }
  skip_if_not_installed("BiocParallel")
  expect_identical(plain_test(counts, group, dispersion = dispersion,
                              BPPARAM = BiocParallel::SerialParam()),
                   plain)
})

test_that("without a dispersion, edgeR estimates tagwise ones and says so", {
  skip_if_not_installed("edgeR")
  expect_message(
    res <- plain_test(counts, group),
    "exact_test: library sizes the column totals .*, tagwise dispersions by edgeR::estimateDisp")
  y <- edgeR::DGEList(counts, group = group, lib.size = colSums(counts))
  tagwise <- suppressMessages(edgeR::estimateDisp(y))$tagwise.dispersion
  # logCPM aside, whose fit takes the common dispersion estimated beside.
  expect_equal(res[, -2], plain_test(counts, group, dispersion = tagwise)[, -2],
               ignore_attr = TRUE)
  expect_equal(attr(res, "test")$dispersion, tagwise, ignore_attr = TRUE)
  # A feature with an NA count is left out of the fit, and stays NA.
  with_na <- counts
  with_na[1, 1] <- NA
  res_na <- suppressMessages(plain_test(with_na, group))
  expect_true(is.na(res_na$PValue[1]))
  expect_false(anyNA(res_na$PValue[-1]))
})

test_that("without edgeR, the error says what to pass", {
  # A fresh R that sees only base R's library and this package's.
  rscript <- file.path(R.home("bin"), "Rscript")
  lib <- dirname(find.package("Zarvo"))
  code <- paste0(
    "if (requireNamespace('edgeR', quietly = TRUE)) cat('edgeR found');",
    "m <- matrix(1:8, 2); r <- tryCatch(Zarvo::exact_test(m, c(1, 1, 2, 2)),",
    " error = conditionMessage); cat(r, '\\n');",
    "r <- Zarvo::exact_test(m, c(1, 1, 2, 2), dispersion = 0.1, ",
    "normalize = 'none', filter = FALSE); cat('logCPM', r$logCPM)")
  out <- system2(rscript, c("--vanilla", "-e", shQuote(code)),
                 env = c(paste0("R_LIBS=", shQuote(lib)), "R_LIBS_USER=NULL",
                         "R_LIBS_SITE=NULL"),
                 stdout = TRUE, stderr = TRUE)
  if (any(grepl("edgeR found", out))) skip("edgeR is in this package's library")
  out <- paste(out, collapse = "\n")
  expect_match(out, paste0("edgeR is not installed, so `dispersion` is needed ",
                           ".* pass `dispersion` .*, `size_factors` or ",
                           "`normalize = \"none\"` .*, `filter = FALSE`"))
  expect_match(out, "logCPM [0-9.]+ [0-9.]+")
})

test_that("a DGEList brings its groups, effective library sizes and dispersions", {
  skip_if_not_installed("edgeR")
  y <- edgeR::DGEList(counts, group = group,
                      norm.factors = c(1.1, 0.9, 1, 1.05, 1 / (1.1 * 0.9 * 1.05)))
  eff <- y$samples$lib.size * y$samples$norm.factors
  y$common.dispersion <- 0.15
  # logCPM aside: given size factors are put on the scale of the column
  # totals, the DGEList's are its own.
  expect_equal(exact_test(y)[, -2],
               plain_test(counts, group, dispersion = 0.15,
                          size_factors = eff)[, -2],
               ignore_attr = TRUE, tolerance = 1e-12)
  expect_identical(attr(exact_test(y), "test")$dispersion_source, "common")
  # tagwise, else trended, else common, as edgeR's exactTest chooses
  y$trended.dispersion <- rep(0.25, 6)
  expect_equal(exact_test(y)$PValue,
               plain_test(counts, group, dispersion = 0.25,
                          size_factors = eff)$PValue)
  y$tagwise.dispersion <- dispersion
  expect_equal(exact_test(y)$PValue,
               plain_test(counts, group, dispersion = dispersion,
                          size_factors = eff)$PValue)
  expect_equal(exact_test(y, dispersion = "common")$PValue,
               plain_test(counts, group, dispersion = 0.15,
                          size_factors = eff)$PValue)
  expect_equal(exact_test(y, dispersion = 0.05)$PValue,
               plain_test(counts, group, dispersion = 0.05,
                          size_factors = eff)$PValue)
  expect_error(exact_test(y, dispersion = "pooled"),
               "`dispersion` must be numeric or one of \"auto\"")
  y$common.dispersion <- NULL
  expect_error(exact_test(y, dispersion = "common"),
               "`dispersion` is \"common\", but `x` holds no common")
  # None stored: estimated in the same call.
  bare <- edgeR::DGEList(counts, group = group)
  expect_message(res <- exact_test(bare),
                 "tagwise dispersions by edgeR::estimateDisp from all 5")
  expect_equal(attr(res, "test")$dispersion,
               suppressMessages(edgeR::estimateDisp(bare))$tagwise.dispersion,
               ignore_attr = TRUE)
  three <- edgeR::DGEList(counts, group = c("a", "a", "b", "b", "c"))
  expect_error(exact_test(three, dispersion = 0.1), "`group` has 3 levels")
})

test_that("a DGEList without groups, or with its samples reordered, is refused", {
  skip_if_not_installed("edgeR")
  y <- edgeR::DGEList(counts)
  y$common.dispersion <- 0.1
  expect_error(exact_test(y),
               "the DGEList has only one group \\(1\\): set `y\\$samples\\$group`")
  # or the groups are given in the call
  expect_equal(exact_test(y, group = group),
               plain_test(counts, group, dispersion = 0.1), ignore_attr = TRUE,
               tolerance = 1e-12)
  y$samples$group <- factor(group)
  shuffled <- y
  shuffled$samples <- y$samples[c(3, 1, 2, 4, 5), ]
  expect_error(exact_test(shuffled),
               "row names of `x\\$samples` must be the column names of `x\\$counts`, in the same order; row 1 is \"s3\" but column 1 is \"s1\"")
  # Named dispersions are matched to the features of a DGEList too.
  d <- setNames(dispersion, rownames(counts))
  expect_equal(exact_test(y, dispersion = rev(d))$PValue,
               exact_test(y, dispersion = dispersion)$PValue)
  # Annotation in y$genes comes along, in front of the statistics.
  y$genes <- data.frame(symbol = paste0("S", 1:6), length = 6:1 * 100)
  res <- exact_test(y)
  expect_identical(names(res)[1:3], c("symbol", "length", "logFC"))
  expect_identical(res$symbol, paste0("S", 1:6))
  bad <- y
  bad$counts[3, 2] <- -1
  expect_error(exact_test(bad), "`x\\$counts` must hold counts, finite numbers at or above 0; row 3 \\(\"g3\"\\), column 2 \\(\"s2\"\\) is -1")
  # A DGEList has no missing counts.
  bad$counts[3, 2] <- NA
  expect_error(exact_test(bad), "finite numbers at or above 0; row 3 \\(\"g3\"\\), column 2 \\(\"s2\"\\) is NA")
})

test_that("logCPM is edgeR's aveLogCPM of the object; logFC its prior-count ratio", {
  skip_if_not_installed("edgeR")
  y <- edgeR::DGEList(counts, group = group,
                      norm.factors = c(1.3, 0.8, 1, 1.05, 1 / (1.3 * 0.8 * 1.05)))
  y$common.dispersion <- 0.12
  res <- exact_test(y)
  # All samples, effective library sizes, the common dispersion.
  expect_equal(res$logCPM, edgeR::aveLogCPM(y), tolerance = 1e-10)
  three <- edgeR::DGEList(counts, group = c("a", "a", "b", "b", "c"))
  three$common.dispersion <- 0.12
  expect_equal(exact_test(three, pair = c("a", "c"))$logCPM,
               edgeR::aveLogCPM(three), tolerance = 1e-10)
  # The engine fits the same model natively, on every route: its values
  # against aveLogCPM's on shapes that stress the fit (all-zero rows, one
  # sample, totals near 2^31, library sizes below 1 count, many samples),
  # each with dispersions from the Poisson limit to far above any fit's.
  # Relative to the value, or absolute below 1 in log2 (the CPM's relative
  # error, within a factor log(2)); the largest seen here is 5.3e-15.
  set.seed(7)
  shapes <- list(
    zeros = list(matrix(c(0L, 0L, 0L, 0L, 0L, 5L, 0L, 1L), 2, byrow = TRUE),
                 c(1e6, 2e6, 5e5, 1e6)),
    one_sample = list(matrix(c(0L, 3L, 1000L, 2e9), ncol = 1), 3e7),
    huge = list(matrix(c(2e9, 1.5e9, 2.1e9, 3e8, 1, 0, 7e8, 2e9, 9e8), 3,
                       byrow = TRUE), c(5e9, 4e9, 6e9)),
    small_libraries = list(matrix(c(0, 1, 2, 3, 4, 5), 2), c(3, 1, 10)),
    many_samples = list(matrix(rpois(50 * 40, 20), 50),
                        runif(40, 1e5, 1e7)))
  for (shape in names(shapes)) {
    for (d in list(NULL, 0, 1e-8, 0.05, 10, 1e4)) {
      table <- shapes[[shape]][[1]]
      lib <- shapes[[shape]][[2]]
      edger <- if (is.null(d)) edgeR::aveLogCPM(table, lib.size = lib) else
        edgeR::aveLogCPM(table, lib.size = lib, dispersion = d)
      own <- Zarvo:::ave_log_cpm(table, lib, d)
      expect_lt(max(abs(own - edger) / pmax(1, abs(edger))), 1e-12,
                label = sprintf("%s, dispersion %s", shape, format(d)))
    }
  }
  # A row with an NA count is NA, and the others are as without it; the
  # threads and the chunks change no value.
  eff <- y$samples$lib.size * y$samples$norm.factors
  with_na <- rbind(counts[1:3, ], NA_count = c(4L, NA, 1L, 0L, 2L), counts[4:6, ])
  own <- Zarvo:::ave_log_cpm(with_na, eff, 0.12)
  expect_identical(own[-4], Zarvo:::ave_log_cpm(counts, eff, 0.12))
  expect_true(is.na(own[4]))
  expect_identical(Zarvo:::ave_log_cpm(with_na, eff, 0.12, threads = 3L),
                   own)
  # With equal library sizes edgeR's group means are the plain means, so its
  # fold change is the closed form of ?exact_test.
  equal <- edgeR::DGEList(counts, group = group,
                          lib.size = rep(mean(colSums(counts)), 5))
  equal$common.dispersion <- 0.1
  expect_equal(exact_test(equal)$logFC, edgeR::exactTest(equal)$table$logFC,
               tolerance = 1e-6)
})

test_that("a SummarizedExperiment's counts assay, colData group and rowData are used", {
  skip_if_not_installed("SummarizedExperiment")
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(counts = counts, other = counts * 2),
    colData = data.frame(condition = group, row.names = colnames(counts)))
  expected <- plain_test(counts, group, dispersion = dispersion)
  expect_equal(plain_test(se, group = "condition", dispersion = dispersion),
               expected)
  expect_equal(plain_test(se, group = group, dispersion = dispersion),
               expected)
  expect_error(exact_test(se, dispersion = dispersion),
               "`group` must name a column of colData\\(x\\) \\(condition\\)")
  expect_error(exact_test(se, "condition", assay = "cpm", dispersion = 0.1),
               "`assay` must name one of the assays of `x` \\(counts, other\\)")
  SummarizedExperiment::rowData(se)$symbol <- paste0("S", 1:6)
  res <- plain_test(se, group = "condition", dispersion = dispersion)
  expect_identical(res$symbol, paste0("S", 1:6))
  expect_equal(res[, -1], expected, ignore_attr = TRUE)
})

test_that("the table does not depend on the path the counts take", {
  set.seed(11)
  counts <- matrix(as.integer(rnbinom(60 * 6, mu = 40, size = 3)), 60,
                   dimnames = list(paste0("g", 1:60), paste0("s", 1:6)))
  group <- rep(c("a", "b"), each = 3)
  d <- runif(60, 0.05, 0.5)
  sf <- c(0.8, 1.1, 1.3, 0.9, 1.2, 1)
  run <- function(x, ...) {
    exact_test(x, group, dispersion = d, size_factors = sf, filter = FALSE,
               ...)
  }
  reference <- run(counts)
  doubles <- counts
  storage.mode(doubles) <- "double"
  expect_identical(run(doubles), reference)
  expect_identical(run(counts, threads = 2L), reference)
  # A third group's column takes the subsetting route of the totals' check.
  extra <- cbind(counts, s7 = 5L)
  third <- exact_test(extra, c(group, "c"), pair = c("a", "b"),
                      dispersion = d, size_factors = c(sf, 1), filter = FALSE)
  # (the size factors' rescaling over seven samples rounds differently)
  expect_equal(third$logPValue, reference$logPValue, tolerance = 1e-12)
  # One row with an NA leaves the others' rows as they were.
  with_na <- counts
  with_na[7, 2] <- NA
  partial <- run(with_na)
  without <- exact_test(counts[-7, ], group, dispersion = d[-7],
                        size_factors = sf, filter = FALSE)
  columns <- c("logFC", "PValue", "logPValue", "FDR")
  expect_identical(partial[-7, columns], without[, columns])
  expect_true(is.na(partial$PValue[7]))
  # The caller's table is left as it was.
  expect_identical(typeof(counts), "integer")
})

test_that("a SummarizedExperiment's sparse assay goes to the sparse route", {
  skip_if_not_installed("SummarizedExperiment")
  skip_if_not_installed("DelayedArray")
  skip_if_not_installed("edgeR")
  set.seed(12)
  dense <- matrix(rnbinom(80 * 6, mu = rep(c(0.5, 40), each = 40), size = 1),
                  80,
                  dimnames = list(paste0("g", 1:80), paste0("s", 1:6)))
  colData <- data.frame(condition = rep(c("a", "b"), each = 3),
                        batch = rep(1:3, 2), row.names = colnames(dense))
  make_se <- function(counts) {
    se <- SummarizedExperiment::SummarizedExperiment(
      assays = list(counts = counts), colData = colData)
    SummarizedExperiment::rowData(se)$symbol <- paste0("S", 1:80)
    se
  }
  d <- runif(80, 0.05, 0.5)
  sparse_se <- make_se(Matrix::Matrix(dense, sparse = TRUE))
  expect_s4_class(SummarizedExperiment::assay(sparse_se), "dgCMatrix")
  # The sparse method records the class of the table it is handed.
  record <- new.env()
  ns <- asNamespace("Zarvo")
  suppressMessages(trace("exact_test.dgCMatrix", where = ns, print = FALSE,
                         tracer = bquote(assign("seen", class(x),
                                                envir = .(record)))))
  on.exit(suppressMessages(untrace("exact_test.dgCMatrix", where = ns)),
          add = TRUE)
  seen <- function() get0("seen", envir = record, inherits = FALSE)
  # The routes name their TMM step differently; the rest is the same.
  table_of <- function(x) {
    attr(x, "test")$steps <- NULL
    as.data.frame(x)
  }
  expected <- suppressMessages(exact_test(make_se(dense), "condition",
                                          dispersion = d))
  expect_null(seen())
  got <- suppressMessages(exact_test(sparse_se, "condition", dispersion = d))
  expect_identical(as.character(seen()), "dgCMatrix")
  expect_identical(got$symbol, paste0("S", 1:80))
  expect_identical(table_of(got), table_of(expected))
  # The blocked test is the dense route's, with the block read from colData.
  rm("seen", envir = record)
  blocked <- exact_test(sparse_se, "condition", dispersion = d,
                        size_factors = rep(1, 6), filter = FALSE,
                        block = "batch")
  expect_null(seen())
  expect_identical(as.data.frame(blocked),
                   as.data.frame(exact_test(make_se(dense), "condition",
                                            dispersion = d,
                                            size_factors = rep(1, 6),
                                            filter = FALSE, block = "batch")))
})
