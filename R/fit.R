# The chosen model as a fitted object: the knots the scan (and the knot
# refinement) chose, refitted by lm() as one linear model on both groups'
# rows with one residual variance, and the methods of "quelmo_fit".
#
# The design, coded as lm(y ~ group / (z1 + z2)) codes a nested model: a
# common intercept, the treatment-coded difference of the second group's
# intercept from the first's (the 0/1 indicator of the second group), and
# within each group g, for each covariate z, its linear column z and one
# hinge column pmax(z - t, 0) per knot t of that group, zero on the other
# group's rows. The intercept and the indicator span the same space as the
# two groups' own intercepts, so within a group these columns span the
# scan's piecewise-linear basis, and the two groups' blocks are disjoint:
# the lm's residuals, rank and residual sum of squares are, up to rounding,
# those of the two separate group fits the scan scores, with the one shared
# variance RSS / N of its criteria. Because the formula has an intercept,
# summary() of the lm reports the R-squared against the overall mean and the
# F test against the intercept-only model, as for any lm with an intercept.
# Each group's columns form one matrix variable of the lm; the coefficients
# are named "(Intercept)", "group1" (the difference), and "group0:z1",
# "group0:(z1-4.03)+", "group1:z1", ... by group, covariate and knot, as R
# names the coefficients of a nested group-by-covariate term. The rows are
# those of the model frame in the original order of data, and the model
# frame's na.action is kept, so that fitted() and residuals() pad excluded
# rows as lm() does.

# The fit keeps of its scan what its methods and the scan's methods read:
# the criteria table, the two criteria's choices, the candidates, the data,
# the covariate names and the tolerance; the scan's per-cut-off knot counts
# (`selection`) are read by no method of a fit and are left out, as are the
# group-wise row numbers (frame_rows and the groups give them).
new_quelmo_fit <- function(p, call, formula, terms, model, y, x, groups, group_expr, frame_rows,
                           data_vars) {
  scan <- p$scan
  scan$call <- call
  scan$selection <- NULL
  knots <- lapply(p$knots, function(g) lapply(g, function(k) sort(as.double(k))))
  resp <- deparse1(formula[[2L]])
  classes <- attr(x, "classes")
  built <- refit_lm(y, x, groups, knots, attr(model, "na.action"), scan$tol, resp, rownames(model), classes)
  fit <- c(unclass(scan),
           list(criterion = p$criterion, knots = knots,
                refinement = list(refined = isTRUE(p$refined), scan_knots = p$scan_knots,
                                  criteria = p$refined_criteria, count = refined_count(p), choice = p$choice),
                lm = built$lm, coef_info = built$info,
                groups = groups[c("var", "levels", "values")], group_expr = group_expr,
                n = stats::setNames(groups$n, groups$levels),
                settings = p$settings, terms = terms, formula = formula,
                na.action = attr(model, "na.action"), frame_rows = frame_rows, model = model,
                data_vars = data_vars, covariate_classes = classes))
  class(fit) <- c("quelmo_fit", "quelmo_scan")
  fit
}

# The number of knots whose position the refinement estimated (the
# pipeline's count): each adds a parameter to the model's degrees of freedom.
refined_count <- function(p) if (isTRUE(p$refined)) as.integer(p$n_refined) else 0L

# The design of rows with covariates x (a matrix with the covariate names as
# column names) and group index (1, 2, or NA): one matrix per group, and the
# description of every coefficient (term, group, covariate, knot), the
# intercept first. The common intercept is the lm's own; the indicator of
# the second group, the difference of its intercept from the first's, comes
# right after it (the first column of the first matrix), as in R's own
# y ~ group / (z1 + z2). That order matters for the rank: the QR takes the
# columns in turn, and a covariate far from zero against its spread (years,
# seconds since 1970) is then judged against both intercepts, as within a
# group's own fit, and not the indicator against the intercept and that
# covariate.
hinge_design <- function(x, index, knots, groups, classes = NULL) {
  covs <- colnames(x)
  out <- vector("list", 2L)
  info <- vector("list", 2L)
  for (g in 1:2) {
    w <- as.double(index == g)
    kn <- knots[[g]]
    cols <- if (g == 1L) list(as.double(index == 2L)) else list()
    labels <- if (g == 1L) "" else character(0)
    cov <- if (g == 1L) NA_character_ else character(0)
    knot <- if (g == 1L) NA_real_ else numeric(0)
    for (j in seq_along(covs)) {
      v <- x[, j]
      t <- kn[[covs[j]]]
      if (is.null(t)) t <- numeric(0)
      cols <- c(cols, list(v * w), lapply(t, function(tk) pmax(v - tk, 0) * w))
      labels <- c(labels, paste0(":", c(covs[j], knot_labels(covs[j], t, classes[[covs[j]]]))))
      cov <- c(cov, rep(covs[j], length(t) + 1L))
      knot <- c(knot, NA_real_, t)
    }
    m <- matrix(unlist(cols, use.names = FALSE), nrow(x), length(cols))
    colnames(m) <- labels
    out[[g]] <- m
    prefix <- group_label(groups, g)
    info[[g]] <- data.frame(term = paste0(prefix, labels), group = rep(groups$levels[g], length(labels)),
                            covariate = cov, knot = knot, stringsAsFactors = FALSE)
  }
  # the indicator, first column of the first matrix, is the second group's
  # intercept difference
  info[[1L]][1L, c("term", "group")] <- c(group_label(groups, 2L), groups$levels[2L])
  names(out) <- c(group_label(groups, 1L), group_label(groups, 2L))
  intercept <- data.frame(term = "(Intercept)", group = groups$levels[1L], covariate = NA_character_,
                          knot = NA_real_, stringsAsFactors = FALSE)
  list(matrices = out, info = rbind(intercept, info[[1L]], info[[2L]]))
}

# The lm of the chosen model: lm() on a data frame holding the response and
# the two group matrices, with the formula written out so that its call reads
# lm(formula = y ~ group0 + group1, data = design, tol = ...).
refit_lm <- function(y, x, groups, knots, na_action, tol, resp, rn, classes = NULL) {
  d <- hinge_design(x, groups$index, knots, groups, classes)
  labels <- names(d$matrices)
  # The matrices are variables of the lm's data frame, under syntactic names
  # (a group value such as "-2" or "a b" would otherwise appear in
  # backticks). The coefficients are then named from the design's
  # description, which also names a one-column matrix's coefficient by its
  # column (model.matrix() names it by the variable alone).
  vars <- make.names(c(resp, labels), unique = TRUE)[-1L]
  design <- data.frame(y, row.names = rn)
  names(design) <- resp
  design[[vars[1L]]] <- d$matrices[[1L]]
  design[[vars[2L]]] <- d$matrices[[2L]]
  env <- new.env(parent = baseenv())
  env$design <- design
  f <- eval(call("~", as.name(resp), call("+", as.name(vars[1L]), as.name(vars[2L]))))
  environment(f) <- env
  cl <- call("lm", formula = f, data = quote(design), tol = tol)
  fit <- eval(cl, list(lm = stats::lm), env)
  fit$call <- cl
  terms <- d$info$term
  if (!identical(names(fit$coefficients), terms)) {
    names(fit$coefficients) <- terms
    colnames(fit$qr$qr) <- terms
    ne <- names(fit$effects)
    names(fit$effects)[seq_len(fit$rank)] <- terms[fit$qr$pivot[seq_len(fit$rank)]]
    names(fit$effects)[-seq_len(fit$rank)] <- ne[-seq_len(fit$rank)]
  }
  if (!is.null(na_action)) fit$na.action <- na_action
  list(lm = fit, info = d$info)
}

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
  expr <- object$group_expr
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
  info <- object$coef_info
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

check_level <- function(level, name) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1)
    stop_arg("`%s` must be a single number between 0 and 1", name)
  invisible(level)
}

# R-squared against the one overall mean: summary() of the lm, which has a
# common intercept, gives it as for any lm with an intercept.
r_squared <- function(object) {
  s <- summary(object$lm)
  c(r.squared = s$r.squared, adj.r.squared = s$adj.r.squared)
}

chosen_row <- function(object) object$criteria[object[[object$criterion]]$row, , drop = FALSE]

print.quelmo_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_object(x, "fit")
  crit <- toupper(x$criterion)
  cat("Two-group piecewise-linear spline regression, knots chosen by the lowest ", crit, "\n\n", sep = "")
  cat("Formula: ", deparse1(x$formula), "\n", sep = "")
  gname <- group_name(x$groups)
  cat(sprintf("Groups (%s): %s\n", gname,
              paste(sprintf("%s: %d observations", x$groups$levels, x$n), collapse = "; ")))
  nd <- length(x$na.action)
  if (nd) cat(sprintf("%d row%s with missing values %s (na.%s)\n", nd, if (nd > 1L) "s" else "",
                      if (inherits(x$na.action, "exclude")) "excluded" else "dropped",
                      class(x$na.action)[1L]))
  cat("\nKnots", if (x$refinement$refined) " (refined; the scan's choice below)" else "", ":\n", sep = "")
  for (g in 1:2) {
    grp <- paste0("group", g - 1L)
    cat(sprintf("  %s = %s: %s\n", gname, x$groups$levels[g], knot_line(x$knots[[grp]], digits, fit_classes(x))))
    if (x$refinement$refined)
      cat(sprintf("  %s   scan: %s\n", strrep(" ", nchar(gname) + nchar(x$groups$levels[g])),
                  knot_line(x$refinement$scan_knots[[grp]], digits, fit_classes(x))))
  }
  s <- summary(x$lm)
  cat(sprintf("\nResidual standard error %s on %d degrees of freedom; R-squared %s\n",
              format(s$sigma, digits = digits), x$lm$df.residual,
              format(r_squared(x)[["r.squared"]], digits = digits)))
  ll <- stats::logLik(x)
  cat(criteria_lines(list(logLik = ll, AIC = stats::AIC(x), BIC = stats::BIC(x), criterion = x$criterion,
                          refined_count = x$refinement$count, row = x[[x$criterion]]$row, chosen = chosen_row(x),
                          refined_criteria = x$refinement$criteria, choice = x$refinement$choice, groups = x$groups),
                     digits, loglik = FALSE), sep = "\n")
  invisible(x)
}

# How the final knots were chosen: the fitted model's criterion (each knot's
# location counted) and where each group's knot set came from.
choice_line <- function(choice, levels, gname) {
  dropped <- if (choice$dropped > 0L)
    sprintf("; %d knot%s then removed", choice$dropped, if (choice$dropped > 1L) "s" else "") else ""
  sprintf("Final knots: the lowest %s of the fitted model among the refined candidate knot sets (%s = %s: %s; %s = %s: %s%s)",
          toupper(choice$criterion), gname, levels[1L], choice$source[["group0"]], gname, levels[2L],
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
  gname <- group_name(s$groups)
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
  if (!is.null(s$choice)) out <- c(out, choice_line(s$choice, s$groups$levels, gname))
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

# inference = TRUE adds the knots' intervals and the segment slopes (delta
# method, knot_intervals.R and slopes.R) at level `level`.
summary.quelmo_fit <- function(object, inference = FALSE, level = 0.95, ...) {
  check_object(object, "fit", "object")
  s <- summary(object$lm, ...)
  ll <- stats::logLik(object)
  r2 <- r_squared(object)
  structure(list(call = object$call, formula = object$formula, groups = object$groups, n = object$n,
                 criterion = object$criterion, coefficients = s$coefficients, aliased = s$aliased,
                 sigma = s$sigma, df = s$df, r.squared = r2[["r.squared"]],
                 adj.r.squared = r2[["adj.r.squared"]], knots = knot_table(object), refined = object$refinement$refined,
                 chosen = chosen_row(object), row = object[[object$criterion]]$row,
                 fstatistic = s$fstatistic, refined_criteria = object$refinement$criteria, choice = object$refinement$choice,
                 refined_count = object$refinement$count, logLik = ll,
                 AIC = stats::AIC(object), BIC = stats::BIC(object), na.action = object$na.action,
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
  info <- x$coef_info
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
             r.squared = r2[["r.squared"]], adj.r.squared = r2[["adj.r.squared"]], criterion = x$criterion,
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
