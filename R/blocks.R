# The blocked (stratified) exact test and the samples model, for both the
# low-level test on two count tables and the one-call route: the checks of
# `block` and `model`, the blocks left out, the engine's routine, and the
# fold change common to the blocks.

model_codes <- c(moments = 0L, samples = 1L)
statistic_codes <- c(sum = 0L, weighted = 1L)

check_model <- function(model, choices = names(model_codes)) {
  if (identical(model, choices)) return(choices[1])
  if (!is.character(model) || length(model) != 1L || !model %in% choices) {
    stop(sprintf("`model` must be one of %s",
                 paste0("\"", choices, "\"", collapse = ", ")), call. = FALSE)
  }
  model
}

# How the blocks' counts of group A make the statistic: weighted (the
# default) or their plain sum.
check_block_statistic <- function(statistic) {
  choices <- c("weighted", "sum")
  if (identical(statistic, choices)) return(choices[1])
  if (!is.character(statistic) || length(statistic) != 1L ||
      !statistic %in% choices) {
    stop("`block.statistic` must be \"weighted\" or \"sum\"", call. = FALSE)
  }
  statistic
}

# A block per column (a factor or an atomic vector, no NA), as a factor.
check_block <- function(block, n_columns, what = "column of the counts") {
  if (!(is.atomic(block) || is.factor(block)) || is.null(block) ||
      length(block) != n_columns) {
    stop(sprintf(paste0("`block` must give one block per %s: %d values ",
                        "needed, not %s of length %d"), what, n_columns,
                 class(block)[1], length(block)), call. = FALSE)
  }
  if (anyNA(block)) {
    stop(sprintf("`block` must not be NA (element %d is)",
                 which(is.na(block))[1]), call. = FALSE)
  }
  droplevels(as.factor(block))
}

# A sample column's name (a DGEList's samples or a SummarizedExperiment's
# colData) read as that column; anything else is taken as one value per
# column.
block_from_samples <- function(block, samples, table_name) {
  if (!is.character(block) || length(block) != 1L || nrow(samples) == 1L) {
    return(block)
  }
  if (!block %in% names(samples)) {
    stop(sprintf(paste0("`block` must name a column of %s (%s) or give the ",
                        "block of each column"), table_name,
                 paste(names(samples), collapse = ", ")), call. = FALSE)
  }
  samples[[block]]
}

# The blocks that hold samples of both groups; the others are left out, with
# a message naming them.
usable_blocks <- function(block_a, block_b) {
  both <- intersect(levels(droplevels(block_a)), levels(droplevels(block_b)))
  left_out <- setdiff(union(levels(droplevels(block_a)),
                            levels(droplevels(block_b))), both)
  if (length(left_out) > 0L) {
    message(sprintf(paste0("`block`: %d block(s) without samples in both ",
                           "groups left out of the test (%s)"),
                    length(left_out), paste(left_out, collapse = ", ")))
  }
  if (length(both) == 0L) {
    stop("`block` has no block with samples of both groups", call. = FALSE)
  }
  both
}

# The options that the blocked test does not take, named for the user.
check_blocked_options <- function(method) {
  if (method != "exact") {
    stop("`block` and `model = \"samples\"` need `method = \"exact\"`",
         call. = FALSE)
  }
  invisible(NULL)
}

# The test of checked tables over blocks: `block_a` and `block_b` are
# factors (one per column of each table), only blocks with both groups are
# used; other inputs as for exact_test_counts_core(). p (or log p) per row.
blocked_test_core <- function(counts_a, counts_b, block_a, block_b,
                              dispersion, s_a, s_b, model, method, log_p,
                              mid_p, region, names = rownames(counts_a),
                              threads = 1L, statistic = "weighted") {
  used <- usable_blocks(block_a, block_b)
  check_blocked_options(method)
  in_a <- block_a %in% used
  in_b <- block_b %in% used
  counts <- cbind(counts_a[, in_a, drop = FALSE], counts_b[, in_b, drop = FALSE])
  storage.mode(counts) <- "double"
  dimnames(counts) <- NULL
  group <- rep(c(0L, 1L), c(sum(in_a), sum(in_b)))
  block <- match(c(as.character(block_a[in_a]), as.character(block_b[in_b])),
                 used) - 1L
  if (nrow(counts) == 0L) return(stats::setNames(numeric(0), names))
  result <- .Call(C_nbinom_test_blocked, counts, group, block,
                  length(used), as.double(c(s_a[in_a], s_b[in_b])),
                  as.double(dispersion), model_codes[[model]], log_p, mid_p,
                  region_codes[[region]], as.integer(threads),
                  statistic_codes[[statistic]])
  outside <- which(result$status == engine_status_codes()[["outside_model"]])
  if (length(outside) > 0L) {
    warning(sprintf(paste0("%d feature(s) have moments outside the exact ",
                           "model in a block; their p-values are NA. The ",
                           "first is feature %d"), length(outside),
                    outside[1]), call. = FALSE)
  }
  p <- result$p
  names(p) <- names
  p
}

# log2 fold change of B over A common to the blocks: the Mantel-Haenszel
# estimate of a common rate ratio, sum_j k_Bj S_Aj / S_j over
# sum_j k_Aj S_Bj / S_j, with S_Aj, S_Bj the blocks' summed size factors
# and S_j their sum, and the same prior counts as the unblocked fold
# change. With one block it is the unblocked fold change.
common_log_fold_change <- function(counts_a, counts_b, block_a, block_b, s_a,
                                   s_b, prior_count = prior_count_fc) {
  used <- intersect(levels(droplevels(block_a)), levels(droplevels(block_b)))
  s <- c(s_a[block_a %in% used], s_b[block_b %in% used])
  scale <- mean(s)
  top <- 0
  bottom <- 0
  for (level in used) {
    a <- block_a == level
    b <- block_b == level
    sa <- sum(s_a[a])
    sb <- sum(s_b[b])
    k_a <- rowSums(counts_a[, a, drop = FALSE]) + prior_count * sa / scale
    k_b <- rowSums(counts_b[, b, drop = FALSE]) + prior_count * sb / scale
    top <- top + k_b * sa / (sa + sb)
    bottom <- bottom + k_a * sb / (sa + sb)
  }
  unname(log2(top / bottom))
}

# The options of the one-call route with the block and model added; `block`
# already read from the samples' table where it named a column.
add_block_options <- function(options, block, model, n_columns,
                              statistic = "weighted") {
  options$model <- check_model(model, c("moments", "samples"))
  options$statistic <- check_block_statistic(statistic)
  options$block <- if (is.null(block)) NULL else check_block(block, n_columns)
  options
}

# The one-call route's test where a block or the samples model is asked
# for: run_exact_test()'s job with the blocked routine, the dispersions
# re-estimated with the blocks in the design where the workflow estimated
# them, and the common fold change in the table.
run_blocked_exact_test <- function(counts, groups, dispersion, source,
                                   size_factors, log_cpm, tested, status,
                                   annotation, steps, options) {
  a <- groups$columns_a
  b <- groups$columns_b
  s <- rescale_size_factors(size_factors)
  block <- options$block
  if (is.null(block)) block <- factor(rep("all", ncol(counts)))
  if (length(dispersion) == 1L) dispersion <- rep(dispersion, nrow(counts))
  used <- usable_blocks(block[a], block[b])
  if (grepl("estimated by edgeR::estimateDisp", source, fixed = TRUE) &&
      length(used) > 1L && any(tested)) {
    columns <- c(a, b)[block[c(a, b)] %in% used]
    dispersion[tested] <- block_design_dispersion(
      counts[tested, columns, drop = FALSE], size_factors[columns],
      droplevels(block[columns]), droplevels(groups$group[columns]))
    source <- "tagwise (estimated by edgeR::estimateDisp, design ~ block + group)"
    step <- "tagwise dispersions re-estimated with the design ~ block + group"
    message(sprintf("exact_test: %s", step))
    steps <- c(steps, step)
  }
  log_p <- rep(NA_real_, nrow(counts))
  if (any(tested)) {
    log_p[tested] <- blocked_test_core(
      counts[tested, a, drop = FALSE], counts[tested, b, drop = FALSE],
      block[a], block[b], dispersion[tested], s[a], s[b],
      model = options$model, method = options$method, log_p = TRUE,
      mid_p = options$mid_p, region = options$region, names = NULL,
      threads = options$threads, statistic = options$statistic)
  }
  table <- new_exact_test_results(
    counts[, a, drop = FALSE], counts[, b, drop = FALSE], s[a], s[b],
    log_p, log_cpm = log_cpm, comparison = groups$pair,
    log.p = options$log_p, status = status, annotation = annotation,
    info = list(dispersion = dispersion, dispersion_source = source,
                method = options$method, eps = options$eps,
                mid.p = options$mid_p, rejection.region = options$region,
                model = options$model,
                block.statistic = if (is.null(options$block)) NULL
                                  else options$statistic,
                blocks = if (is.null(options$block)) NULL else used,
                steps = steps))
  if (!is.null(options$block)) {
    table$logFC <- common_log_fold_change(
      counts[, a, drop = FALSE], counts[, b, drop = FALSE], block[a],
      block[b], s[a], s[b])
  }
  table
}

# edgeR's tagwise dispersions with the blocks in the design.
block_design_dispersion <- function(counts, lib_size, block, group) {
  design <- stats::model.matrix(~ block + group)
  y <- edgeR::DGEList(counts, lib.size = lib_size)
  suppressMessages(edgeR::estimateDisp(y, design = design))$tagwise.dispersion
}

# nbinom_exact_test_counts() with `block` (one per column of `counts_a`,
# then of `counts_b`) or the samples model.
blocked_counts_test <- function(tables, block, dispersion, s_a, s_b, model,
                                options) {
  n_a <- ncol(tables$a)
  n_b <- ncol(tables$b)
  if (is.null(block)) block <- rep(1L, n_a + n_b)
  block <- check_block(block, n_a + n_b,
                       "column of `counts_a`, then of `counts_b`")
  in_a <- seq_len(n_a)
  blocked_test_core(tables$a, tables$b, block[in_a], block[-in_a],
                    dispersion, rep_len(s_a, n_a), rep_len(s_b, n_b), model,
                    options$method, options$log_p, options$mid_p,
                    options$region, names = tables$names,
                    threads = options$threads,
                    statistic = options$statistic)
}
