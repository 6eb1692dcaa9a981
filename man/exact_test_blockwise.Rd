\name{exact_test.dgCMatrix}
\alias{exact_test.dgCMatrix}
\alias{exact_test.DelayedMatrix}
\title{Exact Test of Sparse and On-Disk Count Tables, Read in Blocks}
\description{
  \code{exact_test} for a sparse \code{dgCMatrix} or any
  \code{DelayedMatrix} (an HDF5-backed \code{HDF5Matrix}, a TileDB-backed
  one, a delayed subset or sum of such). The route is the one of a plain
  count matrix (filtering, TMM normalisation, dispersions, the test and its
  table), and the table is the same, to the last bit; but the counts are
  read one block of rows (for TMM, of columns) at a time, so that the
  memory used grows with the block and not with the table.
}
\usage{
\method{exact_test}{dgCMatrix}(x, group, pair = NULL, dispersion = NULL,
           size_factors = NULL, normalize = c("TMM", "none"),
           filter = TRUE, annotation = NULL, method = c("exact", "walk"),
           eps = 0, log.p = FALSE, mid.p = FALSE,
           rejection.region = c("smallp", "doubletail", "deviance"),
           threads = 1L, BPPARAM = NULL, progress = NULL, BPREDO = NULL,
           ...)

\method{exact_test}{DelayedMatrix}(x, group, pair = NULL, dispersion = NULL,
           size_factors = NULL, normalize = c("TMM", "none"),
           filter = TRUE, annotation = NULL, method = c("exact", "walk"),
           eps = 0, log.p = FALSE, mid.p = FALSE,
           rejection.region = c("smallp", "doubletail", "deviance"),
           threads = 1L, BPPARAM = NULL, progress = NULL, BPREDO = NULL,
           ...)
}
\arguments{
  \item{x}{the counts, features x samples: a \code{dgCMatrix} or a
    \code{DelayedMatrix}. Counts must be at least 0 (or \code{NA}); values
    that are not whole numbers are rounded, with a warning.}
  \item{group, pair, dispersion, size_factors, normalize, filter,
    annotation, method, eps, log.p, mid.p, rejection.region, threads}{as
    for the matrix method of \code{\link{exact_test}}.}
  \item{BPPARAM}{\code{NULL} (serial) or a BiocParallel back end. Where
    \code{x} refers to data in a file (a small R object, such as an
    \code{HDF5Matrix}), each job gets the reference and a range of rows and
    reads those rows itself; otherwise the blocks are read here and the
    features' moments are spread over the workers.}
  \item{progress}{\code{NULL} shows progress bars in interactive sessions
    only, \code{TRUE} everywhere, \code{FALSE} never (needs cli).}
  \item{BPREDO}{the error of a call whose jobs failed (class
    \code{"zarvo_jobs_failed"}): the same call with it runs only the jobs
    that did not finish.}
  \item{\dots}{unused; an unknown argument is an error.}
}
\details{
  \strong{Blocks.} The blocks are those of DelayedArray's block
  processing: as many whole rows as \code{DelayedArray::getAutoBlockSize()}
  bytes hold (100 MB by default), set with
  \code{DelayedArray::setAutoBlockSize()}. A \code{dgCMatrix} is read
  with Matrix alone, in blocks of the same size, so DelayedArray need not
  be installed for it. The passes over the rows check
  the counts (an error names the user's row and column), keep the column
  totals and each group's sums, apply \code{edgeR::filterByExpr} block by
  block with the totals of the whole table (its rule is one per row), and
  give each feature's average log CPM, moments and p-value. TMM compares
  whole columns, so it reads blocks of columns, twice: once for the upper
  quartiles that choose the reference sample, once for the factors; its
  arithmetic is \code{edgeR::calcNormFactors}', so the factors are the
  same numbers. Sums of whole counts are exact in any order, which makes
  the whole table identical to that of the dense route.

  \strong{Dispersions.} \code{edgeR::estimateDisp} pools all features (a
  common value, a trend along abundance and each feature's likelihood
  shrunk towards it) and needs them as one dense table: without
  \code{dispersion}, the kept features are made dense for that step only,
  and the message says so. Give \code{dispersion} (for example estimated
  on a subset, or from an earlier run) to keep every step in blocks.

  \strong{Cluster back ends.} With \code{BiocParallel::BatchtoolsParam} on
  a scheduler, the nodes must see the same files as this session: the
  registry folder (\code{file.dir}, under the working directory by
  default), the library the package is installed in, and the file behind
  \code{x}, at the same paths. A job that fails or is lost is run once
  more; if it fails again the call stops with an error that names the rows
  not tested, never returning a partial table. That error keeps the
  finished jobs: after mending the cause, pass it as \code{BPREDO}.
}
\value{An \code{exact_test_results} table, as \code{\link{exact_test}}.}
\seealso{\code{\link{exact_test}}, \code{\link{exact_test_pseudobulk}}.}
\examples{
# A sparse table in memory needs Matrix only; an HDF5-backed one is read
# the same way, from HDF5Array::HDF5Array(path, name).
if (requireNamespace("Matrix", quietly = TRUE)) {
  set.seed(1)
  dense <- matrix(rnbinom(600, mu = 40, size = 5), 100, 6)
  sparse <- Matrix::Matrix(dense, sparse = TRUE)
  res <- exact_test(sparse, rep(c("a", "b"), each = 3), dispersion = 0.2)
  head(res)
}
}
