# group_test(): do the two groups differ? Two hypotheses, each per
# covariate and overall, each with the knot search inside its null
# distribution, so that choosing the knots on the data does not make the
# test liberal.
#
# "curves": the two groups have the same curve (same knots and slopes).
#   Overall the statistic is the mean over all observations of both groups
#   of the squared difference of the two fitted curves, over the shared
#   residual variance, and the calibration is a permutation test (Fisher
#   1935; Pitman 1937): under the null the group labels are exchangeable,
#   so the observations are permuted (group sizes kept) and the whole knot
#   selection is rerun on each permutation; the test is exact by
#   construction. Per covariate z, the labels are not exchangeable under
#   "same curve in z" (the groups may differ in the other covariates), so
#   the calibration is a parametric bootstrap (Efron and Tibshirani 1993,
#   ch. 16) under the null fit of z: one curve in z for both groups (common
#   knots and slopes in z, placed by least squares), each group with its
#   own intercept and its own curves in the other covariates (the selected
#   knots there). Normal errors with the null fit's residual variance are
#   added to its fitted values, the whole selection is rerun on all
#   covariates, and the statistic of z is computed on the rerun as on the
#   data. That statistic is the F ratio of the null fit against the
#   selected fit, each knot counted as two parameters
#   (partial_f_statistic()): a bootstrap is only as good as its
#   statistic's null distribution is free of the estimated null fit
#   (Beran 1988; Hall 1992), and the F ratio is exactly pivotal at fixed
#   knots. The centred squared difference of the two partial curves, used
#   before, is not: it is large whenever the groups choose different
#   numbers of knots in z (a difference by a whole bend), which is most
#   likely when a bend is near the limit of what the selection detects, and
#   the null fit (a bend where the data showed one, with its least-squares
#   slope change; none where they did not) is a truth whose bends are
#   clearer or absent, so its sets disagree less often: the old test's
#   excess came from the data sets whose groups chose different counts. With two covariates and
#   50 observations per group its 5 % test rejected 7.5 and 8.2 %, the F
#   ratio 6.2 and 5.5 % (same data and draws; a fast double bootstrap of
#   the old statistic, 6.8 and 9.0 %, and resampled leverage-corrected
#   residuals, 5.8 and 9.0 %, did not mend it: BENCHMARKS.md); with the
#   test's own streams the F ratio rejected 6.8 and 7.0 % (before 7.0 and
#   8.2 %) and, at 200 per group, 6.3 and 7.3 % (before 5.7 and 7.7 %):
#   closer to the level, not at it. With one
#   covariate its curve is the group's curve and its row is the overall
#   test (the same statistic and p-value): there is no other covariate for
#   a difference to be told apart from.
# "knots": the knots of a covariate are at the same places in both groups,
#   given that both groups have the same number of them (only covariates
#   where they do are tested). The statistic is the Wald statistic of the
#   knot differences with the delta-method covariance (knot_confint()); the
#   overall statistic sums the covariates'. Calibration: a parametric
#   bootstrap (Efron and Tibshirani 1993, ch. 16) under the null fit, which
#   has common knots (each group its own slopes), placed by least squares:
#   normal errors with its residual variance are added to its fitted values
#   and the whole selection is rerun; a replicate counts for a covariate
#   when it chose the fit's number of knots there in both groups. (Labels
#   are not exchangeable under this null, since the slopes may differ.)
#
# p-values are (1 + #{T* >= T}) / (1 + B'), B' the replicates that count.
# Replicates run in batches through future.apply with future.seed, one
# progress signal per batch.

group_test <- function(fit, ...) UseMethod("group_test")

group_test.quelmo_fit <- function(fit, B = 999, hypothesis = c("curves", "knots"), seed = TRUE,
                                  batch_size = NULL, ...) {
  chkDots(...)
  B <- check_count(B, "B")
  if (!is.character(hypothesis) || !length(hypothesis) || !all(hypothesis %in% c("curves", "knots")))
    stop_arg("`hypothesis` must be \"curves\", \"knots\" or both")
  seed <- check_seed(seed)
  g0 <- fit_group_data(fit, 1L)
  g1 <- fit_group_data(fit, 2L)
  settings <- fit_settings(fit)
  knots <- fit_knot_list(fit)
  out <- list()
  if ("curves" %in% hypothesis)
    out$curves <- curves_test(g0, g1, knots, settings, B, seed, batch_size)
  if ("knots" %in% hypothesis)
    out$knots <- knots_test(g0, g1, knots, settings, B, seed, batch_size)
  tab <- do.call(rbind, unname(out))
  rownames(tab) <- NULL
  new_quelmo_test(tab, method = sprintf(paste("Tests of a difference between the groups: curves by",
                                              "permutation (overall) and parametric bootstrap (per",
                                              "covariate), knot places by parametric bootstrap,",
                                              "the knot selection rerun each time (B = %d)"), B),
                  statistic = paste("curves: mean squared curve difference / sigma^2 (overall), F ratio",
                                    "against one curve in the covariate (per covariate); knots: Wald"),
                  null = "the groups have the same curve (curves); the same knot places (knots)",
                  alternative = "they differ", data = deparse1(fit$call))
}

# Each group's fitted curve and partial curves from a joint_delta() result:
# a function of a covariate matrix returning the full curve ("total") and
# one column per covariate (the partial curve, without the intercept).
group_curves <- function(jd, g, x) {
  info <- jd$info
  beta <- jd$beta
  beta[is.na(beta)] <- 0
  covs <- colnames(x)
  part <- matrix(0, nrow(x), length(covs), dimnames = list(NULL, covs))
  for (cv in covs) {
    rows <- which(info$group == g & info$covariate %in% cv)
    for (r in rows) {
      v <- x[, cv]
      part[, cv] <- part[, cv] + beta[r] * (if (is.na(info$knot[r])) v else pmax(v - info$knot[r], 0))
    }
  }
  a <- beta[which(info$group == g & is.na(info$covariate))]
  list(intercept = a, partial = part, total = a + rowSums(part))
}

# The curve-difference statistic of two groups' data with their knots.
curve_statistic <- function(y0, x0, y1, x1, knots, tol) {
  jd <- joint_delta(y0, x0, y1, x1, knots, tol)
  s2 <- jd$rss / (length(y0) + length(y1) - jd$rank)
  x <- rbind(x0, x1)
  d <- group_curves(jd, 1L, x)$total - group_curves(jd, 2L, x)$total
  mean(d^2) / s2
}

# The per-covariate statistic of covariate cv: the F ratio of the null fit
# of cv (curve_null_fit(), one curve in cv for both groups) against the
# joint fit with the selected knots `knots` (jd, its joint_delta()),
#   F = ((RSS0 - RSS1) / d) / (RSS1 / (N - p1 - K1)),
# each knot counted as two parameters (its place and its slope change), as
# the selection's criterion counts it: d = 1 + 2 (K0 + K1 - Kc), K0 and K1
# the groups' knots in cv and Kc the null fit's common ones (one of the two
# counts, so d >= 1), p1 the joint fit's rank and K1 all its knots. With
# fixed knots and normal errors it is F-distributed whatever the
# coefficients and the variance; dividing by d also puts a data set whose
# groups chose different numbers of knots in cv on the scale of one whose
# groups agree, where a plain curve difference is larger by the extra
# bend. The null fit is not nested in the selected fit (its common knots
# are placed by least squares), so F can be negative: the null fits better.
# Returns the statistic and the null fit.
partial_f_statistic <- function(y0, x0, y1, x1, knots, jd, cv, criterion, tol) {
  nf <- curve_null_fit(list(y = y0, x = x0), list(y = y1, x = x1), knots, cv, criterion, tol)
  N <- length(y0) + length(y1)
  d <- 1 + 2 * (length(knots[[1L]][[cv]]) + length(knots[[2L]][[cv]]) - length(nf$knots[[1L]][[cv]]))
  den <- N - jd$rank - length(jd$knot_cols)
  f <- if (den > 0 && jd$rss > 0) ((nf$rss - jd$rss) / d) / (jd$rss / den) else NA_real_
  list(statistic = f, null = nf)
}

# The null fit of "the groups have the same curve in covariate cv": one
# curve in cv on both groups' rows (a linear column and one hinge per common
# knot), and per group an intercept and the curves in the other covariates
# with the fit's knots. The common knots start from each group's knots in
# cv (and, with equal counts, their mean); each start is refined by least
# squares one knot at a time over the interval between its neighbours
# (inside both groups' data), as common_knot_fit() does, and the start whose
# refined set has the smaller criterion of the fit (the knots counted as
# parameters, as the selection counts them) is kept. Returns the knots as
# fit_knot_list() does (cv's common to both groups), the fitted values and
# the residual standard deviation, residual sum of squares and rank.
curve_null_fit <- function(g0, g1, knots, cv, criterion, tol, sweeps = 4L) {
  others <- setdiff(colnames(g0$x), cv)
  base <- joint_design(g0$x[, others, drop = FALSE], g1$x[, others, drop = FALSE],
                       lapply(knots, function(k) k[others]))$x
  z <- c(g0$x[, cv], g1$x[, cv])
  y <- c(g0$y, g1$y)
  N <- length(y)
  fit_t <- function(t) {
    h <- matrix(vapply(t, function(u) pmax(z - u, 0), numeric(N)), N, length(t))
    stats::.lm.fit(cbind(base, z, h), y, tol = tol)
  }
  rss <- function(t) sum(fit_t(t)$residuals^2)
  lo_all <- max(min(g0$x[, cv]), min(g1$x[, cv]))
  hi_all <- min(max(g0$x[, cv]), max(g1$x[, cv]))
  refine <- function(t) {
    t <- sort(t)
    for (s in seq_len(sweeps)) {
      for (l in seq_along(t)) {
        lo <- if (l > 1L) t[l - 1L] else lo_all
        hi <- if (l < length(t)) t[l + 1L] else hi_all
        if (!(lo < hi)) next
        obj <- function(u) { tt <- t; tt[l] <- u; rss(tt) }
        o <- stats::optimize(obj, c(lo, hi), tol = 1e-6 * (hi_all - lo_all))
        if (o$objective < obj(t[l])) t[l] <- o$minimum
      }
    }
    t
  }
  k0 <- sort(knots[[1L]][[cv]])
  k1 <- sort(knots[[2L]][[cv]])
  starts <- list(k0, k1)
  if (length(k0) == length(k1) && length(k0)) starts[[3L]] <- (k0 + k1) / 2
  starts <- unique(starts)
  pen <- if (identical(criterion, "bic")) log(N) else 2
  best <- NULL
  for (t in starts) {
    t <- refine(t)
    f <- fit_t(t)
    value <- N * log(sum(f$residuals^2) / N) + pen * (f$rank + length(t))
    if (is.null(best) || value < best$value) best <- list(t = t, fit = f, value = value)
  }
  kn <- knots
  kn[[1L]][[cv]] <- kn[[2L]][[cv]] <- best$t
  f <- best$fit
  rss <- sum(f$residuals^2)
  list(knots = kn, fitted = y - f$residuals, sigma = sqrt(rss / (N - f$rank)), rss = rss, rank = f$rank)
}

curves_test <- function(g0, g1, knots, settings, B, seed, batch_size) {
  tol <- settings$tol
  covs <- colnames(g0$x)
  # with one covariate its curve is the group's whole curve: its row is the
  # overall test, not a second test of the same hypothesis
  several <- length(covs) > 1L
  args <- list(y = c(g0$y, g1$y), x = rbind(g0$x, g1$x), n0 = length(g0$y), settings = settings,
               nulls = NULL)
  # the observed statistics are computed as the replicates' are, with the
  # selection rerun on the data (which gives the fit's knots); each
  # covariate's F ratio brings the null fit that its sets are drawn from
  obs <- tryCatch(suppressWarnings({
    k <- rerun_pipeline(settings, g0$y, g0$x, g1$y, g1$x)
    o <- curve_statistic(g0$y, g0$x, g1$y, g1$x, k, tol)
    if (several) {
      jd <- joint_delta(g0$y, g0$x, g1$y, g1$x, k, tol)
      per <- lapply(covs, function(cv) partial_f_statistic(g0$y, g0$x, g1$y, g1$x, k, jd, cv,
                                                           settings$criterion, tol))
      args$nulls <- lapply(per, function(p) list(mu = p$null$fitted, sigma = p$null$sigma))
      o <- c(o, vapply(per, function(p) p$statistic, 0))
    }
    o
  }), error = function(e) rep(NA_real_, 1L + several * length(covs)))
  # without a null fit (the selection failed on the data) there is nothing
  # to simulate from
  if (several && is.null(args$nulls))
    return(test_rows("curves", c(NA, covs), obs, matrix(NA_real_, length(obs), B)))
  reps <- run_batches("curves_replicate", args, B, seed, batch_size, "quelmo-group-curves-%d")
  reps <- matrix(unlist(reps, use.names = FALSE), length(obs), B)
  if (several) return(test_rows("curves", c(NA, covs), obs, reps))
  rows <- test_rows("curves", NA, obs, reps)
  rbind(rows, transform(rows, covariate = covs))
}

# One replicate: the overall statistic on a permutation of the observations,
# then (with several covariates) per covariate the F ratio of a data set
# simulated under that covariate's null fit; NA where the selection failed.
curves_replicate <- function(b, args) {
  n <- length(args$y)
  n0 <- args$n0
  tol <- args$settings$tol
  covs <- colnames(args$x)
  i0 <- seq_len(n0)
  x0 <- args$x[i0, , drop = FALSE]
  x1 <- args$x[-i0, , drop = FALSE]
  perm <- sample.int(n)
  overall <- tryCatch(suppressWarnings({
    y <- args$y[perm]
    xp <- args$x[perm, , drop = FALSE]
    xp0 <- xp[i0, , drop = FALSE]
    xp1 <- xp[-i0, , drop = FALSE]
    k <- rerun_pipeline(args$settings, y[i0], xp0, y[-i0], xp1)
    curve_statistic(y[i0], xp0, y[-i0], xp1, k, tol)
  }), error = function(e) NA_real_)
  if (is.null(args$nulls)) return(overall)
  per <- vapply(seq_along(covs), function(j) tryCatch(suppressWarnings({
    nf <- args$nulls[[j]]
    y <- nf$mu + stats::rnorm(n, sd = nf$sigma)
    k <- rerun_pipeline(args$settings, y[i0], x0, y[-i0], x1)
    jd <- joint_delta(y[i0], x0, y[-i0], x1, k, tol)
    partial_f_statistic(y[i0], x0, y[-i0], x1, k, jd, covs[j], args$settings$criterion, tol)$statistic
  }), error = function(e) NA_real_), 0)
  c(overall, per)
}

# Rows of a test: observed statistic, the replicates that count, p-value.
test_rows <- function(hypothesis, covs, obs, reps, knots = NULL) {
  valid <- rowSums(!is.na(reps))
  exceed <- rowSums(reps >= obs, na.rm = TRUE)
  p <- ifelse(is.na(obs), NA_real_, (1 + exceed) / (1 + valid))
  out <- data.frame(hypothesis = hypothesis, covariate = covs, statistic = obs, replicates = valid,
                    p.value = p, knots = if (is.null(knots)) NA_integer_ else as.integer(knots),
                    stringsAsFactors = FALSE)
  out
}

# ---------------------------------------------------------------------------
# Equal knot places

# The Wald statistics of the knot differences of covariates `covs` (each
# with the same number of knots in both groups), and their sum.
knot_wald <- function(jd, covs) {
  p <- length(jd$beta)
  info <- jd$info
  hk <- jd$knot_cols
  w <- vapply(covs, function(cv) {
    i0 <- which(info$group[hk] == 1L & info$covariate[hk] %in% cv)
    i1 <- which(info$group[hk] == 2L & info$covariate[hk] %in% cv)
    d <- info$knot[hk[i0]] - info$knot[hk[i1]]
    V <- jd$vcov[p + i0, p + i0, drop = FALSE] + jd$vcov[p + i1, p + i1, drop = FALSE] -
      jd$vcov[p + i0, p + i1, drop = FALSE] - jd$vcov[p + i1, p + i0, drop = FALSE]
    s <- tryCatch(solve(V, d), error = function(e) rep(NA_real_, length(d)))
    sum(d * s)
  }, 0)
  c(sum(w), w)
}

# The null fit of equal knot places: covariates `covs` get one common set of
# knots (the fit's number), each group its own coefficients; the common
# knots minimise the joint residual sum of squares, one knot at a time over
# the interval between its neighbours (inside both groups' data), from the
# mean of the two groups' knots. Returns the knots and the fitted values.
common_knot_fit <- function(g0, g1, knots, covs, tol, sweeps = 4L) {
  rss <- function(kn) {
    f <- stats::.lm.fit(joint_design(g0$x, g1$x, kn)$x, c(g0$y, g1$y), tol = tol)
    sum(f$residuals^2)
  }
  kn <- knots
  for (cv in covs) {
    t <- (knots[[1L]][[cv]] + knots[[2L]][[cv]]) / 2
    kn[[1L]][[cv]] <- kn[[2L]][[cv]] <- t
  }
  for (s in seq_len(sweeps)) {
    for (cv in covs) {
      lo_all <- max(min(g0$x[, cv]), min(g1$x[, cv]))
      hi_all <- min(max(g0$x[, cv]), max(g1$x[, cv]))
      t <- kn[[1L]][[cv]]
      for (l in seq_along(t)) {
        lo <- if (l > 1L) t[l - 1L] else lo_all
        hi <- if (l < length(t)) t[l + 1L] else hi_all
        if (!(lo < hi)) next
        obj <- function(u) {
          tt <- t
          tt[l] <- u
          k2 <- kn
          k2[[1L]][[cv]] <- k2[[2L]][[cv]] <- tt
          rss(k2)
        }
        o <- stats::optimize(obj, c(lo, hi), tol = 1e-6 * (hi_all - lo_all))
        if (o$objective < obj(t[l])) t[l] <- o$minimum
      }
      kn[[1L]][[cv]] <- kn[[2L]][[cv]] <- t
    }
  }
  f <- stats::.lm.fit(joint_design(g0$x, g1$x, kn)$x, c(g0$y, g1$y), tol = tol)
  list(knots = kn, fitted = c(g0$y, g1$y) - f$residuals,
       sigma = sqrt(sum(f$residuals^2) / (length(f$residuals) - f$rank)))
}

knots_test <- function(g0, g1, knots, settings, B, seed, batch_size) {
  tol <- settings$tol
  covs <- colnames(g0$x)
  k0 <- lengths(knots[[1L]][covs])
  k1 <- lengths(knots[[2L]][covs])
  ok <- covs[k0 == k1 & k0 > 0L]
  if (!length(ok))
    return(data.frame(hypothesis = "knots", covariate = c(NA, covs), statistic = NA_real_, replicates = 0L,
                      p.value = NA_real_, knots = NA_integer_, stringsAsFactors = FALSE))
  jd <- joint_delta(g0$y, g0$x, g1$y, g1$x, knots, tol)
  obs <- knot_wald(jd, ok)
  null <- common_knot_fit(g0, g1, knots, ok, tol)
  args <- list(mu = null$fitted, sigma = null$sigma, x0 = g0$x, x1 = g1$x, n0 = length(g0$y),
               settings = settings, covs = ok, counts = k0[ok])
  reps <- run_batches("knots_replicate", args, B, seed, batch_size, "quelmo-group-knots-%d")
  reps <- matrix(unlist(reps, use.names = FALSE), length(obs), B)
  tab <- test_rows("knots", c(NA, ok), obs, reps, knots = c(sum(k0[ok]), k0[ok]))
  # covariates that cannot be compared: different counts, or none
  rest <- setdiff(covs, ok)
  if (length(rest))
    tab <- rbind(tab, data.frame(hypothesis = "knots", covariate = rest, statistic = NA_real_,
                                 replicates = 0L, p.value = NA_real_, knots = NA_integer_,
                                 stringsAsFactors = FALSE))
  tab[order(match(tab$covariate, c(NA, covs))), ]
}

# One parametric-bootstrap replicate under common knots: the statistics of
# the covariates where the replicate chose the fit's counts in both groups
# (NA elsewhere), and the overall one when all of them did.
knots_replicate <- function(b, args) {
  nc <- length(args$covs)
  tryCatch(suppressWarnings({
    y <- args$mu + stats::rnorm(length(args$mu), sd = args$sigma)
    n0 <- args$n0
    y0 <- y[seq_len(n0)]
    y1 <- y[-seq_len(n0)]
    k <- rerun_pipeline(args$settings, y0, args$x0, y1, args$x1)
    same <- lengths(k[[1L]][args$covs]) == args$counts & lengths(k[[2L]][args$covs]) == args$counts
    out <- rep(NA_real_, nc + 1L)
    if (!any(same)) return(out)
    jd <- joint_delta(y0, args$x0, y1, args$x1, k, args$settings$tol)
    w <- knot_wald(jd, args$covs[same])
    out[1L + which(same)] <- w[-1L]
    if (all(same)) out[1L] <- w[1L]
    out
  }), error = function(e) rep(NA_real_, nc + 1L))
}
