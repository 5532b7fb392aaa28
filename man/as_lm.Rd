\name{as_lm}
\alias{as_lm}
\alias{as_lm.quelmo_fit}
\alias{as_lm.lm}
\title{The Linear Model of a Fitted Spline Model}
\description{
  Returns the \code{"lm"} object that refits the chosen knots of a
  \code{"quelmo_fit"}, so that R's own methods for linear models
  (\code{summary}, \code{anova}, \code{vcov}, \code{confint},
  \code{plot}, \code{influence.measures}, \dots) apply to it directly.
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
  The linear model is coded as \code{lm(y ~ group / (z1 + z2))} codes a
  nested model: a common intercept (that of the first group), the
  treatment-coded difference of the second group's intercept (coefficient
  \code{"group1"}), and in each group its covariates' slopes and the hinge
  columns at its knots. Each group's columns form one matrix variable of the
  model, named by the group variable and value, so \code{anova()} of the lm
  alone has one line per group. Because the model has an intercept, the
  R-squared of its \code{summary()} is against the overall mean and its F
  test is against the intercept-only model, as \code{summary()} of the fit
  itself reports them.
  Comparing two fits with \code{anova(as_lm(fit1), as_lm(fit2))} is an
  F test when their knots are nested.

  The lm is built as \code{lm(..., model = FALSE)} builds it: its QR,
  coefficients, fitted values, residuals and effects are those of
  \code{lm()} on the same design, but it keeps no model frame, since the
  fit holds the data already. Where its model frame is needed
  (\code{model.frame()}, \code{model.matrix()}, \code{predict()} without
  new data, \code{anova()}), it is rebuilt from the fit's data, as
  \code{lm()} re-evaluates its call: the \code{design} of the lm's call is
  found in the environment of its formula.
}
\value{An object of class \code{"lm"}.}
\seealso{\code{\link{quelmo_fit}}}
\examples{
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
m <- as_lm(fit)
summary(m)$coefficients[1:4, ]
anova(m)
}
\keyword{regression}
