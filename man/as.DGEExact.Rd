\name{as.DGEExact}
\alias{as.DGEExact}
\alias{as.DGEExact.exact_test_results}
\alias{plotMD.exact_test_results}
\title{The Results Table as edgeR's DGEExact, for edgeR's Tools}
\description{
  \code{as.DGEExact} turns the table of \code{\link{exact_test}} into the
  object edgeR's \code{exactTest} returns, so that \code{topTags},
  \code{decideTests}, \code{plotMD} and \code{plotSmear} work on it as
  they do on \code{exactTest}'s result. \code{plotMD} also takes the table
  itself (a method for limma's generic, registered when limma is loaded).
}
\usage{
as.DGEExact(x, ...)

\method{as.DGEExact}{exact_test_results}(x, ...)

\method{plotMD}{exact_test_results}(object, ...)
}
\arguments{
  \item{x, object}{an \code{exact_test_results} table from
    \code{\link{exact_test}}.}
  \item{\dots}{unused by \code{as.DGEExact} (an unknown argument is an
    error); for \code{plotMD}, the arguments of edgeR's \code{plotMD} for a
    \code{DGEExact}.}
}
\details{
  The \code{DGEExact} holds what \code{exactTest} would: a \code{table} with
  \code{logFC}, \code{logCPM} and \code{PValue} (natural p-values, also
  for a table made with \code{log.p = TRUE}), the \code{comparison} (the
  levels of groups A and B) and the annotation as \code{genes}. As in
  \code{exactTest}'s result, only the tested features are in it: rows
  without a p-value (filtered, or with an \code{NA} count) are left out.
}
\value{
  \code{as.DGEExact}: an edgeR \code{DGEExact} object. \code{plotMD}: as
  edgeR's \code{plotMD} for a \code{DGEExact}.
}
\seealso{\code{\link{exact_test}}, \code{\link{print.exact_test_results}}}
\examples{
if (requireNamespace("edgeR", quietly = TRUE)) {
  set.seed(5)
  counts <- matrix(rnbinom(6 * 300, mu = rep(exp(runif(300, 1, 8)), 6),
                           size = 10), 300,
                   dimnames = list(sprintf("gene\%03d", 1:300), NULL))
  counts[1:15, 4:6] <- 4 * counts[1:15, 4:6]
  res <- exact_test(counts, rep(c("ctrl", "trt"), each = 3))
  et <- as.DGEExact(res)
  edgeR::topTags(et, n = 5)
  summary(limma::decideTests(et, lfc = 1))
  limma::plotMD(res)
  edgeR::plotSmear(et)
}
}
\keyword{htest}
