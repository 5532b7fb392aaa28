# The scan's criteria of one given knot set.

# The AIC and BIC of one given knot set of both groups, from the scan itself:
# every knot gets score 0 and the only cut-off is 0, at or above every score,
# so the scan's second row is exactly that model. The native routine is
# called directly on checked inputs (the groups' data as the scan took them,
# each covariate's knots ascending and strictly inside its range in its
# group, as the refinement leaves them), without building a scan object.
# Returns c(bic =, aic =).
evaluate_knots <- function(y0, x0, y1, x1, knots0, knots1, tol = 1e-7) {
  ncov <- ncol(x0)
  table <- function(k) {
    counts <- lengths(k, use.names = FALSE)
    ld <- if (ncov > 0L) max(counts) else 0L
    list(knots = fill_table(k, ld, ncov), score = fill_table(lapply(k, function(v) rep(0, length(v))), ld, ncov),
         counts = counts, ld = ld)
  }
  t0 <- table(knots0)
  t1 <- table(knots1)
  raw <- run_selic(selic_args(y0, y1, x0, x1, ncov = ncov, tol = tol,
                              knots0 = t0$knots, nknots0 = t0$counts, ldknots0 = t0$ld,
                              knots1 = t1$knots, nknots1 = t1$counts, ldknots1 = t1$ld,
                              score0 = t0$score, score1 = t1$score, cutoff = 0))
  c(bic = raw$bic[2L], aic = raw$aic[2L])
}
