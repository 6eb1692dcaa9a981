# The counts of a SummarizedExperiment (or a SingleCellExperiment), for
# every route that takes one: its package is checked for, and `assay` must
# name one of its assays, with the same error wherever it is given.
summarized_assay <- function(x, assay) {
  if (!requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    stop("a SummarizedExperiment needs its package, which is not installed",
         call. = FALSE)
  }
  if (!is.character(assay) || length(assay) != 1L ||
      !assay %in% SummarizedExperiment::assayNames(x)) {
    stop(sprintf("`assay` must name one of the assays of `x` (%s)",
                 paste(SummarizedExperiment::assayNames(x), collapse = ", ")),
         call. = FALSE)
  }
  SummarizedExperiment::assay(x, assay, withDimnames = TRUE)
}
