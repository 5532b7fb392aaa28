# Knot intervals: the precision of each estimated knot, by the delta method
# on the continuous breakpoint or by a bootstrap within groups.
#
# The inference functions (knot intervals, segment slopes, the bend test and
# the group test) read a fit only through the accessors below, so that a
# change of the fit's internal layout changes this one place.

# ---------------------------------------------------------------------------
# Accessors of a "quelmo_fit"

# The chosen knots as list(group0 = list(<cov> = sorted knots), group1 = ...).
fit_knot_list <- function(fit) fit$knots

# One group's data (g = 1 or 2) on the covariates' scale: list(y, x), as
# the fit's scan holds them.
fit_group_data <- function(fit, g) {
  d <- fit$scan$data
  list(y = d[[c("y0", "y1")[g]]], x = d[[c("x0", "x1")[g]]])
}

# The covariate names, in the order of the formula.
fit_covariates <- function(fit) fit$scan$covariates

# The two group values as the user gave them (original type), and as text.
fit_group_values <- function(fit) fit$groups$values

fit_group_levels <- function(fit) as.character(fit$groups$levels)

# The pipeline settings of the fit (candidates, score, criterion, cut-offs,
# tolerance, refinement), and whether the candidates were the default grid
# (recomputed on new data) or given by the user (kept as given).
fit_settings <- function(fit) {
  s <- fit$settings
  s$default_candidates <- is.null(fit$call) || is.null(fit$call$candidates) ||
    (is.numeric(fit$call$candidates) && length(fit$call$candidates) == 1L)
  s$candidate_count <- if (!is.null(fit$call) && is.numeric(fit$call$candidates)) fit$call$candidates
  s
}

# The knot selection of the fit rerun on other data of both groups, with
# the fit's settings; `covariates` restricts it to some covariates (their
# columns of x0 and x1). Returns the final knots as fit_knot_list() does.
fit_rerun <- function(fit, y0, x0, y1, x1, covariates = NULL) {
  rerun_pipeline(fit_settings(fit), y0, x0, y1, x1, covariates)
}

# The engine of fit_rerun(), which workers call with the settings alone.
rerun_pipeline <- function(settings, y0, x0, y1, x1, covariates = NULL) {
  cand <- if (isTRUE(settings$default_candidates)) settings$candidate_count else settings$candidates
  if (is.list(cand) && !is.null(covariates))
    cand <- list(group0 = cand$group0[covariates], group1 = cand$group1[covariates])
  if (!is.null(covariates)) {
    x0 <- x0[, covariates, drop = FALSE]
    x1 <- x1[, covariates, drop = FALSE]
  }
  p <- quelmo_pipeline(y0, x0, y1, x1, candidates = cand, score = settings$score,
                       criterion = settings$criterion, cutoff = settings$cutoff,
                       tol = settings$tol, refine = settings$refine, chunks = settings$chunks)
  p$knots
}

# ---------------------------------------------------------------------------
# The joint model of both groups, from data and knots (so that resamples and
# permutations are handled by the same code as the fit)

# The design of both groups on their stacked rows (group 0 first): per group
# an intercept, each covariate's linear column and one hinge per knot, zero
# on the other group's rows. `info` describes the columns: group (1, 2),
# covariate, knot (its value, NA for intercepts and linear columns) and
# position (the knot's number within its covariate).
joint_design <- function(x0, x1, knots) {
  covs <- colnames(x0)
  n0 <- nrow(x0)
  n1 <- nrow(x1)
  cols <- list()
  info <- list()
  for (g in 1:2) {
    x <- if (g == 1L) x0 else x1
    pad <- function(v) if (g == 1L) c(v, numeric(n1)) else c(numeric(n0), v)
    cols[[length(cols) + 1L]] <- pad(rep(1, nrow(x)))
    info[[length(info) + 1L]] <- c(g, NA, NA, NA)
    for (j in seq_along(covs)) {
      v <- x[, j]
      cols[[length(cols) + 1L]] <- pad(v)
      info[[length(info) + 1L]] <- c(g, j, NA, NA)
      t <- knots[[g]][[covs[j]]]
      for (k in seq_along(t)) {
        cols[[length(cols) + 1L]] <- pad(pmax(v - t[k], 0))
        info[[length(info) + 1L]] <- c(g, j, t[k], k)
      }
    }
  }
  m <- matrix(unlist(cols, use.names = FALSE), n0 + n1, length(cols))
  info <- do.call(rbind, info)
  list(x = m, info = data.frame(group = as.integer(info[, 1L]), covariate = covs[info[, 2L]],
                                knot = info[, 3L], position = as.integer(info[, 4L]),
                                stringsAsFactors = FALSE))
}

# Least squares of the joint model with the knots as parameters. The mean is
# X(t) beta; its derivative in a knot t of covariate z with slope change
# beta_k is -beta_k 1(z > t) on that group's rows, so the Jacobian is X(t)
# with these columns appended. The covariance of (beta, t) is
# sigma^2 (J'J)^-1, sigma^2 the shared residual variance RSS / (N - p - K)
# with the K knots counted as parameters. Returns the coefficients, the
# joint covariance (NA where J is singular), the column description, the
# residual variance, its degrees of freedom and the fitted values.
joint_delta <- function(y0, x0, y1, x1, knots, tol = 1e-7) {
  d <- joint_design(x0, x1, knots)
  y <- c(y0, y1)
  f <- stats::.lm.fit(d$x, y, tol = tol)
  p <- ncol(d$x)
  beta <- rep(NA_real_, p)
  keep <- f$pivot[seq_len(f$rank)]
  beta[keep] <- f$coefficients[seq_len(f$rank)]
  hk <- which(!is.na(d$info$knot))
  rss <- sum(f$residuals^2)
  dfr <- length(y) - f$rank - length(hk)
  s2 <- if (dfr > 0L) rss / dfr else NA_real_
  # columns of J: the estimable coefficients, then the knots
  dj <- vapply(hk, function(h) -beta[h] * (d$x[, h] > 0), numeric(length(y)))
  dj <- matrix(dj, length(y), length(hk))
  J <- cbind(d$x[, keep, drop = FALSE], dj)
  V <- matrix(NA_real_, p + length(hk), p + length(hk))
  idx <- c(keep, p + seq_along(hk))
  inv <- if (all(is.finite(J))) tryCatch(solve(crossprod(J), tol = 1e-12), error = function(e) NULL)
  if (!is.null(inv) && is.finite(s2)) V[idx, idx] <- s2 * inv
  list(beta = beta, vcov = V, info = d$info, knot_cols = hk, s2 = s2, df = dfr,
       fitted = y - f$residuals, rss = rss, design = d$x, rank = f$rank, y = y, tol = tol)
}

# The knots' rows of a joint_delta() result: estimate and standard error.
delta_knot_table <- function(jd) {
  p <- length(jd$beta)
  hk <- jd$knot_cols
  se <- sqrt(diag(jd$vcov)[p + seq_along(hk)])
  data.frame(group = jd$info$group[hk], covariate = jd$info$covariate[hk],
             knot = jd$info$position[hk], estimate = jd$info$knot[hk], std.error = se,
             stringsAsFactors = FALSE)
}

# ---------------------------------------------------------------------------
# confint(fit, parm = "knots")

# The joint delta-method pieces of a fit (joint_delta()), on its groups'
# data, knots and rank tolerance; knot intervals and slopes both start here.
fit_joint_delta <- function(fit) {
  g0 <- fit_group_data(fit, 1L)
  g1 <- fit_group_data(fit, 2L)
  tol <- fit_settings(fit)$tol
  if (is.null(tol)) tol <- 1e-7
  joint_delta(g0$y, g0$x, g1$y, g1$x, fit_knot_list(fit), tol)
}

knot_confint <- function(fit, level = 0.95, method = c("delta", "bootstrap"), B = 999, seed = TRUE,
                         batch_size = NULL) {
  check_level(level, "level")
  method <- match_choice(method, c("delta", "bootstrap"), "method")
  jd <- fit_joint_delta(fit)
  tab <- delta_knot_table(jd)
  a <- (1 - level) / 2
  if (method == "delta") {
    q <- if (jd$df > 0L) stats::qt(1 - a, jd$df) else NA_real_
    tab$conf.low <- tab$estimate - q * tab$std.error
    tab$conf.high <- tab$estimate + q * tab$std.error
  } else {
    B <- check_count(B, "B")
    seed <- check_seed(seed)
    reps <- knot_bootstrap(fit_group_data(fit, 1L), fit_group_data(fit, 2L), fit_knot_list(fit), jd$tol, B, seed,
                           batch_size)
    ok <- colSums(is.na(reps)) == 0L
    tab$std.error <- apply(reps, 1L, stats::sd, na.rm = TRUE)
    tab$conf.low <- apply(reps, 1L, stats::quantile, probs = a, na.rm = TRUE, names = FALSE)
    tab$conf.high <- apply(reps, 1L, stats::quantile, probs = 1 - a, na.rm = TRUE, names = FALSE)
    attr(tab, "replicates") <- sum(ok)
    if (!nrow(tab)) attr(tab, "replicates") <- B
  }
  tab$group <- fit_group_values(fit)[tab$group]
  if (!nrow(tab)) tab$group <- fit_group_values(fit)[integer(0)]
  rownames(tab) <- NULL
  attr(tab, "method") <- method
  attr(tab, "level") <- level
  attr(tab, "df") <- jd$df
  tab
}

# B bootstrap replicates of the knots: each group's rows drawn with
# replacement (n_g of n_g), and the refinement of the pipeline started from
# the fit's knots, so that every replicate has the fit's number of knots per
# group and covariate. One column per replicate, one row per knot in the
# order of delta_knot_table(); a replicate that fails is a column of NA.
knot_bootstrap <- function(g0, g1, knots, tol, B, seed, batch_size) {
  args <- list(g0 = g0, g1 = g1, knots = knots, tol = tol)
  reps <- run_batches("knot_bootstrap_replicate", args, B, seed, batch_size, "quelmo-knot-boot-%d")
  nk <- sum(lengths(knots$group0)) + sum(lengths(knots$group1))
  matrix(unlist(reps, use.names = FALSE), nk, B)
}

knot_bootstrap_replicate <- function(b, args) {
  nk <- sum(lengths(args$knots$group0)) + sum(lengths(args$knots$group1))
  out <- tryCatch(suppressWarnings({
    res <- list()
    for (g in 1:2) {
      d <- if (g == 1L) args$g0 else args$g1
      k <- args$knots[[g]]
      if (sum(lengths(k)) == 0L) next
      i <- sample.int(length(d$y), length(d$y), replace = TRUE)
      xs <- d$x[i, , drop = FALSE]
      r <- refine_knots(d$y[i], xs, k, tol = args$tol)
      res[[g]] <- unlist(lapply(names(k), function(cv) r[[cv]]), use.names = FALSE)
    }
    unlist(res, use.names = FALSE)
  }), error = function(e) rep(NA_real_, nk))
  if (length(out) != nk) out <- rep(NA_real_, nk)
  out
}

summary_inference <- function(fit, level) {
  check_level(level, "level")
  list(knots = knot_confint(fit, level = level), slopes = slopes(fit, level = level), level = level)
}

print_summary_inference <- function(inf, digits) {
  pc <- format(100 * inf$level)
  show <- function(tab) {
    num <- vapply(tab, is.double, logical(1))
    tab[num] <- lapply(tab[num], signif, digits = digits)
    attributes(tab) <- attributes(tab)[c("names", "row.names", "class")]
    print(tab, row.names = FALSE)
  }
  cat(sprintf("\nKnots with %s%% intervals (delta method; given the number of knots):\n", pc))
  if (nrow(inf$knots)) show(inf$knots) else cat("  (no knots)\n")
  cat(sprintf("\nSegment slopes with %s%% intervals (delta method):\n", pc))
  show(inf$slopes)
}

# The knots' intervals for the fitted-curve plot: FALSE (none), TRUE (the
# delta method at the plot's level) or a result of confint(fit, "knots").
plot_knot_intervals <- function(fit, knot_intervals, level) {
  if (isFALSE(knot_intervals) || is.null(knot_intervals)) return(NULL)
  iv <- if (isTRUE(knot_intervals)) knot_confint(fit, level = level) else knot_intervals
  if (!is.data.frame(iv) || !all(c("group", "covariate", "estimate", "conf.low", "conf.high") %in% names(iv)))
    stop_arg("`knot_intervals` must be TRUE, FALSE or a result of confint(fit, parm = \"knots\")")
  iv$.g <- match(as.character(iv$group), fit_group_levels(fit))
  iv
}

# In the current panel (covariate `cov`): each knot's interval as a bar
# along the bottom of the plotting region, one row per group, with a tick
# at the estimate.
draw_knot_intervals <- function(iv, cov, colours) {
  usr <- graphics::par("usr")
  h <- usr[4L] - usr[3L]
  for (i in seq_len(nrow(iv))) {
    gi <- iv$.g[i]
    if (!identical(iv$covariate[i], cov) || is.na(gi) || !is.finite(iv$conf.low[i])) next
    yy <- usr[3L] + h * (0.02 + 0.03 * (gi - 1L))
    graphics::segments(iv$conf.low[i], yy, iv$conf.high[i], yy, col = colours[[gi]], lwd = 3, lend = 1)
    graphics::points(iv$estimate[i], yy, pch = 124, col = colours[[gi]])
  }
}
