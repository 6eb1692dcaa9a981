# The last pass over a table read in blocks: each feature's average log CPM
# and its test.
#
# Where `x` is a reference to data elsewhere (an HDF5-backed DelayedMatrix
# is a file name and a few attributes), each job on BPPARAM's workers gets
# the reference and the range of rows it tests, and reads those rows from
# the file itself: nothing of the counts travels from this process. Any
# other table (a dgCMatrix in memory) is read here block by block, and only
# the moments of the features (six numbers each) go to the workers.
#
# A job that fails, or is lost with its worker, is run once more; if it
# fails again the call stops with an error that names the features left
# untested, so a partial table is never returned as if it were whole. The
# error (class "zarvo_jobs_failed") keeps the jobs that did finish: passed
# back as `BPREDO` to the same call, once the cause is mended, only the
# missing jobs run again.

# The largest R object, in bytes, that is handed to every job as it is.
reference_size_limit <- 1e6

# Whether `x` is a small R object that stands for data elsewhere. Its
# dimnames (gene names can be megabytes) are not sent to the jobs, which
# need positions only.
is_reference <- function(x) {
  !is.matrix(x) && !is_sparse_table(x) && methods::is(x, "DelayedArray") &&
    as.double(utils::object.size(without_dimnames(x))) < reference_size_limit
}

without_dimnames <- function(x) {
  if (!is.null(dimnames(x))) dimnames(x) <- NULL
  x
}

blockwise_tests <- function(x, blocks, steps, s, groups, options, show,
                            redo = NULL) {
  reference <- !is.null(options$BPPARAM) && is_reference(x)
  # The dispersions of `rows`: one given for all is spread over the rows
  # of one block at a time, not over every feature.
  dispersion_of <- function(rows) {
    d <- steps$dispersion
    if (length(d) == 1L) rep.int(d, length(rows)) else d[rows]
  }
  job_of <- function(k) {
    rows <- blocks$start[k]:blocks$end[k]
    list(rows = c(blocks$start[k], blocks$end[k]), keep = steps$keep[rows],
         dispersion = dispersion_of(rows))
  }
  fixed <- list(s = s, a = groups$columns_a, b = groups$columns_b,
                lib_size = steps$size_factors,
                common = steps$common_dispersion,
                method = options$method, eps = options$eps,
                mid_p = options$mid_p, region = options$region,
                threads = options$threads)
  # Each block's numbers go to their rows of the two vectors as the block
  # is done (in place): binding the blocks' parts at the end would hold both
  # at once. Here, each job is made as its block is read.
  n_blocks <- length(blocks$start)
  log_p <- log_cpm <- rep(NA_real_, nrow(x))
  status <- vector("list", n_blocks)
  if (reference) {
    parts <- jobs_on_workers(x, lapply(seq_len(n_blocks), job_of), fixed,
                             options$BPPARAM, show, redo)
  } else {
    bar <- progress_start(show, n_blocks, "Testing features")
  }
  for (k in seq_len(n_blocks)) {
    rows <- blocks$start[k]:blocks$end[k]
    if (reference) {
      part <- parts[[k]]
      parts[k] <- list(NULL)
    } else {
      part <- block_results(read_rows(x, rows), job_of(k), fixed,
                            options$BPPARAM)
    }
    log_p[rows] <- part$log_p
    log_cpm[rows] <- part$log_cpm
    status[[k]] <- part$status
    part <- NULL
    if (!reference) {
      release_block(as.double(length(rows)) * length(fixed$s))
      progress_tick(bar)
    }
  }
  if (!reference) progress_done(bar)
  status <- unlist(status, use.names = FALSE)
  # The warning about features outside the model shows the first one's
  # moments, formed again from its row.
  tested_rows <- which(steps$keep)
  report_status(status, options$method, function(i) {
                  row <- read_rows(x, tested_rows[i])
                  moments_from_counts(row[, fixed$a, drop = FALSE],
                                      row[, fixed$b, drop = FALSE],
                                      dispersion_of(tested_rows[i]),
                                      s[fixed$a], s[fixed$b])
                })
  list(log_p = log_p, log_cpm = log_cpm)
}

# One block's numbers from its counts: log CPM for every row, and for the
# rows tested the engine's log p-values and statuses, the engine spreading
# them over BPPARAM's workers where it is given.
block_results <- function(block, job, fixed, BPPARAM = NULL) {
  options <- engine_options(fixed$method, fixed$eps, TRUE, fixed$mid_p,
                            fixed$region, fixed$threads)
  # The whole block at once, not copies of its rows: every row's numbers
  # depend on that row alone, and the rows not tested go to the engine with
  # an NA dispersion, which it passes over, rather than being cut out.
  log_cpm <- ave_log_cpm(block, fixed$lib_size, fixed$common)
  log_p <- rep(NA_real_, nrow(block))
  tested <- which(job$keep)
  if (length(tested) == 0L) {
    return(list(log_cpm = log_cpm, log_p = log_p, status = integer(0)))
  }
  dispersion <- rep(NA_real_, nrow(block))
  dispersion[tested] <- job$dispersion[tested]
  tables <- list(counts_a = block, counts_b = NULL, dispersion = dispersion,
                 s_a = fixed$s[fixed$a], s_b = fixed$s[fixed$b],
                 columns_a = fixed$a, columns_b = fixed$b)
  result <- engine_in_chunks(nrow(block), tables, slice_tables,
                             "engine_test_counts", options, BPPARAM)
  log_p[tested] <- result$p[tested]
  list(log_cpm = log_cpm, log_p = log_p,
       status = as.integer(result$status[tested]))
}

jobs_on_workers <- function(x, jobs, fixed, BPPARAM, show, redo = NULL) {
  x <- without_dimnames(x)
  packages <- seed_packages(x)
  lib <- dirname(getNamespaceInfo("Zarvo", "path"))
  run <- function(which) {
    BiocParallel::bptry(BiocParallel::bplapply(
      jobs[which], block_job, x = x, fixed = fixed, packages = packages,
      lib = lib, BPPARAM = BPPARAM))
  }
  if (isTRUE(show)) {
    shown <- BiocParallel::bpprogressbar(BPPARAM)
    BiocParallel::bpprogressbar(BPPARAM) <- TRUE
    on.exit(BiocParallel::bpprogressbar(BPPARAM) <- shown, add = TRUE)
  }
  parts <- vector("list", length(jobs))
  tries <- 2L
  if (!is.null(redo)) {
    if (!identical(redo$jobs, jobs) || !identical(redo$fixed, fixed)) {
      stop(paste0("`BPREDO` is the error of another call (other counts, ",
                  "features, dispersions or options); repeat the call that ",
                  "failed, with the same arguments"), call. = FALSE)
    }
    parts <- redo$parts
  }
  failed <- which(vapply(parts, failed_job, logical(1)))
  while (length(failed) > 0L && tries > 0L) {
    again <- run(failed)
    parts[failed] <- again
    failed <- failed[vapply(again, failed_job, logical(1))]
    tries <- tries - 1L
  }
  if (length(failed) > 0L) {
    first <- parts[[failed[1]]]
    reason <- if (inherits(first, "condition")) conditionMessage(first) else
      "the job returned no result"
    rows <- vapply(jobs[failed], function(j) {
      sprintf("%d-%d", j$rows[1], j$rows[2])
    }, character(1))
    message <- sprintf(paste0("%d of %d jobs failed twice, so the features ",
                              "in rows %s of `x` were not tested and no ",
                              "table is returned; the first error was: %s. ",
                              "Once that is mended, pass this error as ",
                              "`BPREDO` to the same call to run only the ",
                              "missing jobs"),
                       length(failed), length(jobs),
                       paste(rows, collapse = ", "), trimws(reason))
    stop(structure(class = c("zarvo_jobs_failed", "error", "condition"),
                   list(message = message, call = NULL, parts = parts,
                        jobs = jobs, fixed = fixed)))
  }
  parts
}

check_bpredo <- function(BPREDO, BPPARAM) {
  if (is.null(BPREDO)) return(NULL)
  if (!inherits(BPREDO, "zarvo_jobs_failed")) {
    stop(paste0("`BPREDO` must be NULL or the error of a call whose jobs ",
                "failed (class \"zarvo_jobs_failed\")"), call. = FALSE)
  }
  if (is.null(BPPARAM)) {
    stop("`BPREDO` reruns jobs on a back end: give `BPPARAM` too",
         call. = FALSE)
  }
  BPREDO
}

failed_job <- function(part) {
  is.null(part) || inherits(part, "condition") || !is.list(part) ||
    is.null(part$log_p)
}

# The packages whose classes make up `x`, which a worker in a fresh process
# must load before it can read from the reference.
seed_packages <- function(x) {
  classes <- c(list(class(x)),
               DelayedArray::seedApply(x, function(seed) class(seed)))
  packages <- unlist(lapply(classes, attr, "package"), use.names = FALSE)
  unique(c("DelayedArray", packages))
}

# One job on a worker: it loads what it needs (see chunk_worker in
# parallel.R for why it lives in the base environment), reads its rows and
# returns its block's numbers.
block_job <- function(job, x, fixed, packages, lib) {
  for (package in packages) loadNamespace(package)
  ns <- loadNamespace("Zarvo", lib.loc = lib)
  get("run_block_job", envir = ns)(job, x, fixed)
}
environment(block_job) <- baseenv()

run_block_job <- function(job, x, fixed) {
  block_results(read_rows(x, job$rows[1]:job$rows[2]), job, fixed)
}
