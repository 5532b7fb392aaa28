# The chosen model as a fitted object: the knots the scan (and the knot
# refinement) chose, refitted as one linear model on both groups' rows with
# one residual variance (its methods are in fit_methods.R, predict.R,
# fit_print.R, broom.R and anova.R; its joint covariance in joint.R).
#
# The model is that of lm(y ~ group / (z1 + z2)) with hinges: a common
# intercept, the treatment-coded difference of the second group's intercept
# from the first's, and within each group g, for each covariate z, its
# linear column z and one hinge column pmax(z - t, 0) per knot t of that
# group, zero on the other group's rows. The intercept and the indicator span
# the same space as the two groups' own intercepts, so within a group these
# columns span the scan's piecewise-linear basis, and the two groups' blocks
# are disjoint: the lm's residuals, rank and residual sum of squares are, up
# to rounding, those of the two separate group fits the scan scores, with
# the one shared variance of its criteria. A factor covariate enters each
# group as its treatment-coded indicators, without knots.
#
# The lm is a real one, fitted by lm() to a formula in the user's own
# variables with the knots as constants (model_formula()):
#   uptake ~ Type + I(in_group(Type, 1) * conc) +
#            I(in_group(Type, 1) * pmax(conc - 232.05, 0)) + ...
# one term per column of one group, so that model.frame() of new data,
# predict(), update(), anova(), drop1() and the packages written for lm
# objects work on it as on any lm. Its standard errors hold the knots fixed;
# the fit's own vcov() adds the knot locations (joint.R). Its coefficients
# are named by those terms; the fit names the same coefficients
# "(Intercept)", "Type2", "Type1:z1", "Type1:(z1-4.03)+", ... by group,
# covariate and knot (design_info()), in the same order.
#
# What a fit holds, each once (also `variance`, "shared" or "group", the
# variance model of the criterion, and `shared`, the covariates whose knots
# both groups share, each location one parameter):
#   call, formula, terms, model   as an lm: the call, its formula and terms,
#                the model frame (with its na.action)
#   frame_rows   the model frame's rows as positions in data (augment())
#   data_vars    the names of data, when data was a data frame or list
#                (predict() asks new data only for those)
#   covariate_classes  the date and time classes of covariates
#   parametric   the columns that enter without knots because they code a
#                factor, logical or character covariate: for each column
#                name, list(term, level) (NULL when there are none)
#   groups       list(var, levels, values, expr): the group variable's name
#                (NULL when the group was not a variable), the two values as
#                text and in their own type, and the group expression
#   scan         the "quelmo_scan" the knots came from, with its own
#                candidates, criteria, choices, data (y0, x0, y1, x1: the
#                only copy of the data by group; w0, w1, the prior weights
#                of each group's rows, when there are any), tolerance and
#                call
#   knots        the final knots, list(group0 = list(<cov> = sorted knots),
#                group1 = ...)
#   refinement   list(refined, scan_knots, criteria, count, choice): whether
#                the final choice moved knots, the scan's choice, the scan's
#                criteria of the final knots, the number of estimated knot
#                locations (each a parameter of logLik()), and the record
#                of the final choice
#   settings     the pipeline's settings (candidates, score, criterion,
#                cut-offs, tolerance, refinement, chunks), so that a rerun on
#                other data is fitted as this one was
#   lm           the lm of the chosen model
#   joint        the estimates of every parameter, coefficients and knot
#                locations, their joint covariance and residual degrees of
#                freedom (joint_fit(), joint.R)
new_quelmo_fit <- function(p, call, formula, terms, model, classes, groups, group_expr, frame_rows,
                           data_vars, raw, weights = NULL, parametric = NULL) {
  scan <- p$scan
  scan$call <- call
  # the scan's own print and plots show date and time knots in their class,
  # and the groups by their values
  scan$covariate_classes <- classes
  scan$group_titles <- group_title(groups$var, groups$levels)
  knots <- lapply(p$knots, function(g) lapply(g, function(k) sort(as.double(k))))
  grp <- list(var = groups$var, levels = groups$levels, values = groups$values, expr = group_expr)
  fit <- list(call = call, formula = formula, terms = terms, model = model, frame_rows = frame_rows,
              data_vars = data_vars, covariate_classes = classes, parametric = parametric, groups = grp,
              scan = scan,
              knots = knots,
              refinement = list(refined = isTRUE(p$refined), scan_knots = p$scan_knots,
                                criteria = p$refined_criteria, count = refined_count(p), choice = p$choice),
              settings = p$settings)
  fit$variance <- if (is.null(p$variance)) "shared" else p$variance
  fit$shared <- if (is.null(p$shared)) character(0) else p$shared
  fit$lm <- model_lm(fit, raw, weights, groups$index)
  fit$joint <- joint_fit(fit)
  class(fit) <- "quelmo_fit"
  fit
}

# The number of knots whose position the refinement estimated (the
# pipeline's count): each adds a parameter to the model's degrees of freedom.
refined_count <- function(p) if (isTRUE(p$refined)) as.integer(p$n_refined) else 0L

# The criterion by which the fit chose its knots, "bic" or "aic".
fit_criterion <- function(fit) fit$settings$criterion

# The number of observations in each group.
fit_group_sizes <- function(fit) c(length(fit$scan$data$y0), length(fit$scan$data$y1))

# The covariates that can have knots, in the order of the formula (not a
# factor's indicators, which enter without knots).
curve_covariates <- function(fit) setdiff(fit$scan$covariates, names(fit$parametric))

# The weights of every row in the fit's least squares, by group
# (list(w0, w1)): the prior weights, divided by the group's variance where
# the fit has one per group (its maximum-likelihood value, as the lm's
# weights have it); NULL when every row has weight 1.
fit_row_weights <- function(fit) {
  d <- fit$scan$data
  group_var <- identical(fit$variance, "group")
  if (is.null(d$w0) && !group_var) return(NULL)
  w <- list(w0 = if (is.null(d$w0)) rep(1, length(d$y0)) else d$w0,
            w1 = if (is.null(d$w1)) rep(1, length(d$y1)) else d$w1)
  if (group_var) w <- Map(`/`, w, fit$lm$group_variance)
  w
}

# One group's data (g = 1 or 2) on the covariates' scale, as the scan holds
# them: list(y, x, w), w its prior weights (NULL when the fit has none).
group_data <- function(fit, g) {
  d <- fit$scan$data
  list(y = d[[c("y0", "y1")[g]]], x = d[[c("x0", "x1")[g]]], w = d[[c("w0", "w1")[g]]])
}

# ---------------------------------------------------------------------------
# The design

# The description of every coefficient of the design (term, group,
# covariate, knot), the intercept first. The common intercept is the lm's
# own; the indicator of the second group, the difference of its intercept
# from the first's, comes right after it, as in R's own y ~ group / (z1 +
# z2). That order matters for the rank: the QR takes the columns in turn,
# and a covariate far from zero against its spread (years, seconds since
# 1970) is then judged against both intercepts, as within a group's own
# fit, and not the indicator against the intercept and that covariate.
# `labels` are the columns' names within their group's matrix ("", ":z1",
# ":(z1-4.03)+"), `block` the matrix (1, 2; 0 for the intercept).
design_info <- function(covs, knots, groups, classes = NULL) {
  blocks <- lapply(1:2, function(g) {
    kn <- knots[[g]]
    lab <- cov <- character(0)
    knot <- numeric(0)
    for (cv in covs) {
      t <- kn[[cv]]
      if (is.null(t)) t <- numeric(0)
      lab <- c(lab, paste0(":", c(cv, knot_labels(cv, t, classes[[cv]]))))
      cov <- c(cov, rep(cv, length(t) + 1L))
      knot <- c(knot, NA_real_, t)
    }
    data.frame(term = paste0(group_label(groups, g), lab), group = rep(groups$levels[g], length(lab)),
               covariate = cov, knot = knot, label = lab, block = g, stringsAsFactors = FALSE)
  })
  lead <- data.frame(term = c("(Intercept)", group_label(groups, 2L)), group = groups$levels[1:2],
                     covariate = NA_character_, knot = NA_real_, label = c("", ""), block = 0:1,
                     stringsAsFactors = FALSE)
  out <- rbind(lead, blocks[[1L]], blocks[[2L]])
  rownames(out) <- NULL
  out
}

# The coefficients' description of a fit (tidy(), predict()).
coef_info <- function(fit) {
  design_info(fit$scan$covariates, fit$knots, fit$groups, fit$covariate_classes)[c("term", "group", "covariate", "knot")]
}

# The design of rows with covariates x (a matrix with the covariate names as
# column names) and group index (1, 2, or NA), described by `info`
# (design_info()): the lm's whole model matrix, the intercept first, in the
# order of the lm's coefficients. Each column is written in place into a
# matrix allocated once, only on its own group's rows. A row whose group is
# NA is NA. `by_group`, when given, holds the two groups' covariate matrices
# (the rows of group g in the order of which(index == g), as the scan's
# data hold them), read in place of x[rows of g, ]: the same values, without
# a covariate matrix of all rows (x then gives the column names only).
design_columns <- function(x, index, knots, info, by_group = NULL) {
  n <- length(index)
  rows <- list(which(index == 1L), which(index == 2L))
  na <- which(is.na(index))
  m <- matrix(0, n, nrow(info))
  m[, 1L] <- 1
  m[rows[[2L]], 2L] <- 1
  m[na, -1L] <- NA
  k <- 2L
  for (g in 1:2) {
    r <- rows[[g]]
    for (j in seq_len(ncol(x))) {
      v <- if (is.null(by_group)) x[r, j] else by_group[[g]][, j]
      k <- k + 1L
      m[r, k] <- v
      for (t in knots[[g]][[colnames(x)[j]]]) {
        k <- k + 1L
        m[r, k] <- pmax(v - t, 0)
      }
    }
  }
  m
}

# The model matrix of a fit at covariate rows x (covariate names as column
# names, on the scale of the scan's data) in groups `index`.
fit_design <- function(fit, x, index) {
  design_columns(x, index, fit$knots, design_info(colnames(x), fit$knots, fit$groups, fit$covariate_classes))
}

# The estimated knot locations of a fit, one row per knot: its name
# ("Type1:knot1(z1)"), group (1, 2), covariate, position among the
# covariate's knots, value and the column of its hinge in the design
# (design_info()). None when the knots were kept where the scan put them
# (refine = FALSE): they were then chosen from the grid, not estimated.
knot_params <- function(fit) {
  info <- design_info(fit$scan$covariates, fit$knots, fit$groups, fit$covariate_classes)
  h <- which(!is.na(info$knot))
  if (!isTRUE(fit$refinement$refined)) h <- integer(0)
  g <- info$block[h]
  cv <- info$covariate[h]
  pos <- stats::ave(seq_along(h), g, cv, FUN = seq_along)
  # a knot that both groups share is one parameter with a hinge in each
  # group: the first group's row stands for it, its second hinge column
  # in `column2`, its group 0 ("both")
  shared <- cv %in% fit_shared(fit)
  twin <- rep(NA_integer_, length(h))
  for (i in which(shared & g == 1L)) twin[i] <- h[which(g == 2L & cv == cv[i] & pos == pos[i])]
  label <- vapply(g, function(i) group_label(fit$groups, i), "")
  out <- data.frame(term = ifelse(shared, sprintf("shared:knot%d(%s)", pos, cv), sprintf("%s:knot%d(%s)", label, pos, cv)),
                    group = ifelse(shared, 0L, as.integer(g)), covariate = cv, position = as.integer(pos),
                    value = info$knot[h], column = h, column2 = twin, stringsAsFactors = FALSE)
  out <- out[!(shared & g == 2L), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# The covariates whose knots both groups share (character(0): none).
fit_shared <- function(fit) if (is.null(fit$shared)) character(0) else fit$shared

# ---------------------------------------------------------------------------
# The lm in the user's variables

# The group as the formula writes it: the group variable, or the group
# expression when it reads variables of the data (group = dose > 3), or a
# column `group` of the lm's data (a vector given as such).
group_symbol <- function(groups, raw) {
  if (!is.null(groups$var)) return(as.name(groups$var))
  expr <- groups$expr
  if ((is.call(expr) || is.name(expr)) && length(all.vars(expr)) &&
      all(all.vars(expr) %in% names(raw)) && !("group" %in% all.vars(expr))) return(expr)
  as.name("group")
}

# The indicator of group g in the formula: in_group(Type, 1), a function of
# the formula's environment (model_env()) that is 1 on the rows of the
# fit's g-th group. A function rather than (Type == "Quebec"): a string
# constant in a formula is taken for a variable by packages that rebuild a
# model's data from its terms (emmeans), which a call of a function is not.
group_indicator <- function(gsym, g) call("in_group", gsym, g)

# The covariate term of column `label` as the formula writes it: the term
# itself (z1, log(z)), a date or time as its number, a factor's column as
# the indicator of its level, level_of(Treatment, 2) (model_env()).
covariate_expr <- function(label, cls, par, levels) {
  if (!is.null(par)) {
    e <- str2lang(par$term)
    return(call("level_of", e, match(par$level, levels[[par$term]])))
  }
  e <- str2lang(label)
  if (is.null(cls)) return(e)
  switch(cls$class,
         difftime = call("as.numeric", e, units = cls$units),
         POSIXct = call("as.numeric", call("as.POSIXct", e)),
         call("as.numeric", e))
}

# The environment of the model formula: a child of the user's formula's
# environment (where the formula finds the user's variables) holding the
# two indicators the formula calls, closed over the fit's group values and
# factor levels: in_group(g, k) is 1 where g is the k-th group value, else
# 0; level_of(v, k) is 1 where the factor, character or logical covariate
# v (named as in the formula) is at its k-th level.
model_env <- function(fit) {
  env <- new.env(parent = environment(fit$formula))
  values <- fit$groups$values
  levels <- attr(fit$parametric, "levels")
  env$in_group <- function(g, k) {
    v <- values[k]
    if (is.factor(g)) g <- as.character(g)
    as.numeric(if (is.numeric(v) || is.logical(v)) g == v else as.character(g) == as.character(v))
  }
  env$level_of <- function(v, k) {
    lev <- levels[[deparse1(substitute(v))]]
    as.numeric(as.character(v) == lev[k])
  }
  env
}

# The formula of the chosen model in the user's variables (see the top of
# this file): the response, the group (treatment-coded), then for each group
# and each covariate its linear term and one hinge per knot, each a term of
# its own, in the order of design_info(). The knots are the exact doubles
# of the fit, held as constants of the formula's calls.
model_formula <- function(fit, gsym) {
  covs <- fit$scan$covariates
  gterm <- if (!is.null(fit$groups$var) && is.factor(fit$groups$values)) gsym else call("factor", gsym)
  levels <- attr(fit$parametric, "levels")
  terms <- list(gterm)
  for (g in 1:2) {
    ind <- group_indicator(gsym, g)
    kn <- fit$knots[[g]]
    for (cv in covs) {
      e <- covariate_expr(cv, fit$covariate_classes[[cv]], fit$parametric[[cv]], levels)
      terms[[length(terms) + 1L]] <- call("I", call("*", ind, e))
      for (t in kn[[cv]])
        terms[[length(terms) + 1L]] <- call("I", call("*", ind, call("pmax", call("-", e, t), 0)))
    }
  }
  rhs <- Reduce(function(a, b) call("+", a, b), terms)
  f <- eval(call("~", fit$formula[[2L]], rhs))
  environment(f) <- model_env(fit)
  list(formula = f, group_term = gterm)
}

# The lm of the chosen model: lm() of model_formula() on the raw variables
# of the model frame's rows (`raw`, with the frame's row names), with the
# prior weights and the rank tolerance of the fit and treatment contrasts
# for the group whatever options("contrasts") says. Its call is written as
# the user would have written it, with the fit's data, subset, weights and
# na.action, so that update() and the packages that re-evaluate an lm's call
# find the same rows; its na.action is the model frame's, so that
# residuals() and fitted() pad excluded rows as lm() does.
model_lm <- function(fit, raw, weights, index) {
  gsym <- group_symbol(fit$groups, raw)
  mf <- model_formula(fit, gsym)
  tol <- fit$scan$tol
  contr <- stats::setNames(list("contr.treatment"), deparse1(mf$group_term))
  args <- list(formula = mf$formula, data = raw, tol = tol, contrasts = contr)
  if (!is.null(weights)) args$weights <- weights
  z <- do.call(stats::lm, args)
  cl <- fit$call
  call <- call("lm", formula = mf$formula)
  for (a in c("data", "subset", "weights", "na.action")) if (!is.null(cl[[a]])) call[[a]] <- cl[[a]]
  if (identical(fit$variance, "group")) {
    # A variance per group: the rows weighted by the reciprocal of their
    # group's variance at its maximum likelihood, RSS_g / n_g (the
    # coefficients do not change, the groups' columns being disjoint; the
    # lm's logLik() is then the likelihood with two variances), and its
    # call writes those weights with the fit's values as constants.
    r <- stats::residuals(z)
    w <- if (is.null(weights)) rep(1, length(index)) else weights
    s2 <- vapply(1:2, function(g) sum((w * r^2)[index == g]) / sum(index == g), 0)
    args$weights <- w / s2[index]
    z <- do.call(stats::lm, args)
    by_group <- call("+", call("/", call("in_group", gsym, 1L), s2[1L]), call("/", call("in_group", gsym, 2L), s2[2L]))
    call$weights <- if (is.null(cl$weights)) by_group else call("*", cl$weights, by_group)
    z$group_variance <- s2
  }
  call$contrasts <- contr
  call$tol <- tol
  z$call <- call
  z$na.action <- attr(fit$model, "na.action")
  z
}
