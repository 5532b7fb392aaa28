\name{as_lm}
\alias{as_lm}
\alias{as_lm.quelmo_fit}
\alias{as_lm.lm}
\title{The Linear Model of a Fitted Spline Model}
\description{
  Returns the chosen model of a \code{"quelmo_fit"} as an \code{"lm"}
  object, fitted by \code{\link{lm}} to a formula in the user's own
  variables with the knots as constants, so that R's own methods for linear
  models and the packages written for them apply to it directly. Its
  standard errors hold the knots fixed at their estimates: for those that
  account for the estimated knot locations use \code{vcov(fit)} and the
  other methods of the fit (\code{\link{quelmo_fit}}).
}
\usage{
as_lm(x, ...)
\method{as_lm}{quelmo_fit}(x, ...)
\method{as_lm}{lm}(x, ...)
}
\arguments{
  \item{x}{a \code{"quelmo_fit"} object from the formula method of
    \code{\link{select_knots}} (an \code{"lm"} object is returned as it is).}
  \item{\dots}{not used.}
}
\details{
  The formula has the group as a treatment-coded factor and then, for each
  group, one term per column of that group: each covariate's linear term
  and one hinge per knot, multiplied by the group's indicator, and a
  factor covariate's indicators of its levels. For \code{uptake ~ conc}
  with \code{group = Type} and knots at 232.05 (Quebec) and 230.31
  (Mississippi):
  \preformatted{uptake ~ Type + I(in_group(Type, 1) * conc) +
    I(in_group(Type, 1) * pmax(conc - 232.05, 0)) +
    I(in_group(Type, 2) * conc) +
    I(in_group(Type, 2) * pmax(conc - 230.31, 0))}
  \code{in_group(g, k)} is 1 on the rows of the fit's \eqn{k}-th group
  and 0 elsewhere, and \code{level_of(f, k)} (for a factor covariate
  \code{f}) is 1 where \code{f} is at its \eqn{k}-th level; both are
  functions of the formula's environment, whose parent is the environment
  of the formula given to \code{select_knots}, so the formula finds the
  user's variables there. (They are functions rather than comparisons with
  a string, such as \code{(Type == "Quebec")}, because packages that rebuild
  a model's data from its terms take a string in a formula for a variable.)
  The knots are the fit's exact values.

  So \code{model.frame()} works on new data, and \code{predict()},
  \code{update()}, \code{anova()}, \code{drop1()} (which drops one
  covariate's slope or one hinge within one group), \code{hatvalues()},
  \code{cooks.distance()}, \code{plot()} and \code{model.matrix()} work and
  agree with the fit; so do \pkg{emmeans} (group contrasts at chosen
  covariate values), \pkg{sandwich} with \pkg{lmtest} (robust standard
  errors) and \pkg{car}'s \code{Anova}. The lm's call names the fit's data,
  subset, weights and \code{na.action}, so that \code{update()} and the
  packages that re-evaluate an lm's call find the same rows; its model frame
  is kept, as \code{lm()} keeps it. Because the model has an intercept, the
  R-squared of its \code{summary()} is against the overall mean.

  All its standard errors, tests and intervals are conditional on the
  chosen knots: they treat the knot locations as known. \code{vcov(fit)},
  \code{summary(fit)}, \code{confint(fit)} and \code{predict(fit, interval
  = )} count them as the parameters they are, and
  \code{\link{anova.quelmo_fit}} compares fits with the knot locations in
  the degrees of freedom.
}
\value{An object of class \code{"lm"}.}
\seealso{\code{\link{quelmo_fit}}, \code{\link{anova.quelmo_fit}}}
\examples{
fit <- select_knots(uptake ~ conc, data = CO2, group = Type)
m <- as_lm(fit)
formula(m)
summary(m)$coefficients
predict(m, data.frame(conc = 500, Type = c("Quebec", "Mississippi")))
drop1(m, test = "F")
}
\keyword{regression}
