# Helpers that produce the inputs of select_knots(): candidate knots and a
# score for each of them.

# Candidate knots at the interior quantiles of a covariate: the quantiles at
# probabilities 1/(n+1), ..., n/(n+1) (type 7, as quantile()'s default),
# without repeats and strictly inside the range of the data (a knot at or
# beyond an end of the data adds a column that is constant or aliased with
# the linear term).
candidate_knots <- function(x, n = 5) {
  if (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n < 1 || n != round(n))
    stop_arg("`n` must be a single whole number, 1 or more")
  one <- function(v) {
    q <- stats::quantile(v, probs = seq_len(n) / (n + 1), names = FALSE, type = 7)
    q <- unique(q)
    q[q > min(v) & q < max(v)]
  }
  if (is.numeric(x) && is.null(dim(x))) {
    if (!all_finite(x)) stop_arg("`x` contains missing, NaN or infinite values")
    return(if (length(x) == 0L) numeric(0) else one(as.double(x)))
  }
  x <- as_covariates(x, "x")
  out <- vector("list", ncol(x))
  for (j in seq_len(ncol(x))) out[[j]] <- if (nrow(x) == 0L) numeric(0) else one(x[, j])
  names(out) <- colnames(x)
  out
}

# For each covariate j and candidate knot t: the two-sided p-value of the
# hinge term pmax(x[, j] - t, 0) when it is added to the linear fit
# lm(y ~ x) of the group.
#
# The base fit is factored once. By the Frisch-Waugh-Lovell theorem the
# added term's t statistic follows from its residual r on the base design:
# with e the base residuals, b = r'e / r'r, the residual sum of squares drops
# by (r'e)^2 / r'r, and se(b)^2 = s^2 / r'r with s^2 on n - p - 1 degrees of
# freedom. This gives lm()'s p-value without refitting for every knot.
# A hinge that the base design already explains (r'r tiny against h'h, as
# for a knot outside the data) or a fit without residual degrees of freedom
# gets NA: select_knots() never chooses a knot whose score is NA.
score_knots <- function(y, x, knots, tol = 1e-7) {
  x <- as_covariates(x, "x")
  n <- nrow(x)
  ncov <- ncol(x)
  y <- as_response(y, n, "y", "x")
  knots <- as_per_covariate(knots, ncov, "knots")
  tol <- check_tol(tol)
  for (j in seq_len(ncov))
    if (!all_finite(knots[[j]])) stop_arg("`knots[[%d]]` contains missing, NaN or infinite values", j)

  base <- qr(cbind(1, x), tol = tol, LAPACK = FALSE)
  e <- qr.resid(base, y)
  rss <- sum(e^2)
  df <- n - base$rank - 1L

  out <- vector("list", ncov)
  for (j in seq_len(ncov)) {
    t <- as.double(knots[[j]])
    if (length(t) == 0L || df < 1L) {
      out[[j]] <- rep(NA_real_, length(t))
      next
    }
    h <- outer(x[, j], t, "-")
    h[h < 0] <- 0
    r <- qr.resid(base, h)
    rr <- colSums(r^2)
    hh <- colSums(h^2)
    re <- drop(crossprod(r, e))
    rss1 <- pmax(rss - re^2 / rr, 0)
    tstat <- (re / rr) / sqrt(rss1 / df / rr)
    p <- 2 * stats::pt(-abs(tstat), df)
    p[!(rr > (tol^2) * hh)] <- NA_real_
    out[[j]] <- p
  }
  names(out) <- if (!is.null(names(knots))) names(knots) else colnames(x)
  out
}
