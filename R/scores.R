# Scores of candidate knots: the exported score_knots() and the rules
# "single" and "local" (the "stepwise" rule is in stepwise.R).

# The names of the scoring rules of score_knots(), the first the default.
score_rules <- c("stepwise", "single", "local")

# Scores of candidate knots on the natural-log p-value scale (any n: the
# logarithm is taken inside pt()/pf(), so evidence never underflows to a
# tie at zero). Three rules:
#
#   "stepwise"  forward selection over the hinges of all covariates of the
#               group, each entered knot then moved continuously, the path
#               cut at its lowest BIC with every knot counted as two
#               parameters (see score_stepwise()): one low score per bend.
#   "single"    each hinge alone against the linear fit (the log of the t
#               test p-value of its coefficient): the former rule.
#   "local"     "single", keeping a score only where it is smaller than the
#               scores of both grid neighbours (NA elsewhere).
#
# Knots follow the one naming rule of per-covariate lists (per_covariate()):
# by name when named (in any order; a different set of names is refused),
# by position otherwise. The scores come back in the order of `knots`, each
# vector in the order of its knots.
score_knots <- function(y, x, knots, tol = 1e-7, rule = c("stepwise", "single", "local"),
                        max_steps = NULL) {
  rule <- match_choice(rule, score_rules, "rule")
  x <- as_covariates(x, "x")
  n <- nrow(x)
  y <- as_response(y, n, "y", "x")
  k <- per_covariate(knots, colnames(x), "`knots`", against = "do not match the columns of `x`",
                     finite = TRUE, ncov = ncol(x), keep_order = TRUE)
  tol <- check_tol(tol)
  if (!is.null(max_steps) && (!is.numeric(max_steps) || length(max_steps) != 1L ||
                              is.na(max_steps) || max_steps < 0))
    stop_arg("`max_steps` must be NULL or a single number, 0 or more")
  if (n == 0L) stop_arg("`x` has no rows: scores need at least one observation")
  given <- attr(k, "given")
  attr(k, "given") <- NULL
  out <- scores_engine(y, x, k, tol, rule, max_steps)
  if (!is.null(given)) {
    path <- attr(out, "path")
    out <- out[given]
    if (!is.null(path)) {
      path$knots <- lapply(path$knots, `[`, given)
      attr(out, "path") <- path
    }
  }
  out
}

# The scores of one group on checked inputs: y a double vector, x a double
# matrix, knots one finite double vector per column of x, in column order
# (any order within a covariate), tol checked. Returns the scores named by
# the columns of x (cov1, ... when they have none), each in the order of
# its knots, with the stepwise rule's path as attribute "path".
scores_engine <- function(y, x, knots, tol, rule = score_rules[1L], max_steps = NULL) {
  cn <- colnames(x)
  if (is.null(cn)) cn <- names(knots)
  # The search reads the candidates' positions (grid neighbours), so it
  # works on each covariate's candidates in ascending order; the scores are
  # handed back in the order of `knots`.
  ord <- lapply(knots, order)
  pos <- seq_len(ncol(x))
  # In the frame of frame.R every score, a p-value, is that of the data in
  # their own units, computed without cancellation or overflow.
  fx <- search_frame(x)
  xf <- to_frame(x, fx)
  fy <- search_frame(y)
  yf <- to_frame(y, fy)
  kf <- knot_list_frame(Map(function(k, o) k[o], knots, ord), fx, pos)

  exact <- FALSE
  out <- if (rule == "stepwise") {
    s <- score_stepwise(yf, xf, xf, kf, tol, max_steps)
    exact <- isTRUE(attr(s, "exact"))
    s
  } else {
    s <- score_single(yf, xf, xf, kf, tol)
    exact <- isTRUE(attr(s, "exact"))
    if (rule == "local") lapply(s, local_minima) else s
  }
  path <- attr(out, "path")
  attributes(out) <- NULL
  out <- Map(function(v, o) { v[o] <- v; v }, out, ord)
  if (exact)
    warning("essentially perfect fit: the knot scores, p-values of tests against an error ",
            "variance that is zero to rounding, are unreliable", call. = FALSE)
  names(out) <- cn
  # the stepwise path's models, their knots back in the units of x and
  # their residual sums of squares in those of y
  if (!is.null(path)) {
    path$knots <- lapply(path$knots, function(k) stats::setNames(knot_list_frame(k, fx, pos, back = TRUE),
                                                                 names(out)))
    path$rss <- path$rss * ss_scale(fy)
    attr(out, "path") <- path
  }
  out
}

# Whether a least-squares fit is exact to rounding, by the rule of
# summary.lm(): a residual variance below 1e-30 of the mean square of the
# fitted values (their squared mean plus their variance).
exact_fit <- function(rss, fitted, df) {
  if (df < 1L || length(fitted) < 2L) return(FALSE)
  resvar <- rss / df
  is.finite(resvar) && resvar < (mean(fitted)^2 + stats::var(fitted)) * 1e-30
}

# Hinge columns pmax(v - t, 0) for the knots t.
hinge_matrix <- function(v, t) {
  h <- outer(v, t, "-")
  h[h < 0] <- 0
  h
}

# Each hinge alone against the linear fit lm(y ~ x). By the
# Frisch-Waugh-Lovell theorem the added term's t statistic follows from its
# residual r on the base design: with e the base residuals, b = r'e / r'r,
# the residual sum of squares drops by (r'e)^2 / r'r, and se(b)^2 = s^2 / r'r
# with s^2 on n - p - 1 degrees of freedom. This gives lm()'s p-value without
# refitting for every knot. A hinge that the base design already explains
# (r'r tiny against h'h, as for a knot outside the data) or a fit without
# residual degrees of freedom gets NA.
score_single <- function(y, x, xk, knots, tol) {
  n <- nrow(x)
  base <- qr(cbind(1, x), tol = tol, LAPACK = FALSE)
  e <- qr.resid(base, y)
  rss <- sum(e^2)
  df <- n - base$rank - 1L
  out <- vector("list", length(knots))
  exact <- exact_fit(rss, y - e, n - base$rank)
  for (j in seq_along(knots)) {
    t <- as.double(knots[[j]])
    if (length(t) == 0L || df < 1L) {
      out[[j]] <- rep(NA_real_, length(t))
      next
    }
    h <- hinge_matrix(xk[, j], t)
    r <- qr.resid(base, h)
    rr <- colSums(r^2)
    hh <- colSums(h^2)
    re <- drop(crossprod(r, e))
    rss1 <- pmax(rss - re^2 / rr, 0)
    # whether the best hinge fits the data exactly: its residuals anew by
    # least squares (the drop above is a difference, exact only to the
    # rounding of rss)
    ok <- which(rr > (tol^2) * hh)
    if (!exact && length(ok)) {
      b <- ok[which.min(rss1[ok])]
      r1 <- qr.resid(qr(cbind(1, x, h[, b]), tol = tol, LAPACK = FALSE), y)
      exact <- exact_fit(sum(r1^2), y - r1, df)
    }
    tstat <- (re / rr) / sqrt(rss1 / df / rr)
    p <- log(2) + stats::pt(-abs(tstat), df, log.p = TRUE)
    p[!(rr > (tol^2) * hh)] <- NA_real_
    out[[j]] <- p
  }
  structure(out, exact = exact)
}

# Keeps a score where it is below the scores of both neighbours on the grid
# (a missing neighbour does not count), NA elsewhere. The grid order is the
# order of the knots.
local_minima <- function(s) {
  k <- length(s)
  if (k < 2L) return(s)
  big <- ifelse(is.na(s), Inf, s)
  left <- c(Inf, big[-k])
  right <- c(big[-1L], Inf)
  s[!(big < left & big < right)] <- NA_real_
  s
}
