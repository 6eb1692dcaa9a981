\name{pseudobulk}
\alias{pseudobulk}
\alias{print.pseudobulk}
\title{Pseudobulk Counts: Cells Summed per Sample Within Each Cluster}
\description{
  Sums a cell-level count table over the cells of each sample within each
  cluster (cell type), leaving out sums of fewer than \code{min_cells}
  cells.
}
\usage{
pseudobulk(x, sample, cluster = NULL, condition = NULL, assay = "counts",
           min_cells = 10)

\method{print}{pseudobulk}(x, ...)
}
\arguments{
  \item{x}{the cell counts, features x cells: a \code{SingleCellExperiment}
    (or any \code{SummarizedExperiment}), or a matrix, \code{dgCMatrix} or
    \code{DelayedMatrix}.}
  \item{sample, cluster, condition}{each cell's sample, cluster and
    condition: for a \code{SummarizedExperiment}, names of columns of its
    \code{colData}; otherwise one label per cell. \code{cluster = NULL}
    puts all cells in one cluster, \code{"all"}. Each sample has one
    condition.}
  \item{assay}{the assay of a \code{SummarizedExperiment} holding the
    counts.}
  \item{min_cells}{pseudobulk samples of fewer cells are left out: a sum of
    a handful of cells is too noisy to stand beside the others.}
  \item{\dots}{unused.}
}
\details{
  The sums are a sparse matrix product for a \code{dgCMatrix}, base R's
  \code{rowsum} for a matrix and DelayedArray's block-wise \code{colsum}
  for a \code{DelayedMatrix}: a sparse or on-disk table is never made
  dense. Sums of whole counts are exact, so all give the same numbers.
}
\value{
  A \code{pseudobulk} object: a list with \code{counts} (features x
  pseudobulk samples, named \code{cluster.sample}, ordered by cluster then
  sample), \code{samples} (a data.frame of each column's sample, cluster,
  number of cells and condition), \code{dropped} (the same for the sums
  left out) and \code{min_cells}.
}
\seealso{\code{\link{exact_test_pseudobulk}}.}
\examples{
set.seed(2)
cells <- matrix(rpois(50 * 120, 2), 50, 120)
bulk <- pseudobulk(cells, sample = rep(paste0("d", 1:4), 30),
                   cluster = rep(c("T", "B"), each = 60), min_cells = 10)
bulk
head(bulk$samples)
}
