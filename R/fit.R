# The chosen model as a fitted object: the knots the scan (and the knot
# refinement) chose, refitted by lm() as one linear model on both groups'
# rows with one residual variance (its methods are in fit_methods.R,
# predict.R, fit_print.R and broom.R).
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
