# print() and summary() of "quelmo_fit".

# R-squared against the one overall mean: summary() of the lm, which has a
# common intercept, gives it as for any lm with an intercept.
r_squared <- function(object) {
  s <- summary(object$lm)
  c(r.squared = s$r.squared, adj.r.squared = s$adj.r.squared)
}

# The scan's row of the criteria table for the fit's criterion: its grid
# choice.
chosen_row <- function(object) {
  scan <- object$scan
  scan$criteria[scan[[fit_criterion(object)]]$row, , drop = FALSE]
}

print.quelmo_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_object(x, "fit")
  crit <- toupper(fit_criterion(x))
  cat("Two-group piecewise-linear spline regression, knots chosen by the lowest ", crit, "\n\n", sep = "")
  cat("Formula: ", deparse1(x$formula), "\n", sep = "")
  gname <- group_name(x$groups)
  cat(sprintf("Groups (%s): %s\n", gname,
              paste(sprintf("%s: %d observations", x$groups$levels, fit_group_sizes(x)), collapse = "; ")))
  na <- attr(x$model, "na.action")
  if (length(na)) cat("(", stats::naprint(na), ")\n", sep = "")
  cat("\nKnots", if (x$refinement$refined) " (refined; the scan's choice below)" else "", ":\n", sep = "")
  heads <- group_title(x$groups$var, x$groups$levels)
  for (g in 1:2) {
    grp <- paste0("group", g - 1L)
    cat("  ", heads[g], ": ", knot_line(x$knots[[grp]], digits, fit_classes(x)), "\n", sep = "")
    if (x$refinement$refined)
      cat("  ", formatC("scan", width = nchar(heads[g])), ": ",
          knot_line(x$refinement$scan_knots[[grp]], digits, fit_classes(x)), "\n", sep = "")
  }
  s <- summary(x$lm)
  cat(sprintf("\nResidual standard error %s on %d degrees of freedom; R-squared %s\n",
              format(s$sigma, digits = digits), x$lm$df.residual,
              format(r_squared(x)[["r.squared"]], digits = digits)))
  ll <- stats::logLik(x)
  cat(criteria_lines(list(logLik = ll, AIC = stats::AIC(x), BIC = stats::BIC(x), criterion = fit_criterion(x),
                          refined_count = x$refinement$count, row = x$scan[[fit_criterion(x)]]$row,
                          chosen = chosen_row(x),
                          refined_criteria = x$refinement$criteria, choice = x$refinement$choice, groups = x$groups),
                     digits, loglik = FALSE), sep = "\n")
  invisible(x)
}

# How the final knots were chosen: the fitted model's criterion (each knot's
# location counted) and where each group's knot set came from.
choice_line <- function(choice, groups) {
  dropped <- if (choice$dropped > 0L)
    sprintf("; %d knot%s then removed", choice$dropped, if (choice$dropped > 1L) "s" else "") else ""
  heads <- group_title(groups$var, groups$levels)
  sprintf("Final knots: the lowest %s of the fitted model among the refined candidate knot sets (%s: %s; %s: %s%s)",
          toupper(choice$criterion), heads[1L], choice$source[["group0"]], heads[2L],
          choice$source[["group1"]], dropped)
}

# The account of the criteria, shared by print() and summary(): the fitted
# model's AIC and BIC once (those of AIC(), BIC(), logLik() and glance(),
# every refined knot location counted as a parameter), how the final knots
# were chosen, and the scan's own criteria, which are a different quantity:
# the single-precision values by which the scan ranked its models, with the
# knot locations held fixed (not counted) and ln N rounded to single
# precision, at the scan's choice and, after refinement, at the refined
# knots. `s` holds logLik, AIC, BIC, criterion, refined_count, row, chosen
# (the scan's table row), refined_criteria, choice and groups.
criteria_lines <- function(s, digits, loglik = TRUE) {
  f3 <- format_criterion
  df <- attr(s$logLik, "df")
  counted <- if (s$refined_count > 0L)
    sprintf(", %d of them knot location%s", s$refined_count, if (s$refined_count > 1L) "s" else "") else ""
  out <- if (loglik) {
    sprintf("Fitted model: log-likelihood %s (df = %s%s); AIC %s, BIC %s",
            format(c(s$logLik), digits = digits + 3L), format(df), counted, f3(s$AIC), f3(s$BIC))
  } else {
    sprintf("Fitted model: AIC %s, BIC %s (df = %s%s)", f3(s$AIC), f3(s$BIC), format(df), counted)
  }
  if (!is.null(s$choice)) out <- c(out, choice_line(s$choice, s$groups))
  out <- c(out, "Scan's selection criteria, by which the knots were chosen (single precision, knot locations held fixed):",
           sprintf("  the scan's choice (row %d, cut-off %s): BIC %s, AIC %s", s$row,
                   format_cutoff(s$chosen$cutoff, digits), f3(s$chosen$bic), f3(s$chosen$aic)))
  if (!is.null(s$refined_criteria))
    out <- c(out, sprintf("  the refined knots: BIC %s, AIC %s", f3(s$refined_criteria[["bic"]]),
                          f3(s$refined_criteria[["aic"]])))
  out
}

# The knots by group and covariate: counts and values, final and the scan's.
knot_table <- function(object, digits = 4L) {
  cls <- fit_classes(object)
  rows <- list()
  for (g in 1:2) {
    grp <- paste0("group", g - 1L)
    fin <- object$knots[[grp]]
    sc <- object$refinement$scan_knots[[grp]]
    rows[[g]] <- data.frame(group = object$groups$levels[g], covariate = names(fin),
                            knots = lengths(fin, use.names = FALSE),
                            values = vapply(names(fin), function(cov)
                              format_class_knots(fin[[cov]], cls[[cov]], digits), "", USE.NAMES = FALSE),
                            scan = vapply(names(fin), function(cov)
                              format_class_knots(sc[[cov]], cls[[cov]], digits), "", USE.NAMES = FALSE),
                            stringsAsFactors = FALSE)
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# inference = TRUE adds the knots' intervals and the segment slopes (both
# by the likelihood ratio), knot_intervals.R and slopes.R, at level
# `level`.
summary.quelmo_fit <- function(object, inference = FALSE, level = 0.95, ...) {
  check_object(object, "fit", "object")
  s <- summary(object$lm, ...)
  ll <- stats::logLik(object)
  r2 <- r_squared(object)
  structure(list(call = object$call, formula = object$formula, groups = object$groups,
                 n = fit_group_sizes(object), criterion = fit_criterion(object), coefficients = s$coefficients, aliased = s$aliased,
                 sigma = s$sigma, df = s$df, r.squared = r2[["r.squared"]],
                 adj.r.squared = r2[["adj.r.squared"]], knots = knot_table(object), refined = object$refinement$refined,
                 chosen = chosen_row(object), row = object$scan[[fit_criterion(object)]]$row,
                 fstatistic = s$fstatistic, refined_criteria = object$refinement$criteria, choice = object$refinement$choice,
                 refined_count = object$refinement$count, logLik = ll,
                 AIC = stats::AIC(object), BIC = stats::BIC(object), na.action = attr(object$model, "na.action"),
                 inference = if (isTRUE(inference)) summary_inference(object, level)),
            class = "summary.quelmo_fit")
}

print.summary.quelmo_fit <- function(x, digits = max(3L, getOption("digits") - 3L),
                                     signif.stars = getOption("show.signif.stars"), ...) {
  cat("\nTwo-group piecewise-linear spline regression\n\n")
  cat("Formula:\n", deparse1(x$formula), "\n", sep = "")
  gname <- group_name(x$groups)
  cat(sprintf("Groups (%s): %s\n", gname,
              paste(sprintf("%s (n = %d)", x$groups$levels, x$n), collapse = ", ")))
  if (length(x$na.action)) cat("(", stats::naprint(x$na.action), ")\n", sep = "")
  cat("\nCoefficients:\n")
  stats::printCoefmat(x$coefficients, digits = digits, signif.stars = signif.stars, na.print = "NA", ...)
  if (any(x$aliased)) cat(sprintf("(%d not defined because of singularities)\n", sum(x$aliased)))
  cat("\nKnots chosen by the lowest ", toupper(x$criterion), if (x$refined) ", refined" else "", ":\n", sep = "")
  tab <- x$knots
  names(tab)[names(tab) == "group"] <- gname
  if (!x$refined) tab$scan <- NULL
  print(tab, row.names = FALSE)
  cat(sprintf("\nResidual standard error: %s on %d degrees of freedom\n",
              format(signif(x$sigma, digits)), x$df[2L]))
  cat(sprintf("Multiple R-squared: %s, Adjusted R-squared: %s\n",
              formatC(x$r.squared, digits = digits), formatC(x$adj.r.squared, digits = digits)))
  if (!is.null(x$fstatistic)) {
    fs <- x$fstatistic
    cat(sprintf("F-statistic: %s on %d and %d DF, p-value: %s\n", trimws(formatC(fs[["value"]], digits = digits)),
                as.integer(fs[["numdf"]]), as.integer(fs[["dendf"]]),
                format.pval(stats::pf(fs[["value"]], fs[["numdf"]], fs[["dendf"]], lower.tail = FALSE),
                            digits = digits)))
  }
  cat(criteria_lines(x, digits), sep = "\n")
  if (!is.null(x$inference)) print_summary_inference(x$inference, digits)
  cat("\n")
  invisible(x)
}
