# Progress on long runs. `progress = NULL` shows a bar in an interactive
# session only, and cli shows it only once a run has taken a couple of
# seconds (its option cli.progress_show_after), so short calls stay quiet;
# TRUE asks for it anywhere (a log of a batch run), FALSE never.

check_progress <- function(progress) {
  if (!is.null(progress) &&
      (!is.logical(progress) || length(progress) != 1L || is.na(progress))) {
    stop("`progress` must be NULL (in interactive sessions), TRUE or FALSE",
         call. = FALSE)
  }
  wanted <- if (is.null(progress)) interactive() else progress
  wanted && requireNamespace("cli", quietly = TRUE)
}

# A bar that belongs to the caller's frame, so that cli closes it when that
# frame exits, an error included; NULL where no bar is shown.
progress_start <- function(show, total, what) {
  if (!isTRUE(show)) return(NULL)
  cli::cli_progress_bar(what, total = total, clear = TRUE,
                        .envir = parent.frame())
}

progress_tick <- function(bar, by = 1) {
  if (!is.null(bar)) cli::cli_progress_update(id = bar, inc = by)
  invisible(NULL)
}

progress_done <- function(bar) {
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  invisible(NULL)
}
