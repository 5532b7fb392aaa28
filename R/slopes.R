# Segment slopes: the slope of every linear piece of each group's curve in
# each covariate, with its standard error and interval.
#
# With linear coefficient b and slope changes c_1, ..., c_K at the knots
# t_1 < ... < t_K, the slope between t_s and t_(s+1) is b + c_1 + ... + c_s:
# a linear combination L'beta of the coefficients, whose variance is
# L' V L. By default (method = "delta") V is the coefficients' block of the
# joint covariance of coefficients and knots (joint_delta(), the delta
# method as for the knots' intervals), as segmented's slope() takes it: the
# knots were estimated from the same data, and a slope next to a knot moves
# with it. With method = "lm", V is vcov() of the fit, which holds the knots
# fixed at their estimates; in simulations (bench/r/inference.R) those
# intervals cover 75-85 % instead of 95 %, so they are offered for
# comparison with the lm() of the chosen design only.

slopes <- function(fit, ...) UseMethod("slopes")

slopes.quelmo_fit <- function(fit, level = 0.95, method = c("delta", "lm"), ...) {
  chkDots(...)
  check_level(level, "level")
  method <- match_choice(method, c("delta", "lm"), "method")
  jd <- fit_joint_delta(fit)
  p <- length(jd$beta)
  if (method == "lm") {
    # vcov() of the lm: the shared variance RSS / (N - rank), knots fixed
    d <- jd$design
    f <- stats::.lm.fit(d, jd$y, tol = jd$tol)
    keep <- f$pivot[seq_len(f$rank)]
    V <- matrix(NA_real_, p, p)
    dfr <- length(f$residuals) - f$rank
    s2 <- sum(f$residuals^2) / dfr
    V[keep, keep] <- s2 * chol2inv(f$qr[seq_len(f$rank), seq_len(f$rank), drop = FALSE])
  } else {
    V <- jd$vcov[seq_len(p), seq_len(p), drop = FALSE]
    dfr <- jd$df
  }
  q <- if (dfr > 0L) stats::qt(1 - (1 - level) / 2, dfr) else NA_real_
  slope_table(jd, V, q, list(fit_group_data(fit, 1L)$x, fit_group_data(fit, 2L)$x), fit_group_values(fit), level,
              method, dfr)
}

slope_table <- function(jd, V, q, xs, values, level, method, dfr) {
  info <- jd$info
  covs <- colnames(xs[[1L]])
  # one row per segment, built as columns (a data frame per row would cost
  # more than the whole computation)
  grp <- integer(0); cov <- character(0); seg <- integer(0)
  from <- to <- est <- se <- numeric(0)
  for (g in 1:2) {
    for (cv in covs) {
      lin <- which(info$group == g & info$covariate %in% cv & is.na(info$knot))
      hk <- which(info$group == g & info$covariate %in% cv & !is.na(info$knot))
      t <- info$knot[hk]
      r <- range(xs[[g]][, cv])
      ends <- c(r[1L], t, r[2L])
      ns <- length(t) + 1L
      # row s of L sums the linear coefficient and the first s - 1 changes
      idx <- c(lin, hk)
      L <- matrix(0, ns, length(idx))
      L[lower.tri(L, diag = TRUE)] <- 1
      b <- jd$beta[idx]
      Vs <- V[idx, idx, drop = FALSE]
      grp <- c(grp, rep(g, ns)); cov <- c(cov, rep(cv, ns)); seg <- c(seg, seq_len(ns))
      from <- c(from, ends[-(ns + 1L)]); to <- c(to, ends[-1L])
      est <- c(est, drop(L %*% b))
      se <- c(se, sqrt(rowSums((L %*% Vs) * L)))
    }
  }
  out <- data.frame(group = values[grp], covariate = cov, segment = seg, from = from, to = to,
                    estimate = est, std.error = se, conf.low = est - q * se, conf.high = est + q * se,
                    stringsAsFactors = FALSE)
  attr(out, "method") <- method
  attr(out, "level") <- level
  attr(out, "df") <- dfr
  out
}
