# The scan's criteria of one given knot set.

# The AIC and BIC of one given knot set of both groups, from the scan itself:
# every knot gets score 0 and the only cut-off is 0, at or above every score,
# so the scan's second row is exactly that model. Returns c(bic =, aic =).
evaluate_knots <- function(y0, x0, y1, x1, knots0, knots1, tol = 1e-7) {
  zero <- function(k) lapply(k, function(v) rep(0, length(v)))
  scan <- select_knots.default(y0, x0, y1, x1, knots0, zero(knots0), knots1, zero(knots1),
                               cutoff = 0, tol = tol)
  c(bic = scan$criteria$bic[2L], aic = scan$criteria$aic[2L])
}
