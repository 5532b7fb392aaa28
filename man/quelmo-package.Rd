\name{quelmo-package}
\alias{quelmo-package}
\alias{quelmo}
\docType{package}
\title{Knot Selection for Two-Group Piecewise-Linear Spline Regression}
\description{
  Fits piecewise-linear spline regressions of a response on several
  covariates in two groups of observations, scores each choice of knots for
  both groups together by AIC and BIC with one shared error variance, and
  scans a list of score cut-offs for the knot choices with the lowest AIC
  and the lowest BIC.
}
\details{
  A typical session: candidate knots for each group and covariate from
  \code{\link{candidate_knots}}, a score for each from
  \code{\link{score_knots}}, the scan with \code{\link{select_knots}}, and
  its \code{print}, \code{summary} and \code{plot} methods. The data set
  \code{\link{knotdemo}} has two groups with known knots.

  The numerical work is compiled code that R reaches as the routine
  \code{selic} through \code{.Fortran}; it fits each model with R's own
  least-squares routine (the one behind \code{\link{lm.fit}}) and defines
  its criteria to the last bit. The same library serves native callers
  through the C header \file{include/quelmo.h} installed with the package.
}
\examples{
g0 <- knotdemo[knotdemo$group == 0, ]
g1 <- knotdemo[knotdemo$group == 1, ]
x0 <- as.matrix(g0[c("z1", "z2")])
x1 <- as.matrix(g1[c("z1", "z2")])
k0 <- candidate_knots(x0)
k1 <- candidate_knots(x1)
select_knots(g0$y, x0, g1$y, x1, k0, score_knots(g0$y, x0, k0),
             k1, score_knots(g1$y, x1, k1))
}
\keyword{package}
