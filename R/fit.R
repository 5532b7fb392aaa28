# The chosen model as a fitted object: the knots the scan (and the knot
# refinement) chose, refitted as one linear model on both groups' rows with
# one residual variance (its methods are in fit_methods.R, predict.R,
# fit_print.R and broom.R).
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
#
# What a fit holds, each once:
#   call, formula, terms, model   as an lm: the call, its formula and terms,
#                the model frame (with its na.action)
#   frame_rows   the model frame's rows as positions in data (augment())
#   data_vars    the names of data, when data was a data frame or list
#                (predict() asks new data only for those)
#   covariate_classes  the date and time classes of covariates
#   groups       list(var, levels, values, expr): the group variable's name
#                (NULL when the group was not a variable), the two values as
#                text and in their own type, and the group expression
#   scan         the "quelmo_scan" the knots came from, with its own
#                candidates, criteria, choices, data (y0, x0, y1, x1: the
#                only copy of the data by group), tolerance and call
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
new_quelmo_fit <- function(p, call, formula, terms, model, classes, groups, group_expr, frame_rows,
                           data_vars) {
  scan <- p$scan
  scan$call <- call
  # the scan's own print and plots show date and time knots in their class
  scan$covariate_classes <- classes
  knots <- lapply(p$knots, function(g) lapply(g, function(k) sort(as.double(k))))
  grp <- list(var = groups$var, levels = groups$levels, values = groups$values, expr = group_expr)
  resp <- deparse1(formula[[2L]])
  fit_lm <- refit_lm(groups$index, knots, grp, classes, scan$tol, resp, model, scan$data)
  fit <- list(call = call, formula = formula, terms = terms, model = model, frame_rows = frame_rows,
              data_vars = data_vars, covariate_classes = classes, groups = grp, scan = scan,
              knots = knots,
              refinement = list(refined = isTRUE(p$refined), scan_knots = p$scan_knots,
                                criteria = p$refined_criteria, count = refined_count(p), choice = p$choice),
              settings = p$settings, lm = fit_lm)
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
# (design_info()): stacked = TRUE gives the lm's whole model matrix (the
# intercept first); FALSE the two group matrices, the lm's variables, the
# indicator leading the first, cut from the whole matrix by block. Each
# column of the whole matrix is written in place into a matrix allocated
# once, only on its own group's rows, so that building the lm's design
# takes no more memory than the design itself. A row whose group is NA is
# NA. `by_group`, when given, holds the two groups' covariate matrices (the
# rows of group g in the order of which(index == g), as the scan's data
# hold them), read in place of x[rows of g, ]: the same values, without a
# covariate matrix of all rows (x then gives the column names only).
design_columns <- function(x, index, knots, info, stacked = FALSE, by_group = NULL) {
  n <- length(index)
  rows <- list(which(index == 1L), which(index == 2L))
  na <- which(is.na(index))
  if (stacked) {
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
    return(m)
  }
  # the lm's variables are the stacked design's columns by block, without
  # the intercept (the lm's own): the indicator and the first group's
  # columns, then the second group's
  m <- design_columns(x, index, knots, info, stacked = TRUE)
  m1 <- m[, info$block == 1L, drop = FALSE]
  m2 <- m[, info$block == 2L, drop = FALSE]
  rm(m)
  colnames(m1) <- info$label[info$block == 1L]
  colnames(m2) <- info$label[info$block == 2L]
  list(m1, m2)
}

# The design as the lm's variables: one matrix per group (hinge_design()'s
# `matrices`, named by the group labels) and the description of every
# coefficient (`info`: term, group, covariate, knot).
hinge_design <- function(x, index, knots, groups, classes = NULL) {
  info <- design_info(colnames(x), knots, groups, classes)
  m <- design_columns(x, index, knots, info)
  names(m) <- c(group_label(groups, 1L), group_label(groups, 2L))
  list(matrices = m, info = info[c("term", "group", "covariate", "knot")])
}

# The lm's variable names for the two group matrices: syntactic names (a
# group value such as "-2" or "a b" would otherwise appear in backticks),
# distinct from the response's.
lm_variables <- function(resp, groups) {
  make.names(c(resp, group_label(groups, 1L), group_label(groups, 2L)), unique = TRUE)[-1L]
}

# The lm's data frame: the response and the two group matrices, under the
# names of lm_variables(), with row names rn.
lm_data <- function(y, x, index, knots, groups, classes, resp, rn) {
  d <- hinge_design(x, index, knots, groups, classes)
  vars <- lm_variables(resp, groups)
  out <- list(y, d$matrices[[1L]], d$matrices[[2L]])
  names(out) <- c(resp, vars)
  attr(out, "row.names") <- if (is.null(rn)) .set_row_names(length(y)) else rn
  class(out) <- "data.frame"
  out
}

# ---------------------------------------------------------------------------
# The refit

# The lm of the chosen model, built as lm(y ~ group0 + group1, data =
# design, tol = tol, model = FALSE) builds it, without that call's copies:
# lm() would hold the design twice over (the data frame of its two
# matrices and the model matrix built from them) while its QR makes a
# third copy, and would keep the first in its model frame. Here the model
# matrix is written once (design_columns()) and handed to lm.fit(), whose
# QR is then the one copy the lm keeps; the fitted values, residuals,
# effects and coefficients are those lm() gives on the same matrix. The lm
# keeps no model frame (the fit keeps its own, of the user's variables):
# where model.frame() of the lm is asked for (model.matrix(), predict()
# without new data, anova()), it rebuilds the lm's data frame from the
# scan's data of the two groups, as lm() would re-evaluate its call. The
# formula's environment holds that rebuilding as an active binding named
# `design`, the data argument of the lm's call, so that the lm's call reads
# lm(formula = y ~ group0 + group1, data = design, tol = ..., model = FALSE)
# and every method of lm finds its data there. The model matrix and the
# response are written from the scan's data of the two groups (data: y0,
# x0, y1, x1), the rows of each group in the order of the model frame, so
# that the caller need not hold the covariate matrix of all rows through
# the search.
refit_lm <- function(index, knots, groups, classes, tol, resp, frame, data) {
  covs <- colnames(data$x0)
  x <- matrix(0, 0L, length(covs), dimnames = list(NULL, covs))
  info <- design_info(covs, knots, groups, classes)
  # The model matrix and the QR's copy of it are the two largest objects of
  # the whole call. From 32 MB on, the C allocator (glibc's) maps a block
  # afresh rather than reusing memory that the search freed, so both land
  # on top of what the process still holds, and at that size of data the
  # search's garbage that R has not yet collected holds blocks as large (its
  # designs and bases), which a collection unmaps. Below that size a
  # collection here would cost more than it saves.
  if (8 * length(index) * nrow(info) >= 2^25) invisible(gc(verbose = FALSE))
  rn <- rownames(frame)
  X <- design_columns(x, index, knots, info, stacked = TRUE, by_group = list(data$x0, data$x1))
  y <- numeric(length(index))
  y[index == 1L] <- data$y0
  y[index == 2L] <- data$y1
  dimnames(X) <- list(rn, info$term)
  attr(X, "assign") <- c(0L, 1L, info$block[-(1:2)])
  names(y) <- rn
  z <- stats::lm.fit(X, y, tol = tol)
  rm(X)

  vars <- lm_variables(resp, groups)
  env <- new.env(parent = baseenv())
  makeActiveBinding("design", lm_data_binding(frame, data, index, knots, groups, classes, resp, covs),
                    env)
  f <- eval(call("~", as.name(resp), call("+", as.name(vars[1L]), as.name(vars[2L]))))
  environment(f) <- env
  # The terms as model.frame() makes them on the lm's data (with the
  # variables' classes, which predict() checks new data against), from the
  # first row alone.
  first <- if (index[1L] == 1L) data$x0 else data$x1
  one <- lm_data(y[1L], first[1L, , drop = FALSE], index[1L], knots, groups, classes, resp, NULL)
  mf1 <- stats::model.frame(f, one)
  z$na.action <- attr(frame, "na.action")
  z$xlevels <- stats::.getXlevels(attr(mf1, "terms"), mf1)
  z$call <- call("lm", formula = f, data = quote(design), tol = tol, model = FALSE)
  z$terms <- attr(mf1, "terms")
  class(z) <- "lm"
  z
}

# The function of the active binding `design`: the lm's data frame, rebuilt
# from the scan's data by group (data: y0, x0, y1, x1, each group's rows in
# the order of the model frame), the rows' groups `index` and the row names
# of the model frame. It holds references to objects the fit holds anyway.
lm_data_binding <- function(frame, data, index, knots, groups, classes, resp, covs) {
  force(frame)
  force(data)
  force(covs)
  function(value) {
    if (!missing(value)) stop("the lm's data are rebuilt from the fit and cannot be assigned", call. = FALSE)
    in0 <- index == 1L
    y <- numeric(length(index))
    y[in0] <- data$y0
    y[!in0] <- data$y1
    x <- matrix(0, length(index), length(covs), dimnames = list(NULL, covs))
    x[in0, ] <- data$x0
    x[!in0, ] <- data$x1
    lm_data(y, x, index, knots, groups, classes, resp, rownames(frame))
  }
}
