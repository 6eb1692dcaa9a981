\name{nbinom_exact_test_counts}
\alias{nbinom_exact_test_counts}
\title{Exact Negative Binomial Test on Two Count Tables}
\description{
  Runs \code{\link{nbinom_exact_test}} for each feature of two count tables
  (features x samples, one table per group), deriving each group's mean and
  variance from a pooled mean, the samples' size factors and a dispersion per
  feature.
}
\usage{
nbinom_exact_test_counts(counts_a, counts_b, dispersion,
                         size_factors_a = 1, size_factors_b = 1,
                         method = c("exact", "walk"), eps = 0,
                         log.p = FALSE, mid.p = FALSE,
                         rejection.region = c("smallp", "doubletail",
                                              "deviance"),
                         threads = 1L, BPPARAM = NULL, block = NULL,
                         model = c("moments", "samples"),
                         block.statistic = c("weighted", "sum"))
}
\arguments{
  \item{counts_a, counts_b}{the counts of group A and of group B: numeric
    matrices or data frames with one row per feature and one column per
    sample, or plain vectors (see Shapes). Counts must be finite,
    non-negative whole numbers or \code{NA}.}
  \item{dispersion}{negative binomial dispersion, one for all features or
    one per feature: a sample's count has variance
    \eqn{\mu + \phi \mu^2}{mu + dispersion * mu^2}. Finite and at least 0;
    0 is the Poisson limit. \code{NA} (a dispersion that could not be
    estimated) makes its feature's p-value \code{NA}.}
  \item{size_factors_a, size_factors_b}{positive, finite size factors of the
    samples of each group, of length 1 (recycled) or the number of columns:
    each sample's effective library size, for an edgeR \code{DGEList}
    \code{lib.size * norm.factors}. Only their ratios matter: multiplying
    every size factor of both groups by the same positive number gives the
    same p-values, so factors around 1 and library sizes in reads are
    equally good.}
  \item{method, eps, log.p, mid.p, rejection.region, threads, BPPARAM}{as
    for \code{\link{nbinom_exact_test}}: the summation method
    (\code{"exact"} or \code{"walk"}), the walk's \code{eps}, p-values as
    natural logarithms, Lancaster's mid-p-value (exact method only), the
    rejection region (\code{"smallp"}, the default; \code{"doubletail"},
    edgeR's default; or \code{"deviance"}, the conditional likelihood-ratio
    test: see Rejection regions there), the number of native threads, and a
    \pkg{BiocParallel} back end.}
  \item{block}{\code{NULL}, or the block (patient, litter, batch) of each
    sample: a factor or vector with one value per column of \code{counts_a}
    and then of \code{counts_b}, no \code{NA}. Gives the stratified test
    (see Blocks). A block without samples in both groups is left out, with
    a message.}
  \item{model}{how a group's summed count is modelled: \code{"moments"}
    (the default, the published comparison), one negative binomial with the
    sum's mean and variance; or \code{"samples"}, the exact convolution of
    the group's samples' own negative binomials (means \eqn{q s_j}, the one
    dispersion), which differs from \code{"moments"} only where a group's
    size factors differ (and is then identical to it). Its cost grows
    with each feature's total (see the \code{model} argument of
    \code{\link{exact_test}} for what it measured).}
  \item{block.statistic}{with \code{block}, how the blocks' counts of group
    A make the statistic: \code{"weighted"} (the default), each weighted by
    the information it carries, or \code{"sum"}, their plain sum (see
    Blocks). Both are exact; with one block they are the same test.}
}
\section{Blocks and the samples model}{
  With \code{block}, the test is stratified: in each block, \eqn{q} is the
  pooled mean of count / size factor over that block's samples alone, and
  group A's count given the block's total has that block's split
  distribution (under \code{model}). The statistic is \eqn{T = \sum_j w_j
  k_{Aj}}{T = sum_j w_j k_Aj}, group A's count \eqn{k_{Aj}}{k_Aj} in each
  block \eqn{j} times a whole weight \eqn{w_j} (see the weights below);
  its null distribution given every block's total is the convolution of
  the blocks' split distributions, each placed on its lattice \eqn{w_j k},
  computed in log space,
  or, where the blocks are wide, all at once by fast Fourier transforms
  whose proven error bounds (with exponential tilting toward the tails)
  must place every value in or out of the rejection region and keep p
  within \eqn{10^{-11}} of the exact convolution's; where they do not, the
  direct convolution is used. Each block's distribution, and each partial
  convolution, may be cut where
  its values fall below \eqn{e^{-L}} of its largest; the mass cut is
  summed exactly, and \eqn{L} is widened until that mass is below
  \eqn{10^{-20}} of the observed value's probability, so every p-value (and
  log p far below the smallest double) is exact to far beyond the
  \eqn{10^{-10}} of the two-group test. With one block (or one block
  whose total is above 0) the result is the two-group test's, bit for bit.

  Every \code{rejection.region} applies over several blocks. A weighted sum
  over blocks has no deviance of its own (many sets of the blocks' splits
  give one value \eqn{t} of \eqn{T}, each with its own summed deviance), so
  the deviance region orders the values by their profile deviance, the
  least summed deviance of the blocks' splits that reach \eqn{t}:
  \deqn{D^*(t) = \min \{ \sum_j D_j(k_j) : 0 \le k_j \le n_j,
    \sum_j w_j k_j = t \},}{D*(t) = min { sum_j D_j(k_j) : 0 <= k_j <= n_j,
    sum_j w_j k_j = t },}
  over real splits \eqn{k_j} of each block's total \eqn{n_j}, with
  \eqn{D_j} block \eqn{j}'s split deviance as the two-group test defines it
  (\code{\link{nbinom_exact_test}}, Rejection regions). The region is every
  value whose \eqn{D^*}{D*} is at least the observed value's (ties within
  \eqn{10^{-10}} of it, relative, count half with \code{mid.p}); p is its
  mass under the blocks' convolution, direct or by transforms as above.
  Any ordering that depends only on \eqn{t} and on what the test
  conditions on (the blocks' totals, size factors and the dispersion)
  keeps the test exact; this one is the two-group test's own deviance
  where there is one block (\eqn{D^*(k) = D(k)}{D*(k) = D(k)}, and the
  result is that test's bit for bit), reads \eqn{t} as the blocks would
  most plausibly share it out, and is convex in \eqn{t}: the region is the
  two tails \eqn{t \le L}{t <= L} and \eqn{t \ge R}{t >= R}, found by
  bisection on \eqn{D^*}{D*}, each value of which is one root in the
  multiplier \eqn{\lambda} of \eqn{D_j'(k_j) = \lambda w_j}{D_j'(k_j) =
  lambda w_j}. The deviance serves both models: the splits are ordered by
  the same deviance as under the moments model (each group's summed count
  against its null mean, as one negative binomial with the sum's mean and
  variance), and \code{model = "samples"} changes only the probabilities
  the region sums, so the test is exact under that model, with
  \code{mid.p} and \code{log.p} as elsewhere; where each group's library
  sizes are equal it is the moments model's result exactly. The blocked
  test and the samples model take \code{method = "exact"} only and run on \code{threads} native
  threads (they ignore \code{BPPARAM}).

  The weights. With \code{block.statistic = "sum"} every \eqn{w_j} is 1:
  A's count summed over the blocks. That gives each count the same say,
  but under overdispersion a block with many reads knows little more about
  the fold change than one with fewer: the conditional score for a fold
  change common to the blocks is, in block \eqn{j}, A's count times
  \eqn{c_j = \mu_{Aj}/v_{Aj} + \mu_{Bj}/v_{Bj}}{c_j = mu_Aj / var_Aj + mu_Bj
  / var_Bj} (\eqn{= 1/(1 + \phi q_j S^{(2)}_{Aj}/S_{Aj})} plus the same for
  B, with \eqn{S} and \eqn{S^{(2)}} the group's summed size factors and
  their squares), so the sum lets the patients with the most reads drown
  the others. \code{"weighted"}, the default, takes \eqn{w_j} from
  \eqn{c_j} at the level of the block's total, \eqn{q_j = n_j / (S_{Aj} +
  S_{Bj})}: the weights depend only on what the test conditions on (the
  block totals, the size factors and the dispersion), never on how a total
  splits, so the test stays exact. \eqn{c_j} is scaled so that the
  largest is \eqn{r}, rounded (at least 1) and divided by the weights'
  common divisor, with \eqn{r} the smallest of 1 to 8 whose weights keep
  99\% of the score's efficiency (the squared correlation of the statistic
  with the score, from each block's conditional variance of A's count as
  two normals give it). Where the blocks' \eqn{c_j} are nearly equal
  (low counts or dispersion) that is \eqn{r = 1}, the sum itself. On the
  paired design of the calibration vignette (6 patients, patient effects
  spread 4x, dispersions 0.02-0.2, 10,000 features) the weighted
  statistic kept the size (0.0496 and 0.0099 at 0.05 and 0.01) and raised
  the power at 5\% FDR from the sum's 0.151 to 0.188, above edgeR's
  \code{glmQLFTest} (0.173) and near its \code{glmFit} + \code{glmLRT}
  (0.198) at the same dispersions. It costs about twice the sum's time
  on that design (some 0.16 ms a feature on one core against 0.10), its
  convolution running over the weighted support, up to 8 times as wide.

  Cost: the blocked test forms every split of every block; a direct
  convolution's time grows with the product of the blocks' widths, the
  transforms' with their summed width times its logarithm. On 10,000
  features of 6 patients x 2 conditions with means 5-500 it took some
  0.16 ms a feature on one core (edgeR's \code{glmFit} + \code{glmLRT} on
  the same design 0.02 ms), under 1 ms at totals above 5,000. The samples
  model's recurrence runs over every count up to the total, one step per
  sample, up to totals of 30,000; beyond, each group's sum is a short
  mixture of negative binomials of one probability, whose cost does not
  grow with the total (the recurrence where it declines): about 2 times
  the moments model's time at per-sample means up to \eqn{10^3} with
  size factors spread 10x, about 4.3 times at means up to \eqn{10^4},
  and about 10 times on features of totals past \eqn{10^5} (some 40-55
  microseconds a feature)
  (\code{\link{exact_test}},
  argument \code{model}). A row's p does not depend on the rows tested
  with it, though their recurrences share the vector lanes.
}
\details{
  \strong{Moments.} For each feature, \eqn{q} is the pooled mean of
  count / size factor over all samples of both groups. A sample \eqn{j}
  with size factor \eqn{s_j} then has mean \eqn{q s_j}, and the sum of
  group \eqn{g}'s counts has mean
  \eqn{\mu_g = q \sum_j s_j}{mu_g = q * sum(s_j)} and variance
  \eqn{\mu_g + \phi q^2 \sum_j s_j^2}{mu_g + dispersion * q^2 * sum(s_j^2)}
  over its samples. The group sums and these moments are handed to
  \code{\link{nbinom_exact_test}}, whose rules for \code{NA}, zero totals
  and moments outside a method's model apply. With dispersion 0 the
  variance equals the mean: under the exact method the split is binomial
  with group A's share \eqn{\sum s_A / (\sum s_A + \sum s_B)}{sum(s_a) /
  (sum(s_a) + sum(s_b))} and the test is \code{\link{binom.test}}'s; the
  walk does not cover the Poisson limit and gives \code{NA} with a warning.

  With unit size factors this is the exact small-p test used for two groups
  of different sizes by edgeR's \code{exactTestBySmallP}.

  \strong{Shapes.} A matrix or data frame is features x samples. A plain
  vector (without dimensions) takes its shape from the other table:
  \itemize{
    \item beside a matrix with \eqn{m > 1} rows, a vector of length
      \eqn{m} is one count per feature (one sample); any other length is an
      error;
    \item beside a matrix with one row, it is that feature's samples;
    \item beside another plain vector, each is the samples of one feature,
      unless \code{dispersion} has more than one value, which is an error
      (for one sample per feature give one-column matrices, for example
      \code{cbind(counts_a)}).
  }
  One sample per group is a one-column matrix on each side. The two tables
  must then have the same number of rows, each at least one column.

  \strong{Feature names.} Rows are matched by position. Row names on one
  side only name the result; on both sides they must be the same names in
  the same order, and otherwise the error shows the first row where they
  differ. A vector read as one count per feature may carry the names.

  No features (tables with zero rows) give \code{numeric(0)}. Counts,
  dispersions and size factors outside their rules are an error naming the
  argument and the first offending element (row and column for a matrix).
}
\value{
  A numeric vector of p-values (their natural logarithms with
  \code{log.p = TRUE}), one per feature, named after the row names of the
  tables.
}
\seealso{\code{\link{nbinom_exact_test}}}
\examples{
set.seed(1)
mu <- c(5, 50, 500)
counts_a <- matrix(rnbinom(9, mu = mu, size = 10), nrow = 3,
                   dimnames = list(c("geneA", "geneB", "geneC"), NULL))
counts_b <- matrix(rnbinom(12, mu = mu * c(1, 3, 1), size = 10), nrow = 3)
nbinom_exact_test_counts(counts_a, counts_b, dispersion = 0.1,
                         size_factors_a = c(0.9, 1, 1.1),
                         size_factors_b = c(1, 1.2, 0.8, 1))

# One sample per group: one-column matrices, or a vector of one count per
# feature beside one.
nbinom_exact_test_counts(counts_a[, 1, drop = FALSE], counts_b[, 1],
                         dispersion = c(0.1, 0.05, 0.02))

# Dispersion 0 is the Poisson limit, a binomial test of each split.
nbinom_exact_test_counts(counts_a, counts_b, dispersion = 0)
}
\keyword{htest}
