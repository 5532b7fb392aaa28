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
  \strong{Equal curves.} The statistic is the mean, over all observations
  of both groups, of the squared difference between the two groups' fitted
  curves, divided by the shared residual variance. Per covariate it is the
  same for the two groups' partial curves in that covariate, centred (a
  constant difference belongs to the intercepts). Overall, the p-value
  comes from a permutation test (Pitman 1937): under the null hypothesis
  the group labels are exchangeable, so the observations are permuted (the
  group sizes kept) and the whole knot selection of the fit (its
  candidates rule, score, criterion, cut-offs and refinement) is rerun on
  each permutation; this test is exact.

  For a covariate \eqn{z}, when there are several, the labels are not
  exchangeable under \dQuote{the same curve in \eqn{z}}, since the groups
  may differ in the other covariates. Its p-value comes from a parametric
  bootstrap (Efron and Tibshirani 1993, ch. 16) under the null fit of
  \eqn{z}: one curve in \eqn{z} for both groups (the same knots and
  slopes in \eqn{z}), each group with its own intercept and its own curves
  in the other covariates at the fit's knots. The common knots in \eqn{z}
  start from each group's knots there (and their mean, when the counts
  agree), are placed by least squares one at a time, and the start whose
  result has the smaller criterion of the fit is kept. Normal errors with
  the null fit's residual variance are added to its fitted values, the
  whole selection is rerun on all covariates, and the statistic of
  \eqn{z} is computed from the rerun's partial curves as for the data, so
  that a difference in the other covariates does not count. This replaces
  a permutation of partial residuals (the response less each group's
  fitted intercept and other curves, paired with \eqn{z}), which was
  approximate because each group's removed part is estimated from its own
  data. The bootstrap is not exact either, since its null fit is
  estimated: in simulations (\file{BENCHMARKS.md}, two covariates, 50
  observations per group) a 5\% test rejected 7--8\% of true nulls,
  against 14--16\% for the permutation of partial residuals. It relies on normal errors
  with one variance for both groups, as the fit's criterion does. With one
  covariate its curve is the group's whole curve, so the two hypotheses
  are one: the covariate's row repeats the overall (exact) test, with the
  same statistic and p-value, and no second test is run.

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
