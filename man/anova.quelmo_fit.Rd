\name{anova.quelmo_fit}
\alias{anova.quelmo_fit}
\alias{drop1.quelmo_fit}
\title{Analysis of Variance for Two-Group Spline Fits}
\description{
  \code{anova(fit)} tests, for each group, each covariate's curve and its
  knots; \code{anova(fit_a, fit_b, ...)} compares fits of the same rows.
  The degrees of freedom count every estimated knot location as a
  parameter.
}
\usage{
\method{anova}{quelmo_fit}(object, ..., test = c("F", "Chisq"))
\method{drop1}{quelmo_fit}(object, scope, ...)
}
\arguments{
  \item{object}{a \code{"quelmo_fit"} from the formula method of
    \code{\link{select_knots}}.}
  \item{\dots}{for \code{anova}: further fits to compare with
    \code{object}; for \code{drop1}: passed to \code{\link{drop1}}'s
    default method (\code{k}, \code{test}, \dots).}
  \item{test}{\code{"F"}: the F test on the residual degrees of freedom of
    the fit (of the largest fit, for several); \code{"Chisq"}: the
    likelihood ratio.}
  \item{scope}{as in \code{\link{drop1}}; by default every term whose
    removal leaves a numeric covariate.}
}
\details{
  \strong{One fit.} For each group and each numeric covariate with knots,
  two rows: \emph{slope and knots}, the null hypothesis that the covariate
  has no effect in that group (its linear column, its hinges and their
  knot locations removed), and \emph{knots}, that the group's curve in the
  covariate is a straight line (its hinges and knot locations removed).
  For a covariate without knots in the group, its slope; for a factor, all
  its indicators. Each null model is the fit less those columns in that
  group, the group's other knots placed again by least squares; the other
  group's rows are unchanged, since the groups' columns are disjoint. Df is
  the number of coefficients and knot locations removed, and
  \eqn{F = ((RSS_0 - RSS)/Df)/\hat\sigma^2} with \eqn{\hat\sigma^2} =
  \code{sigma(fit)^2} on \code{df.residual(fit)} = \eqn{N - p - K} degrees
  of freedom; with \code{test = "Chisq"}, \eqn{N \log(RSS_0/RSS)} on Df.

  \strong{Several fits.} The fits must be of the same rows (the same
  response, groups and observations), else the call is refused. They are
  ordered by their degrees of freedom and each is tested against the one
  before it, by F on the residual degrees of freedom of the largest (as
  \code{\link{anova.lm}} does) or by the likelihood ratio
  \eqn{2(\ell_b - \ell_a)}. The fits are nested when every covariate of
  the smaller is one of the larger and, in each group, each covariate has
  no more knots in the smaller (a knot more is a hinge whose slope change
  may be zero); where two neighbours are not nested there is no test, and
  the table says so: compare them by \code{AIC()} or \code{BIC()}.

  \strong{What the p-values mean.} They hold the chosen knots given: the
  number of knots, and their places under the alternative. Where the larger
  model has knots that the smaller lacks, their locations are not
  identified under the smaller model, so the usual F or chi-square
  reference does not account for the search over them and the test is
  liberal. \code{\link{bend_test}} calibrates the test for a bend with that
  search inside, and \code{\link{group_test}} the tests of a difference
  between the groups, with the whole knot choice rerun.

  \code{drop1(fit)} refits the model without each term by \code{update()},
  which reruns the knot choice, and compares \code{extractAIC()}, the fit's
  own AIC (or BIC with \code{k = log(nobs(fit))}), each knot location
  counted; \code{\link{step}} does the same over several steps. A fit needs
  a numeric covariate, so the last one is not dropped.
}
\value{
  An object of class \code{"anova"} (a data frame with a heading): for one
  fit, rows named \code{"Type = Quebec: conc (knots)"} and so on, with
  \code{Df}, \code{Sum Sq} and the test's statistic and p-value, and a
  last row \code{Residuals}; for several, \code{Res.Df} (\eqn{N - p - K}),
  \code{RSS}, \code{Df}, \code{Sum of Sq} and the statistic and p-value.
  \code{drop1}: as \code{\link{drop1}}.
}
\seealso{\code{\link{quelmo_fit}}, \code{\link{bend_test}},
  \code{\link{group_test}}, \code{\link{as_lm}}}
\examples{
fit1 <- select_knots(y ~ z1, data = knotdemo, group = group)
fit2 <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
anova(fit2)
anova(fit1, fit2)
drop1(fit2)
}
\keyword{regression}
\keyword{models}
