# The model methods of "quelmo_fit": each reads the lm the fit holds, and
# logLik() adds the estimated knot locations to its degrees of freedom.

# The lm object of a fitted model.
as_lm <- function(x, ...) UseMethod("as_lm")

as_lm.quelmo_fit <- function(x, ...) x$lm

as_lm.lm <- function(x, ...) x

coef.quelmo_fit <- function(object, ...) stats::coef(object$lm, ...)

vcov.quelmo_fit <- function(object, ...) stats::vcov(object$lm, ...)

# parm = "knots": the knots' intervals (knot_confint(), knot_intervals.R);
# anything else: the coefficients' intervals of the lm.
confint.quelmo_fit <- function(object, parm, level = 0.95, ...) {
  if (!missing(parm) && identical(parm, "knots")) return(knot_confint(object, level = level, ...))
  stats::confint(object$lm, parm, level, ...)
}

fitted.quelmo_fit <- function(object, ...) stats::fitted(object$lm, ...)

residuals.quelmo_fit <- function(object, ...) stats::residuals(object$lm, ...)

deviance.quelmo_fit <- function(object, ...) stats::deviance(object$lm, ...)

df.residual.quelmo_fit <- function(object, ...) stats::df.residual(object$lm, ...)

sigma.quelmo_fit <- function(object, ...) stats::sigma(object$lm, ...)

nobs.quelmo_fit <- function(object, ...) stats::nobs(object$lm, ...)

formula.quelmo_fit <- function(x, ...) x$formula

terms.quelmo_fit <- function(x, ...) x$terms

model.frame.quelmo_fit <- function(formula, ...) formula$model

# The rows the model frame's na.action removed, as na.action() of an lm.
na.action.quelmo_fit <- function(object, ...) attr(object$model, "na.action")

# The design of the lm: each group's intercept, covariates and hinges (the
# default method would build the additive design of the formula instead).
model.matrix.quelmo_fit <- function(object, ...) stats::model.matrix(object$lm, ...)

# The log-likelihood of the normal model with one variance that the lm
# fitted; its degrees of freedom count the lm's coefficients (its rank), the
# variance, and each knot whose position was estimated by the refinement.
logLik.quelmo_fit <- function(object, ...) {
  ll <- stats::logLik(object$lm)
  attr(ll, "df") <- attr(ll, "df") + object$refinement$count
  ll
}

# The final knots, one element per group named by the group's value, each a
# list with the knots of every covariate (numeric(0) where there are none).
knots.quelmo_fit <- function(Fn, ...)
  stats::setNames(unname(class_knots(Fn$knots, fit_classes(Fn))), Fn$groups$levels)
