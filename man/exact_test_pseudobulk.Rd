\name{exact_test_pseudobulk}
\alias{exact_test_pseudobulk}
\alias{print.pseudobulk_results}
\alias{summary.pseudobulk_results}
\alias{plot.pseudobulk_results}
\title{Exact Tests of Each Cluster's Pseudobulk Samples Between Two
  Conditions}
\description{
  Sums each sample's cells per cluster (\code{\link{pseudobulk}}), then
  tests every cluster's pseudobulk samples between two conditions with the
  one-call route of \code{\link{exact_test}} (filtering, normalisation and
  dispersions per cluster), and returns one table of all clusters with the
  cluster's own FDR and a global FDR over all clusters.
}
\usage{
exact_test_pseudobulk(x, sample, cluster, condition, pair = NULL,
                      assay = "counts", min_cells = 10, min_samples = 2,
                      progress = NULL, ...)

\method{print}{pseudobulk_results}(x, n = 10, fdr = 0.05, ...)

\method{summary}{pseudobulk_results}(object, fdr = 0.05,
        fdr_type = c("cluster", "global"), ...)

\method{plot}{pseudobulk_results}(x, fdr = 0.05,
     fdr_type = c("cluster", "global"), ncol = NULL, legend = FALSE, ...)
}
\arguments{
  \item{x}{for \code{exact_test_pseudobulk}, the cell counts as for
    \code{\link{pseudobulk}}; for the methods, its result.}
  \item{object}{the result of \code{exact_test_pseudobulk}.}
  \item{sample, cluster, condition, assay, min_cells}{as for
    \code{\link{pseudobulk}}; for a \code{SingleCellExperiment}, names of
    columns of its \code{colData}.}
  \item{pair}{the two conditions to compare, the reference first; with
    \code{NULL} there must be two.}
  \item{min_samples}{a cluster is tested only where each condition has at
    least this many pseudobulk samples (after \code{min_cells}); the
    others are named in a message.}
  \item{progress}{a progress bar over the clusters: \code{NULL} in
    interactive sessions only, \code{TRUE}, or \code{FALSE}.}
  \item{\dots}{for \code{exact_test_pseudobulk}, arguments of
    \code{\link{exact_test}} (\code{dispersion}, \code{normalize},
    \code{filter}, \code{method}, \code{log.p}, \code{BPPARAM}, ...); for
    \code{print}, passed to \code{print.data.frame}; for \code{plot}, to
    \code{\link{plot.exact_test_results}}.}
  \item{n}{the number of rows of the table shown.}
  \item{fdr}{the FDR below which a feature counts as up or down.}
  \item{fdr_type}{\code{"cluster"} for each cluster's own FDR,
    \code{"global"} for the FDR over all clusters.}
  \item{ncol}{the number of plots per row.}
  \item{legend}{where to draw each plot's legend, or \code{FALSE}.}
}
\details{
  Each cluster's messages (the steps done) are shown with its name. The
  cluster's \code{FDR} is Benjamini and Hochberg's over its own features;
  \code{FDR_global} is the same adjustment over the tested features of all
  clusters together, the one to use when all clusters are searched as one
  family. With \code{log.p = TRUE} both are natural logarithms.
}
\value{
  A \code{pseudobulk_results} object: a data.frame with one row per
  cluster and feature, the columns \code{cluster} and \code{feature}, the
  columns of an \code{exact_test_results} table, and \code{FDR_global}.
  Its attributes hold each cluster's own table (\code{"clusters"}), the
  pseudobulk samples tested and left out, and the clusters not tested.
  \code{summary} gives a table of Down, NotSig and Up per cluster;
  \code{plot} draws each cluster's MA plot side by side, on one scale.
}
\seealso{\code{\link{pseudobulk}}, \code{\link{exact_test}}.}
\examples{
set.seed(3)
n_cells <- 400
donor <- rep(paste0("d", 1:8), length.out = n_cells)
status <- ifelse(donor \%in\% paste0("d", 1:4), "healthy", "sick")
type <- rep(c("T", "B"), each = n_cells / 2)
mu <- rep(c(rep(4, 5), rep(1, 45)), n_cells) *
  ifelse(rep(status == "sick", each = 50) & rep(1:50 <= 5, n_cells), 3, 1)
cells <- matrix(rnbinom(50 * n_cells, mu = mu, size = 2), 50, n_cells,
                dimnames = list(paste0("gene", 1:50), NULL))
res <- exact_test_pseudobulk(cells, donor, type, status, min_cells = 5,
                             dispersion = 0.05, filter = FALSE)
res
summary(res, fdr_type = "global")
}
