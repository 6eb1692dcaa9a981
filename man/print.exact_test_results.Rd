\name{print.exact_test_results}
\alias{print.exact_test_results}
\alias{summary.exact_test_results}
\alias{plot.exact_test_results}
\alias{exact_test_results}
\title{Print, Summarise and Plot the Results of an Exact Test}
\description{
  Methods for the table that \code{\link{exact_test}} returns: \code{print}
  shows the comparison, how many features pass the FDR threshold and the
  most significant features; \code{summary} counts the features called up,
  down or not significant; \code{plot} draws an MA plot, the fold change
  against the average abundance, with the significant features in colour.
}
\usage{
\method{print}{exact_test_results}(x, n = 10, fdr = 0.05, ...)

\method{summary}{exact_test_results}(object, fdr = 0.05, ...)

\method{plot}{exact_test_results}(x, fdr = 0.05,
     col = c(Down = "#2166AC", NotSig = "grey60", Up = "#B2182B"),
     pch = 16, cex = 0.6, main = NULL,
     xlab = "Average log2 CPM", ylab = "log2 fold change (B / A)",
     legend = "topright", ...)
}
\arguments{
  \item{x, object}{an \code{exact_test_results} table from
    \code{\link{exact_test}}.}
  \item{n}{how many of the features with the smallest p-values to show.}
  \item{fdr}{the FDR below which a feature counts as significant, a number
    above 0 and at most 1. Results with \code{log.p = TRUE} are compared
    with \code{log(fdr)}.}
  \item{col}{the colours of the features called down, not significant and
    up, named \code{Down}, \code{NotSig} and \code{Up}.}
  \item{pch, cex, xlab, ylab}{passed to \code{\link{plot.default}}.}
  \item{main}{the title; \code{NULL} names the comparison after the two
    groups' levels, for example \dQuote{liver (B) vs kidney (A)}.}
  \item{legend}{where to put the legend (a keyword of
    \code{\link{legend}}), or \code{NULL} or \code{FALSE} for none.}
  \item{\dots}{for \code{print}, passed to \code{print.data.frame} (for
    example \code{digits}); for \code{plot}, further graphical parameters
    (without \code{ylim}, the range of \code{logFC} and 0, with room above
    for the legend); unused by \code{summary}.}
}
\details{
  A feature is called \emph{Up} when its FDR is below \code{fdr} and its
  \code{logFC} is above 0 (more in group B), \emph{Down} when its FDR is
  below \code{fdr} and its \code{logFC} is not above 0, and \emph{NotSig}
  otherwise; features whose FDR is \code{NA} (an \code{NA} count) are
  counted apart by \code{print} and \code{summary}, and drawn as not
  significant by \code{plot}.

  The table is a data.frame: sort it with \code{res[order(res$PValue), ]},
  select with \code{subset(res, FDR < 0.05)}, or drop the class with
  \code{as.data.frame(res)}. A selection of columns without the test's
  columns prints as a plain data.frame.
}
\value{
  \code{print} and \code{plot} return \code{x} invisibly. \code{summary}
  returns a one-column \code{\link{table}} with rows \code{Down},
  \code{NotSig} and \code{Up} (and \code{NA} when some FDR is \code{NA}),
  its column named \dQuote{B-A} after the two groups, as edgeR's summary of
  \code{decideTests}.
}
\seealso{\code{\link{exact_test}}}
\examples{
set.seed(2)
n <- 300
mu <- exp(runif(n, log(5), log(5000)))
fold <- rep(c(1, 3, 1 / 3), c(270, 20, 10))
counts <- cbind(matrix(rnbinom(n * 3, mu = mu, size = 20), n),
                matrix(rnbinom(n * 4, mu = mu * fold, size = 20), n))
rownames(counts) <- sprintf("gene\%03d", 1:n)
res <- exact_test(counts, rep(c("A", "B"), c(3, 4)), dispersion = 0.05)

print(res, n = 5)
summary(res)
summary(res, fdr = 0.01)
plot(res, main = "B vs A")
subset(res, FDR < 0.001)
}
\keyword{htest}
\keyword{hplot}
