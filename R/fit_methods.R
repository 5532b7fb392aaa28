# The model methods of "quelmo_fit". The estimates, their covariance and
# the residual degrees of freedom are those of every estimated parameter,
# the coefficients and the knot locations (joint.R); knots = "fixed" gives
# the lm's own, which hold the knots fixed at their estimates. The fitted
# values, residuals and likelihood are the lm's; logLik() adds the estimated
# knot locations to its degrees of freedom.

# The lm object of a fitted model.
as_lm <- function(x, ...) UseMethod("as_lm")

as_lm.quelmo_fit <- function(x, ...) x$lm

as_lm.lm <- function(x, ...) x

# "estimated" (the default) or "fixed", checked in the caller's terms.
check_knots_arg <- function(knots) match_choice(knots, c("estimated", "fixed"), "knots")

# The lm's coefficients under the fit's names.
fit_coef <- function(object) {
  b <- stats::coef(object$lm)
  names(b) <- names(object$joint$coefficients)[seq_along(b)]
  b
}

# The lm's covariance (knots held fixed) under the fit's names.
fit_vcov_fixed <- function(object) {
  v <- stats::vcov(object$lm)
  nm <- names(fit_coef(object))
  dimnames(v) <- list(nm, nm)
  v
}

coef.quelmo_fit <- function(object, knots = c("estimated", "fixed"), ...) {
  if (check_knots_arg(knots) == "fixed") fit_coef(object) else object$joint$coefficients
}

vcov.quelmo_fit <- function(object, knots = c("estimated", "fixed"), ...) {
  if (check_knots_arg(knots) == "fixed") fit_vcov_fixed(object) else object$joint$vcov
}

# parm = "knots": the knots' intervals (knot_confint(), knot_intervals.R).
# Otherwise one row per estimate, each by the interval that covers best in
# bench/r/coverage.R: the slope changes (hinges), intercepts and factor
# columns by the t interval of their joint standard error (on
# df.residual(fit)); the covariates' linear columns (the first segments'
# slopes), whose delta interval is too short next to a weak bend, and the
# knot locations by the likelihood ratio with the knots as nuisance
# parameters (profile_contrast_bounds(), knot_confint()). An end the data
# do not bound is -Inf or Inf; tidy(conf.int = TRUE) says why in its
# `note`. knots = "fixed" gives the lm's intervals of the coefficients,
# with the knots held fixed.
confint.quelmo_fit <- function(object, parm, level = 0.95, knots = c("estimated", "fixed"), ...) {
  if (!missing(parm) && identical(parm, "knots")) return(knot_confint(object, level = level, ...))
  ci <- fit_intervals(object, parm, level, knots)
  attr(ci, "method") <- attr(ci, "note") <- NULL
  ci
}

# confint()'s intervals with attributes "method" (the interval of each row)
# and "note" (why an end is open, or where the profile is far from the
# delta interval; "" elsewhere), which tidy() reports.
fit_intervals <- function(object, parm, level = 0.95, knots = "estimated") {
  check_level(level, "level")
  fixed <- check_knots_arg(knots) == "fixed"
  est <- if (fixed) fit_coef(object) else object$joint$coefficients
  nm <- names(est)
  if (missing(parm)) parm <- nm else parm <- check_parm(parm, nm)
  a <- (1 - level) / 2
  pct <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  ci <- matrix(NA_real_, length(parm), 2L, dimnames = list(parm, pct))
  if (fixed) {
    q <- stats::qt(1 - a, object$lm$df.residual)
    se <- sqrt(diag(fit_vcov_fixed(object)))[parm]
  } else {
    df <- object$joint$df
    q <- if (df > 0L) stats::qt(1 - a, df) else NA_real_
    se <- sqrt(diag(object$joint$vcov))[parm]
  }
  ci[, 1L] <- est[parm] - q * se
  ci[, 2L] <- est[parm] + q * se
  method <- stats::setNames(rep(if (fixed) "t, knots fixed" else "t, joint covariance", length(parm)), parm)
  note <- stats::setNames(rep("", length(parm)), parm)
  kn <- intersect(parm, object$joint$knots$term)
  if (!fixed && length(kn)) {
    kc <- knot_confint(object, level = level)
    at <- match(kn, object$joint$knots$term)
    ci[kn, ] <- cbind(kc$conf.low[at], kc$conf.high[at])
    method[kn] <- if (identical(attr(kc, "method"), "profile")) "likelihood ratio" else "delta"
    if (!is.null(kc$note)) note[kn] <- kc$note[at]
  }
  lin <- intersect(parm, linear_terms(object))
  if (!fixed && length(lin) && nrow(object$joint$knots)) {
    if (profile_supported(object)) {
      b <- profile_contrast_bounds(object, linear_contrasts(object, lin), level)
      bn <- attr(b, "note")
    } else {
      # knots both groups share: the first segments' rows of slopes(),
      # whose profile walks a shared knot in both groups at once
      sl <- slopes(object, level = level)
      info <- design_info(object$scan$covariates, object$knots, object$groups, object$covariate_classes)
      at <- info[match(lin, info$term), c("block", "covariate")]
      one <- sl$segment == 1L
      r <- match(paste(at$block, at$covariate),
                 paste(match(sl$group, object$groups$values), sl$covariate)[one])
      b <- cbind(sl$conf.low[one][r], sl$conf.high[one][r])
      bn <- sl$note[one][r]
    }
    ok <- !is.na(b[, 1L]) & !is.na(b[, 2L])
    ci[lin[ok], ] <- b[ok, 1:2]
    method[lin[ok]] <- "likelihood ratio"
    note[lin] <- bn
  }
  attr(ci, "method") <- method
  attr(ci, "note") <- note
  ci
}

# `parm` of confint() as names of the estimates: names or positions.
check_parm <- function(parm, nm) {
  if (is.numeric(parm) && all(parm == round(parm)) && all(parm >= 1 & parm <= length(nm))) return(nm[parm])
  if (is.character(parm) && all(parm %in% nm)) return(parm)
  stop_arg("`parm` must name estimates of the fit (or give their positions), or be \"knots\"; %s",
           if (is.character(parm)) sprintf("not estimates: %s", paste(setdiff(parm, nm), collapse = ", "))
           else "positions out of range")
}

fitted.quelmo_fit <- function(object, ...) stats::fitted(object$lm, ...)

residuals.quelmo_fit <- function(object, ...) stats::residuals(object$lm, ...)

# The residual sum of squares (weighted by the prior weights, but not by a
# variance per group).
deviance.quelmo_fit <- function(object, ...)
  if (identical(object$variance, "group")) sum(group_rss(object)) else stats::deviance(object$lm)

# N - p - K: the rows less the rank of the linear design and the estimated
# knot locations.
df.residual.quelmo_fit <- function(object, ...) object$joint$df

sigma.quelmo_fit <- function(object, ...) object$joint$sigma

nobs.quelmo_fit <- function(object, ...) stats::nobs(object$lm, ...)

weights.quelmo_fit <- function(object, ...) stats::weights(object$lm, ...)

formula.quelmo_fit <- function(x, ...) x$formula

terms.quelmo_fit <- function(x, ...) x$terms

model.frame.quelmo_fit <- function(formula, ...) formula$model

# The rows the model frame's na.action removed, as na.action() of an lm.
na.action.quelmo_fit <- function(object, ...) attr(object$model, "na.action")

# The design of the lm: each group's intercept, covariates and hinges (the
# default method would build the additive design of the formula instead),
# its columns named as the fit's coefficients.
model.matrix.quelmo_fit <- function(object, ...) {
  m <- stats::model.matrix(object$lm, ...)
  colnames(m) <- names(fit_coef(object))
  m
}

# The log-likelihood of the normal model that the lm fitted, with one
# variance or one per group; its degrees of freedom count the lm's
# coefficients (its rank), the variance(s), and each knot whose position
# was estimated by the refinement.
logLik.quelmo_fit <- function(object, ...) {
  # (with a variance per group the lm is weighted by the reciprocals of the
  # groups' variances at their maximum likelihood, and its log-likelihood is
  # then that of the model with two variances, one more parameter)
  ll <- stats::logLik(object$lm)
  attr(ll, "df") <- attr(ll, "df") + object$refinement$count + identical(object$variance, "group")
  ll
}

# What drop1(), add1() and step() compare: the fit's own AIC (k = 2) or BIC
# (k = log(nobs)), each knot location counted, with the knot choice rerun by
# update() for every model they try.
extractAIC.quelmo_fit <- function(fit, scale = 0, k = 2, ...) {
  ll <- stats::logLik(fit)
  edf <- attr(ll, "df")
  c(edf, -2 * c(ll) + k * edf)
}

# The leverages of the linearised model (the tangent plane of the mean at
# the estimates, knot locations included): the diagonal of J (J'J)^-1 J'.
hatvalues.quelmo_fit <- function(model, ...) {
  jc <- joint_jacobian(model)
  q <- qr(jc$J, tol = model$scan$tol)
  Q <- qr.Q(q)[, seq_len(q$rank), drop = FALSE]
  h <- rowSums(Q^2)
  names(h) <- names(stats::residuals(model$lm))[seq_along(h)]
  stats::naresid(attr(model$model, "na.action"), h)
}

# Cook's distances of the linearised model: r^2 h / (p s^2 (1 - h)^2), r the
# (weighted) residuals, h the leverages of hatvalues(), p the estimated
# coefficients and knot locations and s the residual standard error of the
# fit.
cooks.distance.quelmo_fit <- function(model, ...) {
  h <- hatvalues(model)
  z <- model$lm
  r <- stats::residuals(z)
  w <- stats::weights(z)
  if (!is.null(w)) r <- r * sqrt(stats::naresid(attr(model$model, "na.action"), w))
  p <- z$rank + nrow(model$joint$knots)
  # (with a variance per group the lm's weights hold the groups' variances
  # at their maximum likelihood; the distance is on the fit's own scale)
  s2 <- if (identical(model$variance, "group")) 1 else model$joint$sigma^2
  r^2 * h / (p * s2 * (1 - h)^2)
}

# The final knots, one element per group named by the group's value, each a
# list with the knots of every covariate (numeric(0) where there are none).
knots.quelmo_fit <- function(Fn, ...)
  stats::setNames(unname(class_knots(Fn$knots, fit_classes(Fn))), Fn$groups$levels)
