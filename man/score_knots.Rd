\name{score_knots}
\alias{score_knots}
\title{Score Candidate Knots by the p-Value of Their Hinge Term}
\description{
  Scores each candidate knot of each covariate of one group by the evidence
  for a change of slope there: the p-value of the hinge term
  \code{pmax(x[, j] - t, 0)} added to the group's linear fit. Smaller scores
  mean more evidence for a knot; \code{\link{select_knots}} chooses knots in
  increasing order of their scores.
}
\usage{
score_knots(y, x, knots, tol = 1e-7)
}
\arguments{
  \item{y}{numeric vector: the group's response, one value per row of
    \code{x}.}
  \item{x}{the group's covariates: a numeric matrix or a data frame of
    numeric columns (a numeric vector for a single covariate).}
  \item{knots}{a list with one numeric vector of candidate knots per column
    of \code{x}, as from \code{\link{candidate_knots}} (a numeric vector is
    accepted for a single covariate). Elements may be empty.}
  \item{tol}{the tolerance of the rank decision in the least-squares fits,
    as in \code{\link{lm.fit}}.}
}
\details{
  For covariate \eqn{j} and knot \eqn{t} the score is the two-sided p-value
  of the \eqn{t} test of the coefficient of \code{pmax(x[, j] - t, 0)} in
  \code{lm(y ~ x + pmax(x[, j] - t, 0))}, one knot at a time; all other
  covariates enter linearly. The base fit \code{lm(y ~ x)} is factored once
  and each hinge term is tested through its residual on that fit, which
  gives the same p-value as refitting.

  The score is \code{NA} when the hinge term adds nothing to the linear fit
  (its residual is negligible against its size, as for a knot at or beyond
  an end of the data, where it is zero or linear in the covariate), and when
  the extended fit has no residual degrees of freedom. \code{select_knots}
  never chooses a knot whose score is \code{NA}.

  A p-value is one of many possible scores: any numbers that rank the
  candidates by the evidence for them will do.
}
\value{
  A list parallel to \code{knots}: for each covariate a numeric vector of
  scores, one per candidate knot, in the order of \code{knots}. Named like
  \code{knots}, else by the column names of \code{x}.
}
\seealso{\code{\link{candidate_knots}}, \code{\link{select_knots}}}
\examples{
g0 <- knotdemo[knotdemo$group == 0, ]
x0 <- as.matrix(g0[c("z1", "z2")])
k0 <- candidate_knots(x0, n = 5)
score_knots(g0$y, x0, k0)

# the same p-value from lm() for one knot
t <- k0$z1[3]
fit <- lm(g0$y ~ x0 + pmax(x0[, "z1"] - t, 0))
coef(summary(fit))[4, 4]
score_knots(g0$y, x0, list(t, numeric(0)))[[1]]
}
\keyword{regression}
