\name{print.exact_test_results}
\alias{print.exact_test_results}
\alias{summary.exact_test_results}
\alias{plot.exact_test_results}
\alias{exact_test_results}
\alias{top_features}
\title{Print, Summarise and Plot the Results of an Exact Test}
\description{
  Methods for the table that \code{\link{exact_test}} returns: \code{print}
  shows the comparison, the steps done before the test, how many features
  pass the FDR threshold and the most significant features;
  \code{top_features} returns those rows; \code{summary} counts the
  features called up, down or not significant; \code{plot} draws an MA
  plot, the fold change against the average abundance, with the significant
  features in colour.
}
\usage{
\method{print}{exact_test_results}(x, n = 10, fdr = 0.05, lfc = 0,
      digits = getOption("digits"), ...)

top_features(x, n = 10)

\method{summary}{exact_test_results}(object, fdr = 0.05, lfc = 0, ...)

\method{plot}{exact_test_results}(x, fdr = 0.05, lfc = 0,
     col = c(Down = "#2166AC", NotSig = "grey60", Up = "#B2182B"),
     pch = 16, cex = 0.6, main = NULL,
     xlab = "Average log2 CPM", ylab = "log2 fold change (B / A)",
     legend = "topright", ...)
}
\arguments{
  \item{x, object}{an \code{exact_test_results} table from
    \code{\link{exact_test}}.}
  \item{n}{how many of the features with the smallest p-values to show: a
    whole number from 0, or \code{Inf} for all.}
  \item{fdr}{the FDR below which a feature counts as significant, a number
    above 0 and at most 1. Results with \code{log.p = TRUE} are compared
    with \code{log(fdr)}.}
  \item{lfc}{the smallest absolute log2 fold change a significant feature
    must also have to be called up or down, as in edgeR's
    \code{decideTests}; 0 for none.}
  \item{digits}{passed to \code{print.data.frame}.}
  \item{col}{the colours of the features called down, not significant and
    up, named \code{Down}, \code{NotSig} and \code{Up}.}
  \item{pch, cex, xlab, ylab}{passed to \code{\link{plot.default}}.}
  \item{main}{the title; \code{NULL} names the comparison after the two
    groups' levels, for example \dQuote{liver (B) vs kidney (A)}.}
  \item{legend}{where to put the legend (a keyword of
    \code{\link{legend}}), or \code{NULL} or \code{FALSE} for none.}
  \item{\dots}{for \code{plot}, further graphical parameters (without
    \code{ylim}, the range of \code{logFC} and 0, with room above for the
    legend); for \code{print} and \code{summary}, none (an unknown argument
    is an error, not ignored).}
}
\details{
  A feature is called \emph{Up} when its FDR is below \code{fdr}, its
  absolute \code{logFC} is at least \code{lfc} and its \code{logFC} is
  above 0 (more in group B), \emph{Down} when the same holds with a
  \code{logFC} not above 0, and \emph{NotSig} otherwise; features whose FDR
  is \code{NA} (not tested: filtered, or an \code{NA} count) are counted
  apart by \code{print} and \code{summary}, and drawn as not significant by
  \code{plot}, whose legend counts them apart too.

  The top features are ordered by \code{logPValue}, the exact log
  p-value, then by the larger absolute \code{logFC}: where many p-values
  underflow to 0 their order is still that of their evidence. A table
  without rows prints, summarises and plots with a message.

  The table is a data.frame: sort it with \code{res[order(res$PValue), ]},
  select with \code{subset(res, FDR < 0.05)}, or drop the class with
  \code{as.data.frame(res)}. A selection of columns without the test's
  columns prints as a plain data.frame.
}
\value{
  \code{print} and \code{plot} return \code{x} invisibly.
  \code{top_features} returns the top \code{n} rows as a data.frame. \code{summary}
  returns a one-column \code{\link{table}} with rows \code{Down},
  \code{NotSig} and \code{Up} (and \code{NA} when some FDR is \code{NA}),
  its column named \dQuote{B-A} after the two groups, as edgeR's summary of
  \code{decideTests}.
}
\seealso{\code{\link{exact_test}}; \code{\link{as.DGEExact}} for edgeR's
  \code{topTags}, \code{decideTests}, \code{plotMD} and \code{plotSmear}.}
\examples{
set.seed(2)
n <- 300
mu <- exp(runif(n, log(5), log(5000)))
fold <- rep(c(1, 3, 1 / 3), c(270, 20, 10))
counts <- cbind(matrix(rnbinom(n * 3, mu = mu, size = 20), n),
                matrix(rnbinom(n * 4, mu = mu * fold, size = 20), n))
rownames(counts) <- sprintf("gene\%03d", 1:n)
res <- exact_test(counts, rep(c("A", "B"), c(3, 4)), dispersion = 0.05,
                  normalize = "none", filter = FALSE)

print(res, n = 5)
top_features(res, n = 3)
summary(res)
summary(res, fdr = 0.01, lfc = 1)
plot(res, main = "B vs A")
subset(res, FDR < 0.001)
}
\keyword{htest}
\keyword{hplot}
