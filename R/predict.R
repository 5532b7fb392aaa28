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

# The lm's data frame for new data: the covariate terms evaluated by
# model.frame() through the model's terms (so log(z) and I(z^2) are
# recomputed), the group values, and the two group matrices.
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
  labels <- attr(tt, "term.labels")
  x <- matrix(0, nrow(mf), length(labels), dimnames = list(NULL, labels))
  for (j in seq_along(labels)) {
    v <- mf[[labels[j]]]
    if (is.null(v)) v <- mf[[match_column(mf, labels[j])]]
    num <- covariate_number(v, object$covariate_classes[[labels[j]]], labels[j])
    if (!is.null(num)) v <- num
    if (!is.numeric(v) || !is.null(dim(v)))
      stop_arg("the covariate `%s` in `newdata` must be a numeric vector", labels[j])
    x[, j] <- as.double(v)
  }
  index <- group_index(mf[["(group)"]], object$groups, "`newdata`")
  design_frame(object, x, index, attr(mf, "row.names"))
}

# The lm's data frame of covariate rows x (with the covariate names) in the
# groups `index`; x and index ride along as attributes.
design_frame <- function(object, x, index, row_names) {
  d <- hinge_design(x, index, object$knots, object$groups, object$covariate_classes)
  out <- data.frame(row.names = seq_len(nrow(x)))
  vars <- attr(stats::terms(object$lm), "term.labels")
  out[[vars[1L]]] <- d$matrices[[1L]]
  out[[vars[2L]]] <- d$matrices[[2L]]
  attr(out, "row.names") <- row_names
  attr(out, "x") <- x
  attr(out, "index") <- index
  out
}

predict.quelmo_fit <- function(object, newdata, interval = c("none", "confidence", "prediction"),
                               level = 0.95, se.fit = FALSE, na.action = stats::na.pass, ...) {
  check_object(object, "fit", "object")
  interval <- match_choice(interval, c("none", "confidence", "prediction"), "interval")
  check_level(level, "level")
  if (missing(newdata) || is.null(newdata))
    return(stats::predict(object$lm, interval = interval, level = level, se.fit = se.fit, ...))
  nd <- new_design(object, newdata, na.action)
  x <- attr(nd, "x")
  inf <- is.infinite(x)
  if (!any(inf))
    return(stats::predict(object$lm, newdata = nd, interval = interval, level = level, se.fit = se.fit,
                          na.action = stats::na.pass, ...))
  predict_limits(object, nd, inf, interval, level, se.fit, ...)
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
predict_limits <- function(object, nd, inf, interval, level, se.fit, ...) {
  x <- attr(nd, "x")
  index <- attr(nd, "index")
  covs <- colnames(x)
  for (j in seq_along(covs)) {
    k <- unlist(lapply(object$knots, function(g) g[[covs[j]]]), use.names = FALSE)
    col <- x[, j]
    col[col == Inf] <- max(c(k, 0))
    col[col == -Inf] <- min(c(k, 0))
    x[, j] <- col
  }
  fin <- design_frame(object, x, index, attr(nd, "row.names"))
  p <- stats::predict(object$lm, newdata = fin, interval = interval, level = level, se.fit = se.fit,
                      na.action = stats::na.pass, ...)
  info <- coef_info(object)
  est <- stats::coef(object$lm)[info$term]
  est[is.na(est)] <- 0
  v <- stats::vcov(object$lm)[info$term, info$term, drop = FALSE]
  v[is.na(v)] <- 0
  q <- stats::qt((1 + level) / 2, object$lm$df.residual)
  n <- nrow(x)
  add <- lwr <- upr <- numeric(n)
  spread <- logical(n)
  for (i in which(rowSums(inf) > 0L)) {
    g <- index[i]
    if (is.na(g)) next
    for (j in which(inf[i, ])) {
      up <- attr(nd, "x")[i, j] == Inf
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
# the model's own hinge design and predict() of its lm, so that transformed
# covariates (log(z)) and a group given as a vector need no data frame of
# the original variables.
group_mean <- function(x, g, m, interval, level) {
  colnames(m) <- x$scan$covariates
  d <- hinge_design(m, rep(g + 1L, nrow(m)), x$knots, x$groups)
  # The lm's variables carry syntactic names ("Originnon.USA" for the
  # group "non-USA"), which the design's labels need not be.
  vars <- attr(stats::terms(x$lm), "term.labels")
  nd <- data.frame(row.names = seq_len(nrow(m)))
  nd[[vars[1L]]] <- d$matrices[[1L]]
  nd[[vars[2L]]] <- d$matrices[[2L]]
  p <- stats::predict(x$lm, newdata = nd, interval = interval, level = level)
  if (is.null(dim(p))) return(data.frame(fit = as.numeric(p)))
  as.data.frame(p)[c("fit", "lwr", "upr")]
}
