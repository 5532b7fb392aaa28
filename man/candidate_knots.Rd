\name{candidate_knots}
\alias{candidate_knots}
\title{Candidate Knots at Interior Quantiles}
\description{
  Places candidate knots at equally spaced interior quantiles of each
  covariate, a common starting point for \code{\link{select_knots}}.
}
\usage{
candidate_knots(x, n = NULL)
}
\arguments{
  \item{x}{a numeric vector (one covariate), or a numeric matrix or data
    frame of numeric columns (one covariate per column). Missing, NaN and
    infinite values are not allowed.}
  \item{n}{the number of quantiles per covariate: \code{NULL} (the default
    density, see Details) or a whole number of 1 or more.}
}
\details{
  The candidates of a covariate are its quantiles at probabilities
  \eqn{1/(n+1), \ldots, n/(n+1)} (\code{quantile(type = 7)}), without
  repeats, keeping only those strictly between the smallest and the largest
  value: a knot at or beyond an end of the data adds a basis column that is
  constant or equal to the linear term. A covariate with at most
  \code{n + 2} distinct values gets its interior distinct values as
  candidates instead (so fewer than \code{n}, or none for two values): a
  quantile interpolated between two of its values would name a place the
  data cannot tell apart from the neighbouring value (with values 1, 2 and
  3, every knot between 2 and 3 gives the fit of a knot at 2).

  The default density, for \eqn{m} observations (rows of \code{x}), is
  \code{round(2 * m^(1/3))} held between 8 and 25: 8 candidates up to 64
  rows, 15 at 400, 25 from about 2000 rows on (up to \eqn{10^5} rows and
  beyond). The default scores (\code{\link{score_knots}}) enter one candidate
  per bend and \code{\link{refine_knots}} then moves each chosen knot
  continuously, so the grid only has to put a candidate near each bend. In
  the package's recovery benchmark (n = 100 to 2000 per group) 8 or 40
  candidates at every n changed the share of exactly recovered knot counts
  by at most 1.9 points against this default, while 8 candidates at
  n = 2000 fitted a smooth truth with up to 4 times the squared error; the
  count stops growing at 25 because the stepwise search costs one pass over
  the candidates per knot entered.
}
\value{
  For a vector \code{x}, a numeric vector of knots in ascending order. For a
  matrix or data frame, a list with one such vector per column, named by the
  column names; this is the form \code{\link{select_knots}} and
  \code{\link{score_knots}} take.
}
\seealso{\code{\link{score_knots}}, \code{\link{select_knots}}}
\examples{
candidate_knots(1:100, n = 3)
lengths(candidate_knots(knotdemo[c("z1", "z2")]))  # the default density
candidate_knots(knotdemo[c("z1", "z2")], n = 4)
# few distinct values: repeated quantiles are dropped
candidate_knots(c(0, 0, 0, 1, 1, 2), n = 5)
}
\keyword{smooth}
