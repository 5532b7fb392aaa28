\name{refine_knots}
\alias{refine_knots}
\title{Move Chosen Knots to Their Least-Squares Places}
\description{
  Keeps the number of knots of each covariate of one group and moves them
  continuously, in their order and inside the range of the data, to lower
  the group's residual sum of squares. The default pipeline of
  \code{\link{select_knots}} runs it on the knots the scan chose.
}
\usage{
refine_knots(y, x, knots, tol = 1e-7, sweeps = 5L, min_obs = NULL,
             weights = NULL)
}
\arguments{
  \item{y}{numeric vector: the group's response, one value per row of
    \code{x}.}
  \item{x}{the group's covariates: a numeric matrix or a data frame of
    numeric columns (a numeric vector for a single covariate).}
  \item{knots}{a list with one numeric vector of knots per column of
    \code{x} (a numeric vector for a single covariate); elements may be
    empty. Matched to the columns by name when both carry names (in any
    order; a different set of names is an error), otherwise by position, as
    \code{\link{select_knots}} and \code{\link{score_knots}} match them.
    The refined knots come back in the order of \code{knots}, and do not
    depend on that order.}
  \item{tol}{the tolerance of the rank decision in the least-squares fits,
    as in \code{\link{lm.fit}}.}
  \item{sweeps}{the largest number of passes over all knots (a whole number, 1
    or more).}
  \item{min_obs}{the fewest observations between a knot and each
    neighbouring knot or end of the data; \code{NULL} takes 3 or 1\% of the
    rows, whichever is more. Each such piece must also hold at least two
    distinct values of the covariate (a value at a knot counts on both
    sides), so that no piece's slope rests on one repeated value and the
    knot's own position. The rows are counted whatever their
    \code{weights}.}
  \item{weights}{\code{NULL} (no weights) or a numeric vector of positive,
    finite row weights, one per row of \code{x}: the knots then minimise
    the weighted residual sum of squares, as \code{lm(weights = )} does.}
}
\details{
  The model is \code{lm(y ~ x + hinges)} with one hinge
  \code{pmax(x[, j] - t, 0)} per knot \eqn{t} of covariate \eqn{j}; with the
  intercept and the linear terms these span the continuous
  piecewise-linear functions with those knots. Coordinate descent moves
  one knot at a time with all other columns fixed. With \eqn{F} the fixed
  columns, \eqn{e} the residuals of \code{y} on them and \eqn{r(t)} the
  residual of the hinge, the residual sum of squares is
  \deqn{RSS(t) = e'e - (r(t)'e)^2 / r(t)'r(t).}
  Between two neighbouring data values the numerator's root is linear and
  the denominator quadratic in \eqn{t}, with coefficients from running sums
  over the sorted covariate, so the best place in every such interval has a
  closed form: the search over the knot's whole admissible range is exact
  and costs \eqn{O(np)} for \eqn{n} rows and \eqn{p} fixed columns. A move
  is kept only when the residual sum of squares, recomputed by a QR
  factorisation, drops. Passes stop when no knot moves by more than
  \eqn{10^{-6}} of the covariate's range.

  With \code{weights} \eqn{w}, every row of the response and of the design
  (the intercept, the covariates and each hinge) is multiplied by
  \eqn{\sqrt{w_i}}, and the same search minimises
  \eqn{\sum_i w_i r_i^2}: the running sums of the closed form are then
  sums of \eqn{w}, \eqn{w (x - c)} and \eqn{w (x - c)^2} and of the
  scaled residuals and columns. Weights that are all equal give the
  unweighted knots, and integer weights the knots of the data with each
  row repeated that many times. The weights change neither the admissible
  range of a knot nor the default \code{min_obs}, which count rows.

  The search runs on the covariates and the response centred at their
  medians and scaled to \eqn{[-1, 1]} (the model does not change), and
  its knots are mapped back: the knots move with an affine change of the
  covariate's units and not at all with a scaling of the response, to
  rounding. \code{x} with no rows is an error.

  Coordinate descent finds a local minimum of a function with many; it
  starts here from knots that a scan already placed near the bends. The
  knots are estimated parameters: a fitted model with refined knots has one
  more parameter per knot than the same model with fixed knots, as for any
  breakpoint estimate.
}
\value{
  A list of the shape of \code{knots} (named like it, else by the column
  names of \code{x}) with the moved knots of each covariate in ascending
  order, and attributes \code{"rss"} and \code{"rss_start"}: the residual
  sums of squares after and before (weighted, with \code{weights}).
}
\seealso{\code{\link{select_knots}}, \code{\link{score_knots}}}
\examples{
g1 <- knotdemo[knotdemo$group == 1, ]
x1 <- as.matrix(g1[c("z1", "z2")])
# a knot started away from the bend at 7
r <- refine_knots(g1$y, x1, list(z1 = 5.5, z2 = numeric(0)))
r$z1
c(attr(r, "rss_start"), attr(r, "rss"))
# rows weighted by the inverse of a variance that grows with z1
rw <- refine_knots(g1$y, x1, list(z1 = 5.5, z2 = numeric(0)), weights = 1 / (1 + g1$z1))
rw$z1
}
\keyword{regression}
