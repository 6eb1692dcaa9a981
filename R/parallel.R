# Spreading the features of one test over BiocParallel workers.
#
# The features are cut into a few large chunks, one per task the back end
# makes (see chunk_count()), so its cost per task (serialising the inputs,
# starting a job on a scheduler) is paid a few times, not once per feature.
# Each chunk carries only its own slice of the inputs (only its bounds where
# the workers are forked from this process) and is one engine call. The
# engine tests each feature on its own, so the result does not depend on the
# back end or on the number of workers.

# Chunks per worker where each chunk is a task of its own: enough to balance
# features whose cost differs by orders of magnitude, few enough that each
# chunk is large.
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

# list(p, status) for every one of n features (with whatever else per
# feature `run` gives, such as log_cpm), from one call of the engine
# wrapper named `run` ("engine_test", "engine_test_counts", ...) on `input`
# when BPPARAM is NULL, otherwise from one call per chunk on BPPARAM's
# workers, chunk j's input being slice(input, from, to) for its features
# from..to.
#
# With `progress` (a bar wanted, as check_progress() decides), a serial run
# of more than one chunk's worth of features is made one engine call per
# `progress_chunk` features, ticking a bar between them, and BPPARAM's own
# bar is turned on for the call. The results are the same either way.
engine_in_chunks <- function(n, input, slice, run, options, BPPARAM = NULL,
                             progress = FALSE) {
  if (runs_serially(BPPARAM)) BPPARAM <- NULL
  if (is.null(BPPARAM) && isTRUE(progress) && n > progress_chunk) {
    return(engine_with_progress(n, input, slice, run, options))
  }
  if (is.null(BPPARAM) || n < 2L) {
    return(get(run)(input, options))
  }
  if (isTRUE(progress)) {
    shown <- BiocParallel::bpprogressbar(BPPARAM)
    BiocParallel::bpprogressbar(BPPARAM) <- TRUE
    on.exit(BiocParallel::bpprogressbar(BPPARAM) <- shown, add = TRUE)
  }
  n_chunks <- min(n, chunk_count(BPPARAM))
  # Contiguous runs of features, so the chunks bind back in feature order;
  # each slice is cut from its bounds, without an index per feature.
  ends <- (as.double(seq_len(n_chunks)) * n) %/% n_chunks
  starts <- c(0, ends[-n_chunks]) + 1
  lib <- dirname(getNamespaceInfo("Zarvo", "path"))
  if (workers_are_forked(BPPARAM)) {
    # The workers will be forked from this process after the input is put
    # where they look for it, so each job is only the bounds of its rows and
    # cuts its own slice: the main process neither copies the chunks nor
    # serialises them, which on millions of features was the largest serial
    # step left around the engine.
    #
    # Where the result's columns are known, the workers write their rows
    # into memory the main process shares with them and send nothing back:
    # the main process then holds each column once, not three times (the
    # bytes received, the parts made from them and the columns bound).
    columns <- shared_result_columns[[run]]
    shared <- NULL
    if (!is.null(columns)) {
      shared <- .Call(C_nbinom_shared_columns, as.double(n), columns)
      on.exit(.Call(C_nbinom_shared_release, shared), add = TRUE)
    }
    token <- share_with_forks(list(input = input, slice = slice, run = run,
                                   options = options, starts = starts,
                                   ends = ends, shared = shared,
                                   columns = names(columns)))
    on.exit(rm(list = token, envir = forked_inputs), add = TRUE)
    parts <- BiocParallel::bplapply(
      seq_len(n_chunks), forked_chunk_worker, token = token, lib = lib,
      BPPARAM = BPPARAM
    )
    if (is.null(shared)) return(bind_parts(parts))
    rm(parts)
    out <- .Call(C_nbinom_shared_read, shared)
    names(out) <- names(columns)
    return(out)
  }
  slices <- lapply(seq_len(n_chunks), function(j) {
    slice(input, starts[j], ends[j])
  })
  parts <- BiocParallel::bplapply(
    slices, chunk_worker, run = run, options = options, lib = lib,
    BPPARAM = BPPARAM
  )
  rm(slices)
  bind_parts(parts)
}

# Whether a test on BPPARAM runs in this process: NULL, or one forked
# worker, which would be this process's copy doing the same work (and
# BiocParallel runs such a back end in this process unless told not to), so
# that no chunk of the whole table is cut for it.
runs_serially <- function(BPPARAM) {
  is.null(BPPARAM) ||
    (workers_are_forked(BPPARAM) && BiocParallel::bpnworkers(BPPARAM) <= 1L)
}

# Chunks for one call on BPPARAM. BiocParallel runs the elements it is given
# as tasks, one task's elements one after another on one worker: by default
# (`tasks = 0`) it makes one task per worker, and with `tasks = n` n of them.
# More chunks than tasks would balance nothing and cost a worker's forced
# collection after each (on millions of features some 0.05 s apiece) besides
# the engine's own cost per call; so the chunks are the tasks, except where
# every element is a task of its own (`tasks = NA`), where a few per worker
# even out features of very different cost.
chunk_count <- function(BPPARAM) {
  tasks <- BiocParallel::bptasks(BPPARAM)
  workers <- BiocParallel::bpnworkers(BPPARAM)
  if (is.na(tasks)) return(chunks_per_worker * workers)
  if (tasks == 0L) workers else tasks
}

# Whether BPPARAM's workers for the next call are forked from this process
# when the call starts: a MulticoreParam not yet started (bpstart() forks
# its workers at that moment instead, and they see only what was sent), or
# one that falls back to running serially here. Such workers see this
# process's memory as it was at the fork, without its being copied.
workers_are_forked <- function(BPPARAM) {
  .Platform$OS.type != "windows" && inherits(BPPARAM, "MulticoreParam") &&
    !BiocParallel::bpisup(BPPARAM)
}

# What the jobs of one call to forked workers read, by the token the jobs
# carry. Entries live for the one call that made them (its on.exit removes
# them), so a call nested in another's job gets its own token.
forked_inputs <- new.env(parent = emptyenv())

share_with_forks <- function(job) {
  forked_inputs$.calls <- (if (is.null(forked_inputs$.calls)) 0 else
    forked_inputs$.calls) + 1
  token <- sprintf("call%.0f_%d", forked_inputs$.calls, Sys.getpid())
  assign(token, job, envir = forked_inputs)
  token
}

# Job j of a call shared with share_with_forks(), as a forked worker runs it.
run_forked_chunk <- function(token, j) {
  job <- get0(token, envir = forked_inputs, inherits = FALSE)
  if (is.null(job)) {
    stop("internal: a forked worker does not see its call's input",
         call. = FALSE)
  }
  result <- get(job$run)(job$slice(job$input, job$starts[j], job$ends[j]),
                         job$options)
  if (is.null(job$shared)) return(result)
  if (!identical(names(result), job$columns)) {
    stop(sprintf("internal: %s gave the columns %s, not %s", job$run,
                 paste(names(result), collapse = ", "),
                 paste(job$columns, collapse = ", ")), call. = FALSE)
  }
  .Call(C_nbinom_shared_write, job$shared, as.double(job$starts[j]),
        unname(result))
  NULL
}

# The test of every row of `tables` (one table of both groups, as
# test_beside_table() takes it) on BPPARAM's workers, forked from this
# process (workers_are_forked()), with each row's log CPM beside its test:
# list(p, status, log_cpm) as nbinom_test_counts_finish() gives it. Each
# worker reads the table in place, as the fork left it, and draws its rows
# from a counter in the memory it shares with this process and the other
# workers, writing them there, until none are left: a worker forked last,
# or on a slower core, takes fewer rows, and no worker cuts a slice or
# allocates its results. `lib_size` and `cpm_dispersion` are the log CPM's,
# as ave_log_cpm() takes them.
test_on_forked_workers <- function(tables, lib_size, cpm_dispersion, options,
                                   BPPARAM) {
  columns <- shared_result_columns$engine_test_counts_log_cpm
  shared <- .Call(C_nbinom_shared_columns, as.double(nrow(tables$counts_a)),
                  columns)
  on.exit(.Call(C_nbinom_shared_release, shared), add = TRUE)
  job <- list(tables = tables, lib_size = as.double(lib_size),
              cpm_dispersion = as.double(log_cpm_dispersion(cpm_dispersion)),
              options = engine_options(options$method, options$eps, TRUE,
                                       options$mid_p, options$region,
                                       options$threads),
              shared = shared)
  token <- share_with_forks(job)
  on.exit(rm(list = token, envir = forked_inputs), add = TRUE)
  # One job per worker; a job that finds every row taken returns at once.
  BiocParallel::bplapply(
    seq_len(BiocParallel::bpnworkers(BPPARAM)), forked_dealt_worker,
    token = token, lib = dirname(getNamespaceInfo("Zarvo", "path")),
    BPPARAM = BPPARAM
  )
  out <- .Call(C_nbinom_shared_read, shared)
  names(out) <- names(columns)
  out
}

# A forked worker's share of test_on_forked_workers()'s rows.
run_dealt_rows <- function(token) {
  job <- get0(token, envir = forked_inputs, inherits = FALSE)
  if (is.null(job)) {
    stop("internal: a forked worker does not see its call's input",
         call. = FALSE)
  }
  t <- job$tables
  o <- job$options
  .Call(C_nbinom_test_counts_dealt, t$counts_a, t$dispersion, t$s_a, t$s_b,
        o$method, o$eps, o$log_p, o$mid_p, o$region, o$threads, t$columns_a,
        t$columns_b, job$lib_size, job$cpm_dispersion, job$shared)
}

# The columns, by name and type, of the engine wrappers whose results
# forked workers write into shared memory (see engine_in_chunks()); a
# wrapper not named here sends its results back to the main process.
shared_result_columns <- list(
  engine_test = list(p = double(), status = integer()),
  engine_test_counts = list(p = double(), status = integer()),
  engine_test_counts_log_cpm = list(p = double(), status = integer(),
                                    log_cpm = double()),
  log_cpm_of_table = list(log_cpm = double())
)

# The chunks' results bound into one of every feature, vector by vector.
bind_parts <- function(parts) {
  out <- lapply(names(parts[[1]]), function(name) {
    unlist(lapply(parts, `[[`, name), use.names = FALSE)
  })
  names(out) <- names(parts[[1]])
  out
}

# Features per engine call where a bar shows progress: some 0.1 to 1 s of
# work at the usual depths, so the bar moves while the calls' own cost stays
# small beside the tests.
progress_chunk <- 50000L

engine_with_progress <- function(n, input, slice, run, options) {
  starts <- seq.int(1, n, by = progress_chunk)
  ends <- pmin(starts + (progress_chunk - 1), n)
  bar <- progress_start(TRUE, n, "Testing features")
  parts <- vector("list", length(starts))
  for (j in seq_along(starts)) {
    parts[[j]] <- get(run)(slice(input, starts[j], ends[j]), options)
    progress_tick(bar, ends[j] - starts[j] + 1)
  }
  progress_done(bar)
  bind_parts(parts)
}

# Features from..to of six moment vectors, or of two count tables.
slice_features <- function(features, from, to) {
  lapply(features, `[`, seq.int(from, to))
}

slice_tables <- function(tables, from, to) {
  rows <- seq.int(from, to)
  # The names stay with the caller: sending them would cost more than the
  # counts.
  for (side in c("counts_a", "counts_b")) {
    if (is.null(tables[[side]])) next  # one table of both groups
    part <- tables[[side]][rows, , drop = FALSE]
    dimnames(part) <- NULL
    tables[[side]] <- part
  }
  if (length(tables$dispersion) != 1L) {
    tables$dispersion <- tables$dispersion[rows]
  }
  tables
}

# One chunk on a worker. A worker in another process may not have this
# package on its library path (the caller may have loaded it with
# `library(Zarvo, lib.loc = ...)`), and a function whose environment is the
# namespace would arrive there with the global environment in its place. So
# this function lives in the base environment and loads the namespace from
# the folder the caller's copy came from; where the namespace is already
# loaded (a forked worker, the serial back end) that costs nothing.
chunk_worker <- function(slice, run, options, lib) {
  ns <- loadNamespace("Zarvo", lib.loc = lib)
  get(run, envir = ns)(slice, options)
}
environment(chunk_worker) <- baseenv()

forked_chunk_worker <- function(j, token, lib) {
  ns <- loadNamespace("Zarvo", lib.loc = lib)
  get("run_forked_chunk", envir = ns)(token, j)
}
environment(forked_chunk_worker) <- baseenv()

forked_dealt_worker <- function(j, token, lib) {
  ns <- loadNamespace("Zarvo", lib.loc = lib)
  get("run_dealt_rows", envir = ns)(token)
}
environment(forked_dealt_worker) <- baseenv()
