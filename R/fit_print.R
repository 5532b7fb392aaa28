# print() and summary() of "quelmo_fit": one account of the model. Its
# log-likelihood, AIC and BIC are those of logLik(), AIC() and BIC() (every
# estimated knot location counted as a parameter), its residual standard
# error and degrees of freedom those of sigma() and df.residual(), and one
# sentence says how the knots were chosen. The score scan's own criteria,
# another quantity, belong to the scan (print(fit$scan)).

# R-squared against the one overall mean (summary() of the lm, which has a
# common intercept, gives it as for any lm with an intercept), adjusted on
# the fit's residual degrees of freedom, which count the knot locations.
r_squared <- function(object) {
  r2 <- summary(object$lm)$r.squared
  n <- stats::nobs(object$lm)
  df <- object$joint$df
  c(r.squared = r2, adj.r.squared = if (df > 0L) 1 - (1 - r2) * (n - 1) / df else NA_real_)
}

# How the knots were chosen, in one sentence.
choice_sentence <- function(object) {
  crit <- toupper(fit_criterion(object))
  ch <- object$refinement$choice
  if (is.null(ch))
    return(sprintf(paste("Knots kept at the candidate places that the score scan chose by its lowest %s",
                         "(not placed by least squares, so their locations are not counted as parameters)."),
                   crit))
  n <- if (!is.null(ch$n_sets)) ch$n_sets else prod(ch$n_candidates)
  sprintf(paste("Knots chosen by the lowest %s among %d candidate knot sets, each fitted with its knots placed",
                "by least squares and each knot's location counted as a parameter."), crit, as.integer(n))
}

# The model's log-likelihood, AIC and BIC in one line.
criteria_line <- function(ll, aic, bic, K, digits) {
  counted <- if (K > 0L) sprintf(", %d of them knot location%s", K, if (K > 1L) "s" else "") else ""
  sprintf("Log-likelihood %s (df = %d%s); AIC %s; BIC %s", format(c(ll), digits = digits + 3L),
          as.integer(attr(ll, "df")), counted, format_criterion(aic), format_criterion(bic))
}

# The residual standard error line: sigma() on df.residual(), or with a
# variance per group each group's on its own residual degrees of freedom
# (`df_group`, named by the groups' titles).
sigma_line <- function(sigma, df, K, digits, df_group = NULL, titles = NULL) {
  counted <- if (K > 0L) sprintf(" (the %d knot location%s counted)", K, if (K > 1L) "s" else "") else ""
  if (length(sigma) == 2L)
    return(sprintf("Residual standard errors, one per group: %s%s",
                   paste(sprintf("%s %s on %d df", titles, format(signif(sigma, digits)), as.integer(df_group)),
                         collapse = "; "), counted))
  sprintf("Residual standard error %s on %d degrees of freedom%s", format(signif(sigma, digits)), as.integer(df),
          counted)
}

# How the error variance is modelled, when it is one per group.
variance_line <- function(fit) {
  if (!identical(fit$variance, "group")) return(NULL)
  chosen <- identical(fit$settings$variance, "choose")
  sprintf("Error variance: one per group%s", if (chosen)
    sprintf(" (its %s is lower than with one shared variance)", toupper(fit_criterion(fit))) else "")
}

print.quelmo_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_object(x, "fit")
  cat("Two-group piecewise-linear spline regression\n\n")
  cat("Formula: ", deparse1(x$formula), "\n", sep = "")
  cat(groups_line(x$groups, fit_group_sizes(x)), "\n", sep = "")
  if (!is.null(x$scan$data$w0)) cat("Weighted least squares (prior weights)\n")
  na <- attr(x$model, "na.action")
  if (length(na)) cat("(", stats::naprint(na), ")\n", sep = "")
  cat("\nKnots:\n")
  cat(paste0("  ", knot_lines(x, digits), "\n"), sep = "")
  K <- nrow(x$joint$knots)
  cat("\n", sigma_line(x$joint$sigma, x$joint$df, K, digits, x$joint$df_group, heads <- group_title(x$groups$var, x$groups$levels)),
      "; R-squared ", format(r_squared(x)[["r.squared"]], digits = digits), "\n", sep = "")
  if (!is.null(v <- variance_line(x))) cat(v, "\n", sep = "")
  cat(criteria_line(stats::logLik(x), stats::AIC(x), stats::BIC(x), K, digits), "\n", sep = "")
  cat(strwrap(choice_sentence(x)), sep = "\n")
  invisible(x)
}

# The knots, one line per group for the covariates whose knots are the
# group's own, and one line for those that both groups share (their
# locations shown once).
knot_lines <- function(x, digits) {
  heads <- group_title(x$groups$var, x$groups$levels)
  sh <- fit_shared(x)
  own <- setdiff(curve_covariates(x), sh)
  if (length(sh)) heads <- c(heads, "shared by both groups")
  heads <- formatC(heads, width = -max(nchar(heads)))
  out <- character(0)
  if (length(own)) out <- vapply(1:2, function(g) paste0(heads[g], "  ", knot_line(x$knots[[g]][own], digits, fit_classes(x))), "")
  if (length(sh)) out <- c(out, paste0(heads[3L], "  ", knot_line(x$knots[[1L]][sh], digits, fit_classes(x))))
  out
}

# "Groups (Type): Quebec, 42 observations; Mississippi, 42 observations".
groups_line <- function(groups, n) {
  sprintf("Groups (%s): %s", group_name(groups),
          paste(sprintf("%s, %d observations", groups$levels, n), collapse = "; "))
}

# The coefficient table: estimates, standard errors, t values and p-values
# of the coefficients, then the knot locations with their standard errors
# (a t test of a knot's location against zero would mean nothing, so those
# cells are empty). knots = "estimated": the joint covariance, on the fit's
# residual degrees of freedom; "fixed": the lm's, the knots held fixed.
coef_table <- function(object, knots) {
  if (knots == "fixed") {
    est <- fit_coef(object)
    se <- rep(NA_real_, length(est))
    se[!is.na(est)] <- sqrt(diag(fit_vcov_fixed(object)))[!is.na(est)]
    df <- object$lm$df.residual
    is_coef <- rep(TRUE, length(est))
  } else {
    est <- object$joint$coefficients
    se <- sqrt(diag(object$joint$vcov))
    df <- object$joint$df
    is_coef <- joint_is_coef(object)
  }
  tv <- ifelse(is_coef, est / se, NA_real_)
  pv <- if (df > 0L) 2 * stats::pt(-abs(tv), df) else rep(NA_real_, length(tv))
  out <- cbind(Estimate = est, `Std. Error` = se, `t value` = tv, `Pr(>|t|)` = pv)
  rownames(out) <- names(est)
  out
}

# The knots by group and covariate: counts and values (in their covariates'
# classes), for summary()'s object.
knot_table <- function(object, digits = 4L) {
  cls <- fit_classes(object)
  covs <- curve_covariates(object)
  rows <- lapply(1:2, function(g) {
    fin <- object$knots[[g]][covs]
    data.frame(group = object$groups$levels[g], covariate = covs, knots = lengths(fin, use.names = FALSE),
               values = vapply(covs, function(cov) format_class_knots(fin[[cov]], cls[[cov]], digits), "",
                               USE.NAMES = FALSE),
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

summary.quelmo_fit <- function(object, knots = c("estimated", "fixed"), inference = FALSE, level = 0.95, ...) {
  check_object(object, "fit", "object")
  knots <- check_knots_arg(knots)
  ll <- stats::logLik(object)
  r2 <- r_squared(object)
  fixed <- knots == "fixed"
  structure(list(call = object$call, formula = object$formula, groups = object$groups,
                 n = fit_group_sizes(object), criterion = fit_criterion(object), se = knots,
                 knots = knot_table(object),
                 coefficients = coef_table(object, knots), aliased = is.na(fit_coef(object)),
                 sigma = if (fixed) stats::sigma(object$lm) else object$joint$sigma,
                 df = if (fixed) object$lm$df.residual else object$joint$df,
                 K = nrow(object$joint$knots), weighted = !is.null(object$scan$data$w0),
                 df_group = object$joint$df_group, titles = group_title(object$groups$var, object$groups$levels),
                 variance = variance_line(object),
                 r.squared = r2[["r.squared"]], adj.r.squared = r2[["adj.r.squared"]],
                 logLik = ll, AIC = stats::AIC(object), BIC = stats::BIC(object),
                 choice = choice_sentence(object), na.action = attr(object$model, "na.action"),
                 inference = if (isTRUE(inference)) summary_inference(object, level)),
            class = "summary.quelmo_fit")
}

print.summary.quelmo_fit <- function(x, digits = max(3L, getOption("digits") - 3L),
                                     signif.stars = getOption("show.signif.stars"), ...) {
  cat("\nTwo-group piecewise-linear spline regression\n\n")
  cat("Formula: ", deparse1(x$formula), "\n", sep = "")
  cat(groups_line(x$groups, x$n), "\n", sep = "")
  if (isTRUE(x$weighted)) cat("Weighted least squares (prior weights)\n")
  if (length(x$na.action)) cat("(", stats::naprint(x$na.action), ")\n", sep = "")
  cat("\n")
  head <- if (x$se == "fixed") {
    sprintf("Coefficients, with the knots held fixed at their estimates (standard errors conditional on them, on %d residual df):",
            as.integer(x$df))
  } else if (x$K > 0L) {
    sprintf("Coefficients and knot locations (standard errors account for the %d estimated knot location%s; %d residual df):",
            x$K, if (x$K > 1L) "s" else "", as.integer(x$df))
  } else {
    sprintf("Coefficients (%d residual df):", as.integer(x$df))
  }
  cat(strwrap(head), sep = "\n")
  stats::printCoefmat(x$coefficients, digits = digits, signif.stars = signif.stars, na.print = "", ...)
  if (any(x$aliased)) cat(sprintf("(%d not defined because of singularities)\n", sum(x$aliased)))
  cat(strwrap(paste("p-values hold the number of knots and, with knots = \"fixed\", their places as chosen;",
                    "bend_test() and group_test() account for the knot search.")), sep = "\n")
  cat("\n", sigma_line(x$sigma, x$df, if (x$se == "fixed") 0L else x$K, digits, x$df_group, x$titles), "\n", sep = "")
  if (!is.null(x$variance)) cat(x$variance, "\n", sep = "")
  cat(sprintf("Multiple R-squared: %s, Adjusted R-squared: %s\n",
              formatC(x$r.squared, digits = digits), formatC(x$adj.r.squared, digits = digits)))
  cat(criteria_line(x$logLik, x$AIC, x$BIC, x$K, digits), "\n", sep = "")
  cat(strwrap(x$choice), sep = "\n")
  if (!is.null(x$inference)) print_summary_inference(x$inference, digits)
  cat("\n")
  invisible(x)
}
