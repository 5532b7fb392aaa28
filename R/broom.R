# The generics::tidy(), glance() and augment() methods of "quelmo_fit" and
# the tidy shape of the inference tables.

# generics::tidy(): one row per estimate, the coefficients (aliased ones
# with NA) and then the knot locations (term "knot", their covariate and
# value in `knot`), with the joint standard errors of coef_table() and, with
# conf.int, the intervals of confint(); knots = "fixed" gives the
# coefficients alone with the lm's standard errors and intervals.
# what = "knots" or "slopes": the knots' intervals or the segment slopes
# (knot_confint(), slopes()), with conf.level as their level; the name may
# also come second, as in tidy(fit, "knots").
tidy.quelmo_fit <- function(x, conf.int = FALSE, conf.level = 0.95, what = "coefficients",
                            knots = c("estimated", "fixed"), ...) {
  check_object(x, "fit")
  if (is.character(conf.int)) {
    what <- conf.int
    conf.int <- FALSE
  }
  if (!identical(what, "coefficients"))
    return(tidy_inference(x, what, conf.level, ...))
  knots <- check_knots_arg(knots)
  info <- coef_info(x)
  info$type <- "coefficient"
  kp <- x$joint$knots
  if (knots == "estimated" && nrow(kp))
    info <- rbind(info, data.frame(term = kp$term, group = ifelse(kp$group == 0L, "both", x$groups$levels[pmax(kp$group, 1L)]),
                                   covariate = kp$covariate,
                                   knot = kp$value, type = "knot location", stringsAsFactors = FALSE))
  tab <- coef_table(x, knots)
  out <- data.frame(info, estimate = unname(tab[, 1L]), std.error = unname(tab[, 2L]),
                    statistic = unname(tab[, 3L]), p.value = unname(tab[, 4L]), stringsAsFactors = FALSE)
  if (isTRUE(conf.int)) {
    check_level(conf.level, "conf.level")
    ci <- fit_intervals(x, level = conf.level, knots = knots)
    out$conf.low <- unname(ci[, 1L])
    out$conf.high <- unname(ci[, 2L])
    out$conf.method <- unname(attr(ci, "method"))
    out$note <- unname(attr(ci, "note"))
  }
  out$knot <- format_knot_column(out$knot, out$covariate, fit_classes(x))
  rownames(out) <- NULL
  out
}

# generics::glance(): one row for the model, on the fit's one convention:
# df counts every estimated parameter (the knot locations and the
# variance), as logLik() does, and df.residual and sigma are those of
# df.residual() and sigma(), N - p - K. The number of knots of each group
# is named by its value (knots_Quebec).
glance.quelmo_fit <- function(x, ...) {
  check_object(x, "fit")
  ll <- stats::logLik(x)
  r2 <- r_squared(x)
  sg <- x$joint$sigma
  out <- data.frame(n = stats::nobs(x), df = attr(ll, "df"), df.residual = x$joint$df, logLik = c(ll),
                    AIC = stats::AIC(x), BIC = stats::BIC(x), sigma = if (length(sg) == 1L) sg else NA_real_,
                    r.squared = r2[["r.squared"]], adj.r.squared = r2[["adj.r.squared"]],
                    criterion = fit_criterion(x), knot_locations = nrow(x$joint$knots), stringsAsFactors = FALSE)
  for (g in 1:2) out[[paste0("knots_", x$groups$levels[g])]] <- sum(lengths(x$knots[[g]]))
  out$variance <- x$variance
  if (length(sg) == 2L) for (g in 1:2) out[[paste0("sigma_", x$groups$levels[g])]] <- unname(sg[g])
  out
}

# generics::augment(): the data with the fitted values and residuals. Without
# `data` the model frame, its group column named as the group (the group
# variable, or `group`); with `data` (the data frame of the fit) its rows,
# NA where a row did not enter the fit; with `newdata` the predictions there.
augment.quelmo_fit <- function(x, data = NULL, newdata = NULL, se_fit = FALSE, ...) {
  check_object(x, "fit")
  if (!is.null(newdata)) {
    p <- stats::predict(x, newdata = newdata, se.fit = TRUE)
    out <- as.data.frame(newdata)
    out$.fitted <- unname(p$fit)
    if (isTRUE(se_fit)) out$.se.fit <- unname(p$se.fit)
    if (all(all.vars(x$formula[[2L]]) %in% names(out))) {
      y <- eval(x$formula[[2L]], out, environment(x$formula))
      if (is.numeric(y) && length(y) == nrow(out)) out$.resid <- y - out$.fitted
    }
    return(out)
  }
  fit <- stats::fitted(x$lm)
  if (isTRUE(se_fit)) {
    p <- stats::predict(x, se.fit = TRUE)
    if (is.null(names(p$se.fit))) names(p$se.fit) <- names(p$fit)
  }
  r <- stats::residuals(x$lm)
  if (is.null(data)) {
    out <- x$model
    gcol <- match("(group)", names(out))
    if (!is.na(gcol)) {
      gname <- group_name(x$groups)
      if (!gname %in% names(out)) names(out)[gcol] <- gname
    }
    wcol <- match("(weights)", names(out))
    if (!is.na(wcol) && !".weights" %in% names(out)) names(out)[wcol] <- ".weights"
    keep <- match(rownames(out), names(r))
    out$.fitted <- unname(fit[keep])
    out$.resid <- unname(r[keep])
    if (isTRUE(se_fit)) out$.se.fit <- unname(p$se.fit[keep])
    return(out)
  }
  out <- as.data.frame(data)
  rows <- x$frame_rows
  if (max(rows) > nrow(out))
    stop_arg("`data` has %d rows but the fit used row %d: give the data frame the model was fitted to",
             nrow(out), max(rows))
  rn <- rownames(x$model)
  out$.fitted <- NA_real_
  out$.resid <- NA_real_
  out$.fitted[rows] <- unname(fit[rn])
  out$.resid[rows] <- unname(r[rn])
  if (isTRUE(se_fit)) {
    out$.se.fit <- NA_real_
    out$.se.fit[rows] <- unname(p$se.fit[rn])
  }
  out
}

# tidy(fit, what = "knots") and tidy(fit, what = "slopes"): the data frames
# of knot_confint() and slopes(), as plain data frames.
tidy_inference <- function(x, what, conf.level, ...) {
  what <- match_choice(what, c("coefficients", "knots", "slopes"), "what")
  out <- if (what == "knots") knot_confint(x, level = conf.level, ...) else slopes(x, level = conf.level, ...)
  attributes(out) <- attributes(out)[c("names", "row.names", "class")]
  out
}
