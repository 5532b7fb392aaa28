\name{bend_test}
\alias{bend_test}
\alias{bend_test.quelmo_fit}
\alias{print.quelmo_test}
\title{Test for a Bend, Calibrated for the Search over its Position}
\description{
  For each group and covariate of a fit, a test of \dQuote{no knot in this
  covariate} against \dQuote{at least one knot}, whose p-value allows for
  the search over the knot's position.
}
\usage{
bend_test(fit, ...)

\method{bend_test}{quelmo_fit}(fit, method = c("davies", "simulation"), k = 30,
          B = 999, seed = NULL, ...)

\method{print}{quelmo_test}(x, digits = getOption("digits"), ...)
}
\arguments{
  \item{fit}{a \code{"quelmo_fit"}, from the formula method of
    \code{\link{select_knots}}.}
  \item{method}{\code{"davies"} (the default, no resampling) or
    \code{"simulation"} (a parametric bootstrap); see Details.}
  \item{k}{the number of knot positions searched, 2 or more.}
  \item{B}{the number of simulated data sets of \code{method =
    "simulation"}.}
  \item{seed}{\code{NULL} to simulate from the current state of the
    random-number generator, or a number for \code{\link{set.seed}} (the
    caller's state is restored afterwards).}
  \item{x}{a \code{"quelmo_test"}, the result of \code{bend_test} or
    \code{\link{group_test}}.}
  \item{digits}{significant digits printed.}
  \item{\dots}{not used.}
}
\details{
  The null model of a group \eqn{g} and covariate \eqn{z} is the fit with
  the knots of \eqn{g} in \eqn{z} removed; every other knot stays, and the
  residual variance is shared by both groups, as in the fit. The
  alternative adds one hinge \eqn{\max(z - t, 0)} on the rows of \eqn{g},
  for \eqn{t} on \code{k} equally spaced points between the \eqn{m}-th
  smallest and the \eqn{m}-th largest value of \eqn{z} in the group
  (\eqn{m} = \code{max(3, floor(n_g / 100))}, as for the refinement of the
  knots). At each \eqn{t} the statistic is the \eqn{t} value of the hinge's
  coefficient; the test statistic is the largest absolute value \eqn{M}
  over the grid, at the position \code{at}.

  Because \eqn{t} exists only under the alternative, \eqn{M} is not
  \eqn{t}-distributed: the largest of \code{k} correlated \eqn{t} values is
  larger. \code{method = "davies"} uses the upper bound of Davies (1987) for
  the probability that such a process exceeds \eqn{M}, in the form for
  \eqn{t} statistics of the linear model (Davies 2002):
  \deqn{P(|T_\nu| > M) + \frac{V}{\sqrt{2\pi}} (1 + M^2/\nu)^{-(\nu - 1)/2},}{P(|T| > M) + V / sqrt(2 pi) (1 + M^2 / nu)^(-(nu - 1) / 2),}
  with \eqn{V} the total variation of \eqn{|t(\cdot)|} over the grid
  (\code{variation}) and \eqn{\nu} the residual degrees of freedom with the
  hinge (\code{df}). \code{method = "simulation"} is a parametric
  bootstrap under the null model: normal errors with its residual
  variance, the same search over the grid on each simulated data set, and
  the p-value \eqn{(1 + \#\{M^* \ge M\}) / (B + 1)}. The null model's
  columns are the same for every simulated set, so each costs a few matrix
  products.

  The covariate's other knots in the other group, and all other
  covariates' knots, are the fit's; they were chosen on the same data, as
  \code{davies.test} of \pkg{segmented} takes the rest of the model as
  given.
}
\value{
  A data frame of class \code{"quelmo_test"} with one row per group and
  covariate and columns \code{group} (the group value), \code{covariate},
  \code{knots} (the fit's number of knots there), \code{statistic}
  (\eqn{M}), \code{at} (where the largest \eqn{|t|} is), \code{variation}
  (\eqn{V}), \code{df} and \code{p.value}. Its print method shows, in the
  manner of \code{"htest"}, the method, the hypotheses and the table.
}
\references{
  Davies, R. B. (1987). Hypothesis testing when a nuisance parameter is
  present only under the alternative. \emph{Biometrika} \bold{74}, 33--43.

  Davies, R. B. (2002). Hypothesis testing when a nuisance parameter is
  present only under the alternative: linear model case.
  \emph{Biometrika} \bold{89}, 484--489.
}
\seealso{
  \code{\link{group_test}}, \link{knot_intervals}, \code{\link{slopes}}.
}
\examples{
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
bend_test(fit)
bend_test(fit, method = "simulation", B = 199, seed = 1)$p.value
}
\keyword{htest}
