\name{group_test}
\alias{group_test}
\alias{group_test.quelmo_fit}
\title{Tests that the Two Groups Differ}
\description{
  Tests, per covariate and overall, whether the two groups have the same
  curve (\code{"curves"}), and whether their knots are at the same places
  where both groups have the same number of them (\code{"knots"}). Each
  test reruns the knot selection on every permuted or simulated data set,
  so that its null distribution includes the choice of the knots.
}
\usage{
group_test(fit, ...)

\method{group_test}{quelmo_fit}(fit, B = 999, hypothesis = c("curves", "knots"),
           seed = TRUE, batch_size = NULL, ...)
}
\arguments{
  \item{fit}{a \code{"quelmo_fit"}, from the formula method of
    \code{\link{select_knots}}.}
  \item{B}{the number of permutations, and of simulated data sets (per
    covariate and hypothesis).}
  \item{hypothesis}{which tests to run: \code{"curves"}, \code{"knots"} or
    both.}
  \item{seed}{\code{TRUE} to draw the random-number streams from the
    current state of the generator (\code{set.seed()} before the call fixes
    the result), or a whole number that fixes them by itself; passed to
    \code{future.seed} of \code{\link[future.apply]{future_lapply}}.}
  \item{batch_size}{replicates per parallel task and per progress signal;
    \code{NULL} chooses about 20 batches (at most 50 replicates each).}
  \item{\dots}{not used.}
}
\details{
  \strong{Equal curves.} Overall, the statistic is the mean, over all
  observations of both groups, of the squared difference between the two
  groups' fitted curves, divided by the shared residual variance, and the
  p-value comes from a permutation test (Pitman 1937): under the null
  hypothesis the group labels are exchangeable, so the observations are
  permuted (the group sizes kept) and the whole knot selection of the fit
  (its candidates rule, score, criterion, cut-offs and refinement) is rerun
  on each permutation; this test is exact.

  For a covariate \eqn{z}, when there are several, the labels are not
  exchangeable under \dQuote{the same curve in \eqn{z}}, since the groups
  may differ in the other covariates. Its statistic compares the null fit
  of \eqn{z} with the selected fit: one curve in \eqn{z} for both groups
  (the same knots and slopes in \eqn{z}), each group with its own
  intercept and its own curves in the other covariates at the selected
  knots. The common knots in \eqn{z} start from each group's knots there
  (and their mean, when the counts agree), are placed by least squares one
  at a time, and the start whose result has the smaller criterion of the
  fit is kept. The statistic is the F ratio
  \deqn{F = \frac{(RSS_0 - RSS_1) / d}{RSS_1 / (N - p_1 - K_1)},}{F = ((RSS0 - RSS1) / d) / (RSS1 / (N - p1 - K1)),}
  \eqn{RSS_0}{RSS0} of the null fit, \eqn{RSS_1}{RSS1} of the selected
  fit with its \eqn{p_1}{p1} coefficients and \eqn{K_1}{K1} knots, and
  \eqn{d = 1 + 2 (K_{0z} + K_{1z} - K_z)}{d = 1 + 2 (K0z + K1z - Kz)}: the
  groups' knots in \eqn{z} against the null fit's common ones, each knot
  counted as two parameters (its place and its slope change), as the
  selection's criterion counts it. Since the common knots are placed by
  least squares, the null fit is not nested in the selected one and
  \eqn{F} can be negative. Its p-value comes from a parametric bootstrap
  (Efron and Tibshirani 1993, ch. 16) under that null fit: normal errors
  with its residual variance are added to its fitted values, the whole
  selection is rerun on all covariates, and \eqn{F} is computed on each
  simulated set as on the data, so that a difference in the other
  covariates does not count. The bootstrap is not exact, since its null
  fit is estimated; it is accurate when the statistic's null distribution
  depends little on that fit (Beran 1988; Hall 1992), as the F ratio's,
  exactly F-distributed at fixed knots, does. An earlier statistic, the
  centred squared difference of the groups' partial curves in \eqn{z},
  is large whenever the groups choose different numbers of knots in
  \eqn{z}, and its bootstrap rejected 7--8\% of true nulls at 5\%. In
  simulations (\file{BENCHMARKS.md}: two covariates, one bend in each,
  signal-to-noise ratio 2) the F ratio's 5\% test rejected 6.8 and 7.0\%
  of true nulls with 50 observations per group (400 data sets) and 6.3
  and 7.3\% with 200 (300 data sets), Monte Carlo standard errors
  1.3--1.5: still a little liberal, most where a bend is near the limit of
  what the selection detects. When that matters, the overall row is the
  exact test. It relies on normal errors with one variance for both groups,
  as the fit's criterion does. With one covariate its curve is the
  group's whole curve, so the two hypotheses are one: the covariate's row
  repeats the overall (exact) test, with the same statistic and p-value,
  and no second test is run.

  \strong{Equal knot places.} For each covariate where both groups have the
  same number of knots, the statistic is the Wald statistic \eqn{d^\top
  (V_0 + V_1)^{-1} d} of the differences \eqn{d} of the groups' knots with
  their delta-method covariance (\link{knot_intervals}); the overall
  statistic is the sum over these covariates. Labels are not exchangeable
  under this hypothesis (the slopes may differ), so the null distribution
  comes from a parametric bootstrap (Efron and Tibshirani 1993, ch. 16)
  under the null fit: common knots in these covariates, placed by least
  squares on both groups, each group with its own coefficients. Normal
  errors with its residual variance are added to its fitted values, the
  whole selection is rerun, and a simulated set counts for a covariate
  when it chose the fit's number of knots there in both groups (for the
  overall row, in all of them): the test is conditional on the counts.
  Covariates with different counts, or none, get \code{NA}.

  The p-values are \eqn{(1 + \#\{T^* \ge T\}) / (1 + B')}, \eqn{B'} the
  replicates that count (Phipson and Smyth 2010). Replicates run in
  batches through \pkg{future.apply} under the caller's
  \code{future::plan()}, with one \pkg{progressr} signal per batch; a
  replicate whose selection fails is left out (counted in
  \code{replicates}).
}
\value{
  A data frame of class \code{"quelmo_test"} (printed as by
  \code{\link[=print.quelmo_test]{print}}) with one row per hypothesis and
  covariate, the overall row first with \code{covariate} \code{NA}, and
  columns \code{hypothesis}, \code{covariate}, \code{statistic},
  \code{replicates} (those that counted), \code{p.value} and \code{knots}
  (for \code{"knots"}: the number of knots compared).
}
\references{
  Pitman, E. J. G. (1937). Significance tests which may be applied to
  samples from any populations. \emph{Supplement to the Journal of the
  Royal Statistical Society} \bold{4}, 119--130.

  Beran, R. (1988). Prepivoting test statistics: a bootstrap view of
  asymptotic refinements. \emph{Journal of the American Statistical
  Association} \bold{83}, 687--697.

  Hall, P. (1992). \emph{The Bootstrap and Edgeworth Expansion}.
  Springer, New York.

  Efron, B. and Tibshirani, R. J. (1993). \emph{An Introduction to the
  Bootstrap}. Chapman & Hall, New York.

  Phipson, B. and Smyth, G. K. (2010). Permutation p-values should never
  be zero. \emph{Statistical Applications in Genetics and Molecular
  Biology} \bold{9}, article 39.
}
\seealso{
  \code{\link{bend_test}}, \link{knot_intervals}, \code{\link{slopes}}.
}
\examples{
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
\donttest{
group_test(fit, B = 49, seed = 1)
}
}
\keyword{htest}
