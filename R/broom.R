# The generics::tidy(), glance() and augment() methods of "quelmo_fit" and
# the tidy shape of the inference tables.

# generics::tidy(): one row per coefficient, aliased ones with NA.
# what = "knots" or "slopes": the knots' intervals or the segment slopes
# (knot_confint(), slopes()), with conf.level as their level; the name may
# also come second, as in tidy(fit, "knots").
tidy.quelmo_fit <- function(x, conf.int = FALSE, conf.level = 0.95, what = "coefficients", ...) {
  check_object(x, "fit")
  if (is.character(conf.int)) {
    what <- conf.int
    conf.int <- FALSE
  }
  if (!identical(what, "coefficients"))
    return(tidy_inference(x, what, conf.level, ...))
  info <- coef_info(x)
  est <- stats::coef(x$lm)
  tab <- summary(x$lm)$coefficients
  k <- match(info$term, rownames(tab))
  out <- data.frame(info, estimate = unname(est[info$term]), std.error = unname(tab[k, 2L]),
                    statistic = unname(tab[k, 3L]), p.value = unname(tab[k, 4L]),
                    stringsAsFactors = FALSE)
  if (isTRUE(conf.int)) {
    check_level(conf.level, "conf.level")
    ci <- stats::confint(x$lm, level = conf.level)
    out$conf.low <- unname(ci[info$term, 1L])
    out$conf.high <- unname(ci[info$term, 2L])
  }
  out$knot <- format_knot_column(out$knot, out$covariate, fit_classes(x))
  rownames(out) <- NULL
  out
}

# generics::glance(): one row for the model.
glance.quelmo_fit <- function(x, ...) {
  check_object(x, "fit")
  s <- summary(x$lm)
  ll <- stats::logLik(x)
  r2 <- r_squared(x)
  data.frame(n = stats::nobs(x), df = attr(ll, "df"), df.residual = x$lm$df.residual,
             logLik = c(ll), AIC = stats::AIC(x), BIC = stats::BIC(x), sigma = s$sigma,
             r.squared = r2[["r.squared"]], adj.r.squared = r2[["adj.r.squared"]], criterion = fit_criterion(x),
             knots0 = sum(lengths(x$knots$group0)), knots1 = sum(lengths(x$knots$group1)),
             refined = x$refinement$refined, refined_knots = x$refinement$count, stringsAsFactors = FALSE)
}

# generics::augment(): the data with the fitted values and residuals. Without
# `data` the model frame; with `data` (the data frame of the fit) its rows,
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
    p <- stats::predict(x$lm, se.fit = TRUE)
    if (is.null(names(p$se.fit))) names(p$se.fit) <- names(p$fit)
  }
  r <- stats::residuals(x$lm)
  if (is.null(data)) {
    out <- x$model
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
