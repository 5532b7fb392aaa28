\name{slopes}
\alias{slopes}
\alias{slopes.quelmo_fit}
\title{Slopes of the Segments of the Fitted Curves}
\description{
  The slope of every linear piece of each group's fitted curve in each
  covariate, from the smallest observed value to the first knot, between
  neighbouring knots and from the last knot to the largest value, with
  standard errors and confidence intervals.
}
\usage{
slopes(fit, ...)

\method{slopes}{quelmo_fit}(fit, level = 0.95, method = c("delta", "lm"), ...)
}
\arguments{
  \item{fit}{a \code{"quelmo_fit"}, from the formula method of
    \code{\link{select_knots}}.}
  \item{level}{the confidence level.}
  \item{method}{the covariance the standard errors come from:
    \code{"delta"} (the default) or \code{"lm"}; see Details.}
  \item{\dots}{not used.}
}
\details{
  The coefficients of the fit are the linear slope \eqn{b} of a covariate
  and the slope changes \eqn{c_1, \ldots, c_K} at its knots \eqn{t_1 <
  \cdots < t_K}; the slope of segment \eqn{s + 1}, between \eqn{t_s} and
  \eqn{t_{s+1}}, is \eqn{b + c_1 + \cdots + c_s}, a linear combination
  \eqn{L^\top\beta} with variance \eqn{L^\top V L}.

  With \code{method = "delta"}, \eqn{V} is the coefficients' block of the
  joint covariance of coefficients and knots of the delta method
  (\link{knot_intervals}; Muggeo 2003), with the shared residual variance
  on \eqn{N - p - K} degrees of freedom. It allows for the knots having
  been estimated from the same data: a slope next to a knot moves with it.
  With \code{method = "lm"}, \eqn{V} is \code{vcov(fit)}, the covariance
  of the linear model with the knots held fixed; its intervals are those of
  \code{lm()} on a design whose coefficients are the segment slopes
  themselves, and in simulations they cover less than their level (see
  \file{BENCHMARKS.md}).

  Like the knots' intervals, the slopes are conditional on the chosen
  number of knots.
}
\value{
  A data frame with one row per group, covariate and segment and columns
  \code{group} (the group value), \code{covariate}, \code{segment} (1 for
  the leftmost), \code{from} and \code{to} (the segment's ends: the
  group's range of the covariate and the knots), \code{estimate},
  \code{std.error}, \code{conf.low} and \code{conf.high}; attributes
  \code{"method"}, \code{"level"} and \code{"df"}.
  \code{tidy(fit, what = "slopes")} gives the same data frame.
}
\references{
  Muggeo, V. M. R. (2003). Estimating regression models with unknown
  break-points. \emph{Statistics in Medicine} \bold{22}, 3055--3071.
}
\seealso{
  \link{knot_intervals}, \code{\link{bend_test}}, \code{\link{group_test}}.
}
\examples{
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
slopes(fit)
slopes(fit, method = "lm", level = 0.9)
}
\keyword{regression}
