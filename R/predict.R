# predict() for "quelmo_fit": the design of new data (group values and
# covariates as the user gives them) and the intervals of the lm.

# Group indices (1, 2, NA) of group values given in new data.
group_index <- function(g, groups, what) {
  if (is.factor(g)) g <- as.character(g)
  values <- groups$values
  idx <- if (is.numeric(g) && is.numeric(values)) match(g, values) else match(as.character(g), groups$levels)
  bad <- !is.na(g) & is.na(idx)
  if (any(bad)) {
    u <- unique(as.character(g[bad]))
    stop_arg("%s has group values the model does not know: %s (its groups are %s)", what,
             paste(if (length(u) > 10L) c(u[1:10], "...") else u, collapse = ", "),
             paste(groups$levels, collapse = ", "))
  }
  idx
}

# The group values of new data: the group variable's column; for a group
# given as an expression (group = arm == "b"), the expression evaluated in
# the new data, else a column named "group". NULL when there is none.
new_groups <- function(object, newdata) {
  var <- object$groups$var
  if (!is.null(var)) return(newdata[[var]])
  n <- if (is.data.frame(newdata)) nrow(newdata) else if (length(newdata)) NROW(newdata[[1L]]) else 0L
  expr <- object$groups$expr
  if (!is.null(expr)) {
    g <- tryCatch(eval(expr, as.list(newdata), environment(object$formula)), error = function(e) NULL)
    if (!is.null(g) && is.null(dim(g)) && length(g) == n) return(g)
  }
  g <- newdata[["group"]]
  if (is.null(g))
    stop_arg("`newdata` needs the group values: the model's group was `%s`; give them in a column named `group`",
             deparse1(expr))
  g
}

# The covariate rows of new data, on the scale of the scan's data: the
# covariate terms evaluated by model.frame() through the model's terms (so
# log(z) and I(z^2) are recomputed), dates and times as their numbers, a
# factor as the fit's indicators of its levels. Returns list(x, index,
# row_names), index the rows' groups (1, 2, NA).
new_design <- function(object, newdata, na.action = stats::na.pass) {
  if (is.matrix(newdata)) newdata <- as.data.frame(newdata)
  if (!is.data.frame(newdata) && !is.list(newdata)) stop_arg("`newdata` must be a data frame")
  tt <- stats::delete.response(object$terms)
  needed <- all.vars(tt)
  if (!is.null(object$data_vars)) needed <- intersect(needed, object$data_vars)
  missing_cols <- setdiff(c(needed, object$groups$var), names(newdata))
  if (length(missing_cols))
    stop_arg("`newdata` lacks the column%s %s: it needs every covariate and the group variable",
             if (length(missing_cols) > 1L) "s" else "", paste0("`", missing_cols, "`", collapse = ", "))
  g <- new_groups(object, newdata)
  mf <- do.call(stats::model.frame, list(tt, newdata, na.action = na.action, group = g))
  x <- new_covariates(object, mf, attr(tt, "term.labels"))
  index <- group_index(mf[["(group)"]], object$groups, "`newdata`")
  list(x = x, index = index, row_names = attr(mf, "row.names"))
}

# The fit's covariate columns (fit$scan$covariates) of model frame mf of new
# data, whose terms are `labels`.
new_covariates <- function(object, mf, labels) {
  par <- object$parametric
  lev <- attr(par, "levels")
  covs <- object$scan$covariates
  x <- matrix(NA_real_, nrow(mf), length(covs), dimnames = list(NULL, covs))
  for (lab in labels) {
    v <- term_value(mf, lab)
    if (lab %in% names(lev)) {
      if (!(is.factor(v) || is.character(v) || is.logical(v)))
        stop_arg("the covariate `%s` in `newdata` must be a factor, character or logical variable, as it was in the data of the fit", lab)
      bad <- setdiff(unique(as.character(v[!is.na(v)])), lev[[lab]])
      if (length(bad))
        stop_arg("the covariate `%s` in `newdata` has values the model does not know: %s (its levels are %s)",
                 lab, paste(bad, collapse = ", "), paste(lev[[lab]], collapse = ", "))
      for (nm in names(par)[vapply(par, `[[`, "", "term") == lab]) x[, nm] <- level_indicator(v, par[[nm]]$value)
      next
    }
    num <- covariate_number(v, object$covariate_classes[[lab]], lab)
    if (!is.null(num)) v <- num
    if (!is.numeric(v))
      stop_arg("the covariate `%s` in `newdata` must be a numeric vector", lab)
    x[, lab] <- as.double(v)
  }
  x
}

# The fitted mean at design rows X (the fit's model matrix at new rows) and
# its standard error: by the joint covariance of the coefficients and the
# knot locations (knots = "estimated": the gradient of the mean in the
# knots, -beta_k 1(z > t_k) on the knot's group's rows, is read off each
# hinge column, which is positive exactly where z > t_k), or by the lm's,
# knots held fixed. A coefficient the lm left undetermined counts as zero,
# as in predict.lm(). Returns list(fit, se, df, sigma).
mean_at <- function(object, X, knots = "estimated") {
  beta <- fit_coef(object)
  keep <- !is.na(beta)
  b <- beta
  b[!keep] <- 0
  fit <- drop(X %*% b)
  if (knots == "fixed") {
    G <- X[, keep, drop = FALSE]
    V <- fit_vcov_fixed(object)[keep, keep, drop = FALSE]
    df <- object$lm$df.residual
    sigma <- if (identical(object$variance, "group")) object$joint$sigma else stats::sigma(object$lm)
  } else {
    kp <- object$joint$knots
    D <- matrix(0, nrow(X), nrow(kp))
    for (k in seq_len(nrow(kp))) for (col in c(kp$column[k], if (!is.na(kp$column2[k])) kp$column2[k]))
      D[, k] <- D[, k] - b[[col]] * (X[, col] > 0)
    G <- cbind(X[, keep, drop = FALSE], D)
    est <- object$joint$coefficients
    sel <- c(which(keep), length(beta) + seq_len(nrow(kp)))
    V <- object$joint$vcov[sel, sel, drop = FALSE]
    df <- object$joint$df
    sigma <- object$joint$sigma
  }
  se <- sqrt(pmax(rowSums((G %*% V) * G), 0))
  # a variance per group: each row's group's (the second group's rows have
  # the group indicator, column 2, at 1)
  if (length(sigma) == 2L) sigma <- unname(sigma)[1L + (X[, 2L] == 1)]
  list(fit = fit, se = se, df = df, sigma = sigma)
}

# The result of predict() from mean_at(): the fitted values, a matrix of
# fit, lwr and upr with an interval, and the list of predict.lm() with
# se.fit. Prediction intervals add the residual variance of one new
# observation of unit weight. `profile`, when given, holds the
# likelihood-ratio limits of the means (mean_profile()), which replace the
# delta limits of a confidence interval where they are defined.
predict_result <- function(m, interval, level, se.fit, names, profile = NULL) {
  fit <- stats::setNames(m$fit, names)
  if (interval != "none") {
    q <- if (m$df > 0L) stats::qt((1 + level) / 2, m$df) else NA_real_
    s <- if (interval == "confidence") m$se else sqrt(m$se^2 + m$sigma^2)
    fit <- cbind(fit = fit, lwr = fit - q * s, upr = fit + q * s)
    if (interval == "confidence" && !is.null(profile)) {
      ok <- !is.na(profile[, 1L]) & !is.na(profile[, 2L])
      fit[ok, 2:3] <- profile[ok, 1:2]
    }
    rownames(fit) <- names
  }
  if (!isTRUE(se.fit)) return(fit)
  list(fit = fit, se.fit = stats::setNames(m$se, names), df = m$df, residual.scale = m$sigma)
}

predict.quelmo_fit <- function(object, newdata, interval = c("none", "confidence", "prediction"),
                               level = 0.95, se.fit = FALSE, na.action = stats::na.pass,
                               knots = c("estimated", "fixed"), method = c("profile", "delta"), ...) {
  check_object(object, "fit", "object")
  interval <- match_choice(interval, c("none", "confidence", "prediction"), "interval")
  check_level(level, "level")
  knots <- check_knots_arg(knots)
  method <- match_choice(method, c("profile", "delta"), "method")
  profile <- interval == "confidence" && knots == "estimated" && method == "profile"
  if (missing(newdata) || is.null(newdata)) {
    X <- stats::model.matrix(object$lm)
    pr <- if (profile) mean_profile(object, fit_rows_x(object), 1L + (X[, 2L] == 1), level)
    p <- predict_result(mean_at(object, X, knots), interval, level, se.fit, rownames(X), pr)
    return(pad_excluded(p, attr(object$model, "na.action")))
  }
  nd <- new_design(object, newdata, na.action)
  inf <- is.infinite(nd$x)
  if (any(inf)) return(predict_limits(object, nd, inf, interval, level, se.fit, knots))
  X <- fit_design(object, nd$x, nd$index)
  pr <- if (profile) mean_profile(object, nd$x, nd$index, level)
  predict_result(mean_at(object, X, knots), interval, level, se.fit, as.character(nd$row_names), pr)
}

# The likelihood-ratio limits of the fitted means at covariate rows x in
# groups `index` (profile_contrast_bounds() of the means, on its shared
# grids: its searched form costs a search per row and side), or NULL where
# the profile does not describe the fit (no estimated knot: the limits are
# the t interval's; see profile_supported()). Rows with a missing covariate
# or group are NA, as is a row whose profile is not estimable; the caller
# keeps the delta limits there.
mean_profile <- function(object, x, index, level) {
  if (!nrow(object$joint$knots) || !profile_supported(object)) return(NULL)
  ok <- !is.na(index) & rowSums(is.na(x)) == 0L
  out <- matrix(NA_real_, nrow(x), 2L)
  if (!any(ok)) return(out)
  b <- profile_contrast_bounds(object, mean_contrasts(object, x[ok, , drop = FALSE], index[ok]), level,
                               polish = FALSE)
  out[ok, ] <- b[, 1:2]
  out
}

# The covariate rows of the fit's own rows, in the order of the model frame
# (the scan holds them by group).
fit_rows_x <- function(object) {
  d <- object$scan$data
  X <- stats::model.matrix(object$lm)
  in1 <- X[, 2L] != 1
  x <- matrix(0, nrow(X), ncol(d$x0), dimnames = list(NULL, colnames(d$x0)))
  x[in1, ] <- d$x0
  x[!in1, ] <- d$x1
  x
}

# Predictions at the fit's own rows padded where na.exclude left rows out,
# as predict.lm() pads them.
pad_excluded <- function(p, na) {
  if (is.null(na) || !inherits(na, "exclude")) return(p)
  if (is.list(p)) {
    p$fit <- stats::napredict(na, p$fit)
    p$se.fit <- stats::napredict(na, p$se.fit)
    return(p)
  }
  stats::napredict(na, p)
}

# Predictions where covariates are infinite: the limit of the fitted line.
# Beyond its outermost knots a group's fitted function of covariate z is a
# line whose slope is the linear coefficient (towards -Inf) or the linear
# coefficient plus every hinge coefficient of z (towards +Inf); its limit is
# that slope's sign times infinity, or, for a slope of zero, the constant
# value of the outermost piece. So the prediction is taken at a finite point
# beyond every knot of z, which gives that constant piece exactly (and its
# standard error), and each infinite covariate with a nonzero slope then
# adds its infinite part. The confidence and prediction limits, fit -/+ q *
# se with a standard error that grows like |z| times the standard deviation
# of the slope, tend to the signs of (slope -/+ q * sd) times infinity. lm()
# itself gives NaN wherever a zero coefficient meets an infinite column.
predict_limits <- function(object, nd, inf, interval, level, se.fit, knots) {
  x <- nd$x
  index <- nd$index
  covs <- colnames(x)
  for (j in seq_along(covs)) {
    k <- unlist(lapply(object$knots, function(g) g[[covs[j]]]), use.names = FALSE)
    col <- x[, j]
    col[col == Inf] <- max(c(k, 0))
    col[col == -Inf] <- min(c(k, 0))
    x[, j] <- col
  }
  m <- mean_at(object, fit_design(object, x, index), knots)
  p <- predict_result(m, interval, level, se.fit, as.character(nd$row_names))
  info <- coef_info(object)
  est <- fit_coef(object)
  est[is.na(est)] <- 0
  v <- if (knots == "fixed") fit_vcov_fixed(object) else object$joint$vcov[names(est), names(est), drop = FALSE]
  v[is.na(v)] <- 0
  q <- stats::qt((1 + level) / 2, m$df)
  n <- nrow(x)
  add <- lwr <- upr <- numeric(n)
  spread <- logical(n)
  for (i in which(rowSums(inf) > 0L)) {
    g <- index[i]
    if (is.na(g)) next
    for (j in which(inf[i, ])) {
      up <- nd$x[i, j] == Inf
      w <- as.double(info$group == object$groups$levels[g] & info$covariate %in% covs[j] &
                       (is.na(info$knot) | up))
      b <- sum(w * est)
      if (b == 0) next
      dir <- if (up) 1 else -1
      sd <- sqrt(max(drop(crossprod(w, v %*% w)), 0))
      add[i] <- add[i] + dir * sign(b) * Inf
      lwr[i] <- lwr[i] + dir * sign(b - dir * q * sd) * Inf
      upr[i] <- upr[i] + dir * sign(b + dir * q * sd) * Inf
      spread[i] <- spread[i] || sd > 0
    }
  }
  shift <- function(f, a) ifelse(is.infinite(a) | is.nan(a), a, f + a)
  if (is.list(p)) {
    fitv <- p$fit
    p$se.fit[spread] <- Inf
  } else {
    fitv <- p
  }
  if (is.matrix(fitv)) {
    fitv[, "lwr"] <- ifelse(add != 0 | is.nan(add), shift(fitv[, "lwr"], lwr), fitv[, "lwr"])
    fitv[, "upr"] <- ifelse(add != 0 | is.nan(add), shift(fitv[, "upr"], upr), fitv[, "upr"])
    fitv[, "fit"] <- shift(fitv[, "fit"], add)
  } else {
    fitv[] <- shift(fitv, add)
  }
  if (is.list(p)) p$fit <- fitv else p <- fitv
  p
}

# The fitted mean of group g (0 or 1) at the covariate rows of matrix m (on
# the scale of the model's covariates, as the scan's data hold them), with its
# confidence interval when `interval` is "confidence" (the plots' curves and
# bands): data.frame(fit) or data.frame(fit, lwr, upr). The rows go through
# the model's own design, so that transformed covariates (log(z)) and a
# group given as a vector need no data frame of the original variables.
group_mean <- function(x, g, m, interval, level) {
  colnames(m) <- x$scan$covariates
  index <- rep(g + 1L, nrow(m))
  pr <- if (interval == "confidence") mean_profile(x, m, index, level)
  p <- predict_result(mean_at(x, fit_design(x, m, index)), interval, level, FALSE, NULL, pr)
  if (is.null(dim(p))) return(data.frame(fit = as.numeric(p)))
  data.frame(fit = unname(p[, 1L]), lwr = unname(p[, 2L]), upr = unname(p[, 3L]))
}
