# The results table: its fold change, log p and FDR columns, and what print,
# summary, plot and edgeR's tools make of it.

# Six features of two groups; the p-values are set by hand so that the calls
# at FDR 0.05 are known: g1 and g6 up, g2 down, g3 and g4 not significant,
# g5 NA (an NA count).
results_fixture <- function(p = c(1e-6, 1e-4, 0.2, 0.9, NA, 0.02),
                            log.p = FALSE) {
  counts_a <- matrix(c(10, 50, 7, 9, NA, 3,
                       12, 40, 6, 11, 4, 2), nrow = 6,
                     dimnames = list(paste0("g", 1:6), NULL))
  counts_b <- matrix(c(40, 10, 8, 10, 5, 2,
                       45, 12, 7, 9, 6, 4), nrow = 6)
  Zarvo:::new_exact_test_results(counts_a, counts_b, c(1, 1), c(1, 1),
                                 log(p), log_cpm = 1:6,
                                 comparison = c("ctrl", "trt"),
                                 log.p = log.p,
                                 status = ifelse(is.na(p), "NA count",
                                                 "tested"),
                                 info = list(dispersion_source = "given"))
}

test_that("logFC follows its prior-count formula", {
  counts_a <- matrix(c(10, 5, 20, 0), nrow = 2)
  counts_b <- matrix(c(30, 0, 10, 0, 5, 0), nrow = 2)
  res <- Zarvo:::new_exact_test_results(counts_a, counts_b, c(1, 2),
                                        c(1.5, 1, 0.5), log(c(0.5, 0.5)),
                                        c(1, 2), c("a", "b"), FALSE)
  # Priors 0.125 * s / mean(s) sum to 0.3125 in each group here (both have
  # size factors summing to 3), so feature 2's fold change is 0.3125 over
  # 5.3125: 1 / 17.
  expect_equal(res$logFC[2], -log2(17))
  expect_equal(res$logFC[1], log2(45.3125 / 30.3125))
})

test_that("FDR is Benjamini-Hochberg over the non-NA p-values", {
  p <- c(1e-6, 1e-4, 0.2, 0.9, NA, 0.02)
  res <- results_fixture(p)
  expect_equal(res$FDR, p.adjust(p, "BH"))
  expect_equal(res$logPValue, log(p))
  logged <- results_fixture(p, log.p = TRUE)
  expect_equal(logged$FDR, log(p.adjust(p, "BH")), tolerance = 1e-14)
  # On the log scale p-values far below the smallest double keep their
  # adjusted values: m / rank times p, then the running minimum from the top.
  expect_equal(Zarvo:::log_p_adjust_bh(c(-1000, NA, -900, -1e-3)),
               c(-1000 + log(3), NA, -900 + log(3 / 2), -1e-3))
  expect_identical(Zarvo:::log_p_adjust_bh(c(NA_real_, NA_real_)),
                   c(NA_real_, NA_real_))
})

test_that("the summed-count columns name their group, through a CSV file", {
  res <- results_fixture()
  expect_identical(names(res)[6:7], c("count_A_ctrl", "count_B_trt"))
  file <- tempfile(fileext = ".csv")
  utils::write.csv(res, file)
  back <- utils::read.csv(file, row.names = 1)
  unlink(file)
  expect_identical(names(back), names(res))
  # Levels that are not syntactic names become ones that read back alike.
  expect_identical(Zarvo:::count_column_names(c("wild type", "KO-1")),
                   c("count_A_wild.type", "count_B_KO.1"))
})

test_that("summary counts up, down and not significant, with fdr and lfc", {
  res <- results_fixture()
  s <- summary(res)
  expect_s3_class(s, "table")
  expect_identical(dimnames(s), list(c("Down", "NotSig", "Up", "NA"),
                                     "trt-ctrl"))
  expect_identical(as.integer(s), c(1L, 2L, 2L, 1L))
  # g6's FDR is 0.02 * 5 / 3; the threshold moves it, and log.p does not.
  expect_identical(as.integer(summary(res, fdr = 0.03)), c(1L, 3L, 1L, 1L))
  logged <- results_fixture(log.p = TRUE)
  expect_identical(as.integer(summary(logged)), c(1L, 2L, 2L, 1L))
  expect_identical(as.integer(summary(logged, fdr = 0.03)),
                   c(1L, 3L, 1L, 1L))
  # |logFC| of g1, g2, g6: 1.89, 2.07, 0.22; lfc = 1 drops g6 as
  # decideTests' lfc does.
  expect_identical(as.integer(summary(res, lfc = 1)), c(1L, 3L, 1L, 1L))
  expect_identical(as.integer(summary(res, lfc = 2)), c(1L, 4L, 0L, 1L))
  no_na <- summary(results_fixture(c(1e-6, 1e-4, 0.2, 0.9, 1, 0.5)))
  expect_identical(rownames(no_na), c("Down", "NotSig", "Up"))
  expect_error(summary(res, fdr = 0), "`fdr` must be a single number above 0")
  expect_error(summary(res, fdr = c(0.1, 0.2)), "`fdr` must be a single")
  expect_error(summary(res, lfc = -1), "`lfc` must be a single finite number")
  expect_error(summary(res, p.value = 0.01),
               "unknown argument\\(s\\) in `...`: p.value")
})

test_that("print shows the comparison, the calls and the top features", {
  old <- options(width = 200)
  on.exit(options(old))
  res <- results_fixture()
  out <- capture.output(print(res, n = 3))
  expect_identical(out[1:4], c(
    "Exact negative binomial test: trt (B) vs ctrl (A), 6 features",
    "Dispersion: given",
    "FDR < 0.05: 3 (2 up, 1 down); 1 NA (not tested)",
    "Top 3 by log p-value, then |logFC|:"))
  # The rows after the header are the three smallest p-values, in order.
  expect_match(out[6], "^g1 ")
  expect_match(out[7], "^g2 ")
  expect_match(out[8], "^g6 ")
  expect_length(out, 8)
  expect_match(capture.output(print(res, lfc = 1, n = 0))[3],
               "FDR < 0.05 and \\|logFC\\| >= 1: 2 \\(1 up, 1 down\\)")
  expect_output(expect_invisible(print(res, n = 0)), "6 features")
  expect_length(capture.output(print(res, n = Inf)), 11)
  expect_match(capture.output(print(results_fixture(1:6 / 10, TRUE))),
               "PValue and FDR are natural logarithms", all = FALSE)
  # Without the test's columns it is a plain data.frame again.
  expect_identical(capture.output(print(res[, c("count_A_ctrl", "status")])),
                   capture.output(print(as.data.frame(res)[, c(6, 8)])))
  for (n in list(-1, 2.5, NA, "3", 1:2)) {
    expect_error(print(res, n = n), "`n` must be a single whole number")
  }
  expect_error(print(res, fdr = 0.1, lcf = 1),
               "unknown argument\\(s\\) in `...`: lcf")
})

test_that("the top list is ordered by log p where p underflows, then by |logFC|", {
  old <- options(width = 200)
  on.exit(options(old))
  # Every p is below the smallest double: PValue is 0 for all, log p is not.
  counts_a <- matrix(c(1, 5, 9, 2, 7, 3), ncol = 1,
                     dimnames = list(paste0("g", 1:6), NULL))
  counts_b <- matrix(c(900, 800, 10, 700, 20, 600), ncol = 1)
  log_p <- c(-800, -2000, -1500, -1500, -5000, -900)
  res <- Zarvo:::new_exact_test_results(counts_a, counts_b, 1, 1, log_p,
                                        rep(10, 6), c("a", "b"), FALSE)
  expect_true(all(res$PValue == 0))
  # g3 and g4 tie on log p; g4 has the larger |logFC|.
  expected <- c("g5", "g2", "g4", "g3", "g6", "g1")
  expect_identical(rownames(top_features(res, n = 6)), expected)
  out <- capture.output(print(res, n = 6))
  expect_identical(sub(" .*", "", out[5:10]), expected)
  expect_identical(rownames(top_features(res, n = 2)), c("g5", "g2"))
  expect_error(top_features(as.data.frame(res)), "`x` must be a table from")
})

test_that("an empty table prints, summarises and plots with a message", {
  empty <- results_fixture()[0, ]
  expect_output(print(empty), "The table has no features")
  expect_message(s <- summary(empty), "The table has no features")
  expect_identical(as.integer(s), c(0L, 0L, 0L))
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  expect_message(plot(empty), "The table has no features to plot")
  grDevices::dev.off()
  unlink(file)
  expect_identical(nrow(top_features(empty)), 0L)
})

test_that("plot draws logFC against logCPM and checks its arguments", {
  res <- results_fixture()
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  expect_invisible(plot(res))
  usr <- graphics::par("usr")
  grDevices::dev.off()
  expect_gt(file.size(file), 0)
  ok <- is.finite(res$logFC)
  expect_true(usr[1] < min(res$logCPM[ok]) && usr[2] > max(res$logCPM[ok]))
  expect_true(usr[3] < min(res$logFC[ok]) && usr[4] > max(res$logFC[ok]))
  unlink(file)
  expect_error(plot(res, col = c("red", "blue")),
               "`col` must be a character vector named Down, NotSig and Up")
  expect_error(plot(res[, c("logFC", "PValue")]),
               "`x` must keep the logFC, logCPM, PValue and FDR columns")
})

test_that("the plot's legend counts untested features apart, as summary does", {
  calls <- c("Up", "Down", "NotSig", NA, "Up", NA, NA)
  expect_identical(Zarvo:::legend_labels(calls),
                   c("Up (2)", "Down (1)", "NotSig (1)", "not tested (3)"))
  expect_identical(Zarvo:::legend_labels(c("Up", "NotSig")),
                   c("Up (1)", "Down (0)", "NotSig (1)"))
})

test_that("as.DGEExact gives edgeR's tools what exactTest gives them", {
  skip_if_not_installed("edgeR")
  skip_if_not_installed("limma")
  set.seed(7)
  counts <- matrix(rnbinom(6 * 200, mu = rep(exp(runif(200, 2, 8)), 6),
                           size = 10), 200,
                   dimnames = list(sprintf("gene%03d", 1:200),
                                   paste0("s", 1:6)))
  counts[1:10, 4:6] <- counts[1:10, 4:6] * 4
  y <- edgeR::DGEList(counts, group = rep(c("ctrl", "trt"), each = 3),
                      genes = data.frame(symbol = sprintf("S%03d", 1:200)))
  y <- edgeR::calcNormFactors(y)
  y$common.dispersion <- 0.1
  res <- exact_test(y)
  et <- edgeR::exactTest(y)
  converted <- as.DGEExact(res)
  # exactTest's object, with this package's statistics in its table.
  expect_s4_class(converted, "DGEExact")
  expect_identical(converted$comparison, et$comparison)
  expect_identical(converted$genes, et$genes)
  expect_identical(names(converted$table), names(et$table))
  expect_identical(rownames(converted$table), rownames(et$table))
  expect_equal(converted$table$logCPM, et$table$logCPM, tolerance = 1e-10)
  expect_identical(converted$table$PValue, res$PValue)
  expect_identical(converted$table$logFC, res$logFC)
  # topTags ranks and adjusts as the table does; decideTests calls as
  # summary does, with lfc too.
  top <- edgeR::topTags(converted, n = 20)$table
  expect_identical(rownames(top), rownames(res)[order(res$PValue)][1:20])
  expect_equal(top$FDR, res[rownames(top), "FDR"])
  expect_identical(top$symbol, res[rownames(top), "symbol"])
  for (lfc in c(0, 1)) {
    calls <- limma::decideTests(converted, lfc = lfc)
    expect_identical(colnames(calls), "trt-ctrl")
    expect_equal(summary(calls)[, 1],
                 summary(res, lfc = lfc)[c("Down", "NotSig", "Up"), 1])
  }
  # Log p-values are turned back into p; untested rows are left out.
  logged <- as.DGEExact(exact_test(y, log.p = TRUE))
  expect_equal(logged$table$PValue, res$PValue, tolerance = 1e-12)
  partial <- res
  partial$PValue[3] <- NA
  expect_identical(nrow(as.DGEExact(partial)), 199L)
  # plotMD and plotSmear draw the MD plot on logCPM and logFC, both on the
  # conversion and, through limma's generic, on the table itself.
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({grDevices::dev.off(); unlink(file)})
  limma::plotMD(res)
  usr <- graphics::par("usr")
  expect_true(usr[1] < min(res$logCPM) && usr[2] > max(res$logCPM))
  expect_true(usr[3] < min(res$logFC) && usr[4] > max(res$logFC) &&
                usr[4] < 2 * max(abs(res$logFC)) + 1)
  edgeR::plotSmear(converted)
  usr_smear <- graphics::par("usr")
  expect_true(usr_smear[3] < min(res$logFC) && usr_smear[4] > max(res$logFC))
})

test_that("the summed counts are integer where they fit, the status a factor", {
  k <- c(5, NA, .Machine$integer.max)
  res <- Zarvo:::new_exact_test_results(k, c(1, 2, 0), 1, 1, log(c(0.5, NA, 1)),
                                        log_cpm = c(1, NA, 2),
                                        comparison = c("x", "y"), log.p = FALSE,
                                        status = c("tested", "NA count",
                                                   "tested"),
                                        row_names = c("f1", "f2", "f3"))
  expect_identical(res$count_A_x, c(5L, NA, .Machine$integer.max))
  expect_identical(res$count_B_y, c(1L, 2L, 0L))
  expect_identical(res$status, factor(c("tested", "NA count", "tested"),
                                      c("tested", "filtered by filterByExpr",
                                        "NA count")))
  # A sum past an R integer stays a double; a matrix is summed by row.
  big <- Zarvo:::new_exact_test_results(
    cbind(c(5, 2^31), c(1, 1)), matrix(c(1L, NA), 2), 1:2, 1, log(c(1, 1)),
    log_cpm = c(0, 0), comparison = c("x", "y"), log.p = TRUE)
  expect_identical(big$count_A_x, c(6, 2^31 + 1))
  expect_identical(big$count_B_y, c(1L, NA))
  expect_identical(as.character(big$status), c("tested", "tested"))
  expect_identical(is.na(big$logFC), c(FALSE, TRUE))
  expect_error(Zarvo:::new_exact_test_results(1, 1, 1, 1, 0, 0, c("x", "y"),
                                              FALSE, status = "skipped"),
               "unknown feature status")
})

test_that("the table's BH adjustment is p.adjust's, value for value", {
  set.seed(3)
  cases <- list(runif(500), c(NA, runif(40), NA, 0.5, 0.5, 0.5),
                c(NA, 0.3), 0.2, numeric(0), c(1e-300, 0, 1, 1, NA),
                round(runif(300), 2))
  for (p in cases) {
    expect_identical(Zarvo:::p_adjust_bh(p), stats::p.adjust(p, "BH"))
  }
})

test_that("the columns made from one table in one call are the one-column routines', on any threads", {
  set.seed(11)
  n <- 200000  # rows enough for the pass to split them between two threads
  counts <- matrix(rpois(n * 5, 20), n)
  counts[c(7, 180000), c(2, 5)] <- NA
  log_p <- log(round(runif(n), 3))  # many ties for the BH step's sort
  log_p[c(7, 180000, 9)] <- NA
  log_p[5] <- -800  # p underflows to 0
  a <- c(1L, 4L)
  b <- c(2L, 3L, 5L)
  wide <- counts
  storage.mode(wide) <- "double"
  wide[3, 4] <- 2^31  # group A's sums past an R integer: its column is double
  # An integer table on the p scale, a double one on the log scale.
  for (case in list(list(counts, FALSE), list(wide, TRUE))) {
    table <- case[[1]]
    one <- Zarvo:::new_exact_test_results(
      table[, a], table[, b], c(0.8, 1.2), c(1, 1.1, 0.9), log_p,
      log_cpm = numeric(n), comparison = c("x", "y"), log.p = case[[2]])
    for (threads in c(1L, 2L, 8L)) {
      made <- Zarvo:::new_exact_test_results(
        NULL, NULL, c(0.8, 1.2), c(1, 1.1, 0.9), log_p,
        log_cpm = numeric(n), comparison = c("x", "y"), log.p = case[[2]],
        table = list(counts = table, columns_a = a, columns_b = b),
        threads = threads, row_names = NULL)
      expect_identical(made, one)
      # The same columns made first and filled once log p is known, the
      # sort working in the scratch the unfilled columns lend it.
      prepared <- .Call(Zarvo:::C_nbinom_table_prepare, table, a, b,
                        case[[2]])
      filled <- Zarvo:::new_exact_test_results(
        NULL, NULL, c(0.8, 1.2), c(1, 1.1, 0.9), log_p,
        log_cpm = numeric(n), comparison = c("x", "y"), log.p = case[[2]],
        table = list(counts = table, columns_a = a, columns_b = b,
                     prepared = prepared),
        threads = threads, row_names = NULL)
      expect_identical(filled, one)
      # The order the BH pass walked, sorted on the threads, is R's own
      # (ties in input order, the NA left out); what follows it is unused.
      p <- if (case[[2]]) log_p else exp(log_p)
      expected <- order(p, decreasing = TRUE, na.last = NA)
      expect_identical(prepared[[6]][seq_along(expected)], expected)
    }
  }
  expect_type(one$count_A_x, "double")
  expect_type(one$count_B_y, "integer")
  # Columns made for another table, or for the other scale, are refused.
  prepared <- .Call(Zarvo:::C_nbinom_table_prepare, counts[1:10, ], a, b,
                    FALSE)
  fill <- function(log_p, log_scale) {
    .Call(Zarvo:::C_nbinom_table_fill, counts[1:10, ], a, b, log_p, 0.1,
          0.1, 1, 1, log_scale, 1L, prepared)
  }
  expect_error(fill(log_p[1:10], TRUE), "columns nbinom_table_prepare")
  expect_identical(length(fill(log_p[1:10], FALSE)[[1]]), 10L)
})
