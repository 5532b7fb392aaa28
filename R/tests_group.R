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
#   the test permutes partial residuals (Kennedy 1995; compare Freedman and
#   Lane 1983, and Anderson and Legendre 1999 on the small-sample behaviour
#   of both). The null fit of z (curve_null_fit(): one curve in z for both
#   groups, common knots and slopes placed by least squares, each group
#   with its own intercept and its own curves in the other covariates at
#   the selected knots) estimates each group's nuisance, its intercept and
#   its other curves; what is left, r = y less the nuisance = the common
#   curve in z plus the null fit's residual, is under the null the same
#   function of z in both groups plus error, so the labels of the (r, z)
#   pairs are (nearly) exchangeable. The statistic is that of the
#   one-covariate test: the one-covariate selection of r on z rerun in each
#   group, and the mean squared difference of the two curves, here less its
#   mean (partial_curve_statistic()); it is computed on the data and on
#   each permutation of the labels (the overall row's permutation). This
#   keeps the data's own relationship in z, the real strength of its bends,
#   which a simulation from the estimated null curve does not, and a
#   rerun is the selection on one covariate. It is not exact: the nuisance
#   is estimated with the real labels, so on the data each group's
#   residuals are orthogonal to that group's intercept and other curves and
#   a permuted group's are not. Centring makes the statistic blind to the
#   intercepts (without it the test was conservative: 4.2 and 3.5 % at 5 %
#   with 50 observations per group, 2.2 and 3.2 % with 200, mean p-values
#   0.55-0.63, in bench/r/group-test-permutation.R). The statistic's null
#   distribution is a mixture of two very different parts: when the two
#   groups choose the same number of knots in z it is small, when they
#   choose different numbers it is large by a whole bend (with 50 per group
#   a true null was rejected at 5 % in 12-14 % of the data sets whose
#   groups disagreed and 2 % of those that agreed). So the p-value is
#   conditional on that agreement: it counts only the permutations whose
#   groups agree, or disagree, as the data's do (a conditional permutation
#   test, valid as the unconditional one is, since under exchangeability the
#   data's labelling is a uniform draw among the permutations with its own
#   agreement); `replicates` is the size of that reference set. The
#   unconditional test's excess came from the data sets whose groups
#   disagreed. With two covariates, one bend in each (SNR 2, 400 data sets,
#   B = 199, BENCHMARKS.md), the conditional 5 % test rejected 6.2 and
#   4.2 % of true nulls with 50 observations per group and 4.2 and 5.5 %
#   with 200 (Monte Carlo s.e. 1.0-1.2), against 6.5, 5.0, 4.0 and 7.0 %
#   unconditionally. With few replicates the reference set is small and its
#   discreteness makes the test conservative (B = 39: 3.2-4.2 %), so the
#   default B = 999 matters here. The price is power where the groups
#   differ by a bend that one has and the other has not: few permutations
#   then disagree, and the smallest p-value is 1 / (1 + their number).
#   Tried and not kept: the partial residuals of the null fit scaled by
#   their leverage, 1 / sqrt(1 - h) (6.8 and 5.8 % unconditionally at 50
#   per group, B = 39); the parametric bootstrap under z's
#   null fit (normal errors, the whole selection rerun, the F ratio of the
#   null fit against the selected one as its statistic, each knot counted
#   as two parameters), which rejected 6.8 and 7.0 % at 50 per group and
#   6.3 and 7.3 % at 200: its world's truth is the estimated null curve,
#   whose bends (selected, hence clearer than the data's, or absent) make
#   its groups disagree on the number of knots in z less often than the
#   data's do, and all its excess came from data sets whose groups chose
#   different counts (resampled leverage-corrected residuals, a fast double
#   bootstrap and a null fit with the larger count did not mend it); in the
#   permutation, the F ratio of the one covariate in place of the curve
#   difference (7.0 and 5.2 % at 50 per group), and the nuisance estimated
#   again on every permuted set, so that its residuals are orthogonal to
#   the nuisance as the data's are (7.8 and 6.8 %), and the permutation of
#   Freedman and Lane (1983), the null fit's residuals permuted onto its
#   fitted values and the whole selection rerun (6.2 and 7.2 %, at twice
#   the cost: its sets are built on the estimated null fit, as the
#   bootstrap's are). With one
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
# Prior weights. Under "curves", each row's weight is a property of the
#   row (its precision) and travels with it: a permutation moves the
#   triples (y, x, w) between the groups, which are exchangeable under the
#   null as the pairs are without weights, every rerun is weighted by its
#   rows' own weights, and the statistic is the weighted mean of the
#   squared curve difference, sum(w d^2) / N over the weighted residual
#   variance RSS_W / (N - rank) (unit weights: the unweighted statistic;
#   weights multiplied by a constant: the same statistic). Under "knots"
#   the null fit is weighted least squares, and each simulated row's error
#   has its own variance, sigma^2 / w.
# A variance per group (fit$variance "group"). "knots": the null fit weighs
#   each group's rows by its variance (the groups' variances of the fit, as
#   the likelihood with two variances does), each simulated error has the
#   variance of its row's group in the null fit over the row's prior
#   weight, and the Wald statistic reads the joint covariance with two
#   variances (of the rerun's own variance model, which under "choose" the
#   rerun chooses again). "curves" is refused: with different error
#   variances the groups' rows are not exchangeable under "the same curve",
#   so no permutation of them calibrates the test (the two-sample
#   permutation test is not valid under unequal variances, Behrens and
#   Fisher's problem, most of all with unequal group sizes). Dividing each
#   group's rows by its standard deviation before permuting would not mend
#   it, since it divides the curves too and two equal curves become
#   unequal; and a parametric bootstrap under an estimated null curve,
#   tried for the per-covariate test above, was liberal (6.3-7.3 % at 5 %).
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
  variance <- fit_variance(fit)
  if ("curves" %in% hypothesis && variance == "group")
    stop_arg(paste("`hypothesis` \"curves\" needs one error variance, and the fit has one per group (`variance`):",
                   "with different variances the two groups' rows are not exchangeable under equal curves, so",
                   "permuting them does not calibrate the test; use hypothesis = \"knots\", or a fit with",
                   "variance = \"shared\""))
  g0 <- fit_group_data(fit, 1L)
  g1 <- fit_group_data(fit, 2L)
  settings <- fit_settings(fit)
  knots <- fit_knot_list(fit)
  out <- list()
  if ("curves" %in% hypothesis)
    out$curves <- curves_test(g0, g1, knots, settings, B, seed, batch_size)
  if ("knots" %in% hypothesis)
    out$knots <- knots_test(g0, g1, knots, settings, B, seed, batch_size, variance, fit_shared(fit))
  tab <- do.call(rbind, unname(out))
  rownames(tab) <- NULL
  columns <- c(
    hypothesis = "curves: the groups have the same curve; knots: their knots are at the same places",
    covariate = "(all): over every covariate; else that covariate's curve or knots",
    statistic = paste("curves: the mean squared difference of the two groups' curves over the residual",
                      "variance; knots: the Wald statistic of the groups' knot differences"),
    replicates = paste("the permutations or simulated data sets that count: those whose selection ran",
                       "and, per covariate, whose groups agree on its number of knots as the data's do",
                       "(curves), or that chose the fit's numbers of knots (knots)"),
    p.value = "(1 + the replicates whose statistic is as large) / (1 + replicates); NA without any",
    knots = "knots: the number of knots compared in each group",
    note = "a remark on the row: why it has no statistic or no p-value, or that it repeats another")
  new_quelmo_test(tab, method = sprintf(paste("Tests of a difference between the groups: curves by",
                                              "permutation (overall; per covariate, of its partial",
                                              "residuals), knot places by parametric bootstrap,",
                                              "the knot selection rerun each time (B = %d)"), B),
                  statistic = paste("curves: mean squared curve difference / sigma^2 (per covariate,",
                                    "centred, on its partial residuals); knots: Wald"),
                  null = "the groups have the same curve (curves); the same knot places (knots)",
                  alternative = "they differ", data = deparse1(fit$call), columns = columns,
                  footer = paste("The p-values allow for the choice of the knots, which is rerun on every",
                                 "replicate; those of summary(fit) hold the chosen knots fixed."))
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

# The curve-difference statistic of two groups' data with their knots and
# prior weights (NULL: none): the weighted mean over all rows of the
# squared difference of the two curves (centred by its weighted mean with
# `centre`), sum(w d^2) / N, over the weighted residual variance.
curve_statistic <- function(y0, x0, y1, x1, knots, tol, centre = FALSE, w0 = NULL, w1 = NULL) {
  jd <- joint_delta(y0, x0, y1, x1, knots, tol, w0, w1)
  N <- length(y0) + length(y1)
  s2 <- jd$rss / (N - jd$rank)
  x <- rbind(x0, x1)
  d <- group_curves(jd, 1L, x)$total - group_curves(jd, 2L, x)$total
  w <- if (is.null(jd$w)) rep(1, N) else jd$w
  if (centre) d <- d - sum(w * d) / sum(w)
  sum(w * d^2) / N / s2
}

# The null fit of "the groups have the same curve in covariate cv": one
# curve in cv on both groups' rows (a linear column and one hinge per common
# knot), and per group an intercept and the curves in the other covariates
# with the fit's knots, by least squares weighted by the groups' prior
# weights (g0$w, g1$w). The common knots start from each group's knots in
# cv (and, with equal counts, their mean); each start is refined by least
# squares one knot at a time over the interval between its neighbours
# (inside both groups' data), as common_knot_fit() does, and the start whose
# refined set has the smaller criterion of the fit (the knots counted as
# parameters, as the selection counts them) is kept. Returns the knots as
# fit_knot_list() does (cv's common to both groups), the fitted values and
# the residual standard deviation, residual sum of squares and rank.
curve_null_fit <- function(g0, g1, knots, cv, criterion, tol, sweeps = 4L) {
  others <- setdiff(colnames(g0$x), cv)
  base <- if (length(others)) {
    joint_design(g0$x[, others, drop = FALSE], g1$x[, others, drop = FALSE],
                 lapply(knots, function(k) k[others]))$x
  } else {
    cbind(rep(1:0, c(length(g0$y), length(g1$y))), rep(0:1, c(length(g0$y), length(g1$y))))
  }
  z <- c(g0$x[, cv], g1$x[, cv])
  y <- c(g0$y, g1$y)
  N <- length(y)
  rw <- row_roots(g0, g1)
  fit_t <- function(t) {
    h <- matrix(vapply(t, function(u) pmax(z - u, 0), numeric(N)), N, length(t))
    stats::.lm.fit(rw * cbind(base, z, h), rw * y, tol = tol)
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
  # (the weighted residuals back to the response's scale)
  f$residuals <- f$residuals / rw
  # the common curve in cv alone (its linear column and hinges, without the
  # groups' intercepts): .lm.fit() returns the coefficients in pivoted order
  zc <- cbind(z, matrix(vapply(best$t, function(u) pmax(z - u, 0), numeric(N)), N, length(best$t)))
  beta <- numeric(ncol(base) + ncol(zc))
  beta[f$pivot[seq_len(f$rank)]] <- f$coefficients[seq_len(f$rank)]
  curve <- drop(zc %*% beta[ncol(base) + seq_len(ncol(zc))])
  list(knots = kn, fitted = y - f$residuals, curve = curve, sigma = sqrt(rss / (N - f$rank)), rss = rss,
       rank = f$rank)
}

curves_test <- function(g0, g1, knots, settings, B, seed, batch_size) {
  tol <- settings$tol
  # per covariate, the numeric ones (a factor's indicators enter the other
  # covariates' null fits, as nuisance, but have no curve of their own)
  covs <- setdiff(colnames(g0$x), settings$linear)
  # with one covariate its curve is the group's whole curve: its row is the
  # overall test, not a second test of the same hypothesis
  several <- ncol(g0$x) > 1L
  args <- list(y = c(g0$y, g1$y), x = rbind(g0$x, g1$x), n0 = length(g0$y), settings = settings,
               partial = NULL, w = if (!is.null(g0$w)) c(g0$w, g1$w))
  # the observed statistics are computed as the replicates' are, with the
  # selection rerun on the data (which gives the fit's knots); each
  # covariate's null fit gives the partial residuals that are permuted
  failure <- NULL
  obs <- tryCatch(suppressWarnings({
    k <- rerun_pipeline(settings, g0$y, g0$x, g1$y, g1$x, w0 = g0$w, w1 = g1$w)
    o <- curve_statistic(g0$y, g0$x, g1$y, g1$x, k, tol, w0 = g0$w, w1 = g1$w)
    if (several) {
      args$partial <- lapply(covs, function(cv) {
        nf <- curve_null_fit(g0, g1, k, cv, settings$criterion, tol)
        args$y - nf$fitted + nf$curve
      })
      o <- c(o, vapply(seq_along(covs), function(j)
        partial_curve_statistic(args$partial[[j]], args$x, seq_len(args$n0), covs[j], settings, args$w), c(0, 0)))
    }
    o
  }), error = function(e) {
    failure <<- conditionMessage(e)
    rep(NA_real_, 1L + several * 2L * length(covs))
  })
  rows <- c(NA, if (several) covs)
  # without the statistics on the data (the selection failed there) there is
  # nothing to compare the permutations with
  if (!is.null(failure)) {
    out <- test_rows("curves", rows, rep(NA_real_, length(rows)), matrix(NA_real_, length(rows), 0L),
                     note = sprintf("the knot selection failed on the data: %s", failure))
    return(if (several) out else rbind(out, transform(out, covariate = covs)))
  }
  reps <- run_batches("curves_replicate", args, B, seed, batch_size, "quelmo-group-curves-%d")
  reps <- matrix(unlist(reps, use.names = FALSE), length(obs), B)
  failed_all <- "the knot selection failed on every permutation"
  if (several) {
    # per covariate: statistic and count agreement, in pairs after the
    # overall statistic. A covariate's p-value counts the permutations whose
    # groups agree on the number of knots in it as the data's groups do (or
    # disagree as they do): a conditional permutation test
    st <- 1L + 2L * seq_along(covs) - 1L
    ag <- st + 1L
    per <- reps[st, , drop = FALSE]
    a <- reps[ag, , drop = FALSE]
    ran <- rowSums(!is.na(per)) > 0L
    per[!(!is.na(a) & !is.na(obs[ag]) & a == obs[ag])] <- NA
    none <- ifelse(ran, sprintf(paste("no permutation's groups %s on the number of knots in %s, as the data's",
                                      "groups do, and the p-value counts only such permutations"),
                                ifelse(obs[ag] == 1, "agreed", "disagreed"), covs), failed_all)
    return(test_rows("curves", rows, obs[c(1L, st)], rbind(reps[1L, ], per), none = c(failed_all, none)))
  }
  out <- test_rows("curves", NA, obs, reps, none = failed_all)
  rbind(out, transform(out, covariate = covs,
                       note = ifelse(nzchar(out$note), out$note, "with one covariate, the overall test")))
}

# The statistic of covariate cv on partial residuals r (both groups' rows
# stacked, group 0's rows at positions i0): the one-covariate selection of r
# on cv rerun in each group, and the curve-difference statistic of the two
# curves less their mean difference: the null fit gave each group its own
# intercept, so on the data the two groups' partial residuals have the same
# mean less that of the common curve, which a permutation does not keep; the
# centred statistic does not depend on the groups' levels, and so not on
# that constraint either. `w` holds the rows' prior weights (NULL: none),
# in the order of r.
# Returns the statistic and whether the two groups chose the same number of
# knots (1 or 0), which the p-value conditions on (curves_test()).
partial_curve_statistic <- function(r, x, i0, cv, settings, w = NULL) {
  z0 <- x[i0, cv, drop = FALSE]
  z1 <- x[-i0, cv, drop = FALSE]
  w0 <- if (!is.null(w)) w[i0]
  w1 <- if (!is.null(w)) w[-i0]
  k <- rerun_pipeline(settings, r[i0], z0, r[-i0], z1, w0 = w0, w1 = w1)
  c(curve_statistic(r[i0], z0, r[-i0], z1, k, settings$tol, centre = TRUE, w0 = w0, w1 = w1),
    as.numeric(length(k[[1L]][[cv]]) == length(k[[2L]][[cv]])))
}

# One replicate, one permutation of the labels: the overall statistic on the
# permuted observations, the whole selection rerun, then (with several
# covariates) each covariate's statistic on its partial residuals, the same
# permutation of the (residual, covariate) pairs; each row keeps its prior
# weight; NA where a selection failed.
curves_replicate <- function(b, args) {
  n <- length(args$y)
  i0 <- seq_len(args$n0)
  covs <- colnames(args$x)
  perm <- sample.int(n)
  xp <- args$x[perm, , drop = FALSE]
  wp <- if (!is.null(args$w)) args$w[perm]
  overall <- tryCatch(suppressWarnings({
    y <- args$y[perm]
    xp0 <- xp[i0, , drop = FALSE]
    xp1 <- xp[-i0, , drop = FALSE]
    k <- rerun_pipeline(args$settings, y[i0], xp0, y[-i0], xp1, w0 = wp[i0], w1 = wp[-i0])
    curve_statistic(y[i0], xp0, y[-i0], xp1, k, args$settings$tol, w0 = wp[i0], w1 = wp[-i0])
  }), error = function(e) NA_real_)
  if (is.null(args$partial)) return(overall)
  per <- vapply(seq_along(covs), function(j) tryCatch(suppressWarnings(
    partial_curve_statistic(args$partial[[j]][perm], xp, i0, covs[j], args$settings, wp)
  ), error = function(e) c(NA_real_, NA_real_)), c(0, 0))
  c(overall, per)
}

# Rows of a test: observed statistic, the replicates that count, p-value,
# and a note. A row without a statistic, or without a replicate that
# counts, has no p-value: (1 + 0) / (1 + 0) = 1 would read as a test that
# found nothing. Its note says why: `note` (per row, "" for none) where the
# caller knows, else `none` where no replicate counts.
test_rows <- function(hypothesis, covs, obs, reps, knots = NULL, note = "", none = "no replicate counted") {
  valid <- rowSums(!is.na(reps))
  exceed <- rowSums(reps >= obs, na.rm = TRUE)
  empty <- is.na(obs) | valid == 0L
  p <- ifelse(empty, NA_real_, (1 + exceed) / (1 + valid))
  note <- rep_len(note, length(obs))
  none <- rep_len(none, length(obs))
  note[!nzchar(note) & valid == 0L] <- none[!nzchar(note) & valid == 0L]
  note[!nzchar(note) & is.na(obs)] <- "no statistic on the data"
  data.frame(hypothesis = hypothesis, covariate = covs, statistic = obs, replicates = as.integer(valid),
             p.value = p, knots = if (is.null(knots)) NA_integer_ else as.integer(knots), note = note,
             stringsAsFactors = FALSE)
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
    # (a covariate whose knots the groups share has no difference to test)
    if (any(jd$knot_param[i0] == jd$knot_param[i1])) return(NA_real_)
    j0 <- p + jd$knot_param[i0]
    j1 <- p + jd$knot_param[i1]
    V <- jd$vcov[j0, j0, drop = FALSE] + jd$vcov[j1, j1, drop = FALSE] -
      jd$vcov[j0, j1, drop = FALSE] - jd$vcov[j1, j0, drop = FALSE]
    s <- tryCatch(solve(V, d), error = function(e) rep(NA_real_, length(d)))
    sum(d * s)
  }, 0)
  c(sum(w), w)
}

# The null fit of equal knot places: covariates `covs` get one common set of
# knots (the fit's number), each group its own coefficients; the common
# knots minimise the joint residual sum of squares, weighted by the rows'
# prior weights over their group's variance s2 (the fit's two variances;
# NULL: one), one knot at a time over the interval between its neighbours
# (inside both groups' data), from the mean of the two groups' knots.
# Returns the knots, the fitted values and each row's residual standard
# deviation before its prior weight: one for all rows, or with s2 given its
# group's own, the group's prior-weighted RSS over its rows less its
# coefficients.
common_knot_fit <- function(g0, g1, knots, covs, tol, sweeps = 4L, s2 = NULL) {
  n <- c(length(g0$y), length(g1$y))
  grp <- rep(1:2, n)
  pw <- row_roots(g0, g1)
  rw <- if (is.null(s2)) pw else pw / sqrt(s2)[grp]
  y <- c(g0$y, g1$y)
  rss <- function(kn) {
    f <- stats::.lm.fit(rw * joint_design(g0$x, g1$x, kn)$x, rw * y, tol = tol)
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
  jd <- joint_design(g0$x, g1$x, kn)
  f <- stats::.lm.fit(rw * jd$x, rw * y, tol = tol)
  e <- f$residuals / rw
  sigma <- if (is.null(s2)) {
    rep(sqrt(sum((pw * e)^2) / (length(e) - f$rank)), length(e))
  } else {
    # (block-diagonal: a group's rank is the count of its determined columns)
    kept <- seq_len(ncol(jd$x)) %in% f$pivot[seq_len(f$rank)]
    pg <- vapply(1:2, function(g) sum(kept & jd$info$group == g), 0L)
    sqrt(vapply(1:2, function(g) sum((pw * e)[grp == g]^2), 0) / (n - pg))[grp]
  }
  list(knots = kn, fitted = y - e, sigma = sigma)
}

# The square roots of the prior weights of both groups' stacked rows (1
# where a group has none).
row_roots <- function(g0, g1) {
  sqrt(c(if (is.null(g0$w)) rep(1, length(g0$y)) else g0$w, if (is.null(g1$w)) rep(1, length(g1$y)) else g1$w))
}

# The knots part of group_test(). Its null, equal places, is the fit with the compared covariates' knots
# shared by both groups: on a fit with separate knots the test reads as
# one of shared against separate knots. A covariate whose knots the fit
# already shares has equal places by construction and is not compared.
knots_test <- function(g0, g1, knots, settings, B, seed, batch_size, variance = "shared", shared = character(0)) {
  tol <- settings$tol
  covs <- setdiff(colnames(g0$x), settings$linear)
  k0 <- lengths(knots[[1L]][covs])
  k1 <- lengths(knots[[2L]][covs])
  ok <- covs[k0 == k1 & k0 > 0L & !(covs %in% shared)]
  # covariates that cannot be compared: different counts, none, or shared
  rest <- setdiff(covs, ok)
  why <- stats::setNames(ifelse(covs %in% shared,
                                sprintf(paste("the fit shares the knots of %s between the groups, so their places are",
                                              "equal; anova() of the fit with share = \"none\" against this one",
                                              "compares shared with separate knots"), covs),
                                ifelse(k0 == k1,
                                sprintf("neither group has a knot in %s", covs),
                                sprintf("the groups have different numbers of knots in %s (%d and %d), so their places are not compared",
                                        covs, k0, k1))), covs)
  skipped <- data.frame(hypothesis = rep("knots", length(rest)), covariate = rest, statistic = rep(NA_real_, length(rest)),
                        replicates = rep(0L, length(rest)), p.value = rep(NA_real_, length(rest)),
                        knots = rep(NA_integer_, length(rest)), note = unname(why[rest]), stringsAsFactors = FALSE)
  if (!length(ok)) {
    overall <- data.frame(hypothesis = "knots", covariate = NA_character_, statistic = NA_real_, replicates = 0L,
                          p.value = NA_real_, knots = NA_integer_,
                          note = if (all(covs %in% shared | k0 == 0L)) "the fit shares its knots between the groups, so no places are compared" else
                            "no covariate has as many knots in one group as in the other, so no places are compared",
                          stringsAsFactors = FALSE)
    return(rbind(overall, skipped))
  }
  jd <- joint_delta(g0$y, g0$x, g1$y, g1$x, knots, tol, g0$w, g1$w, variance)
  obs <- knot_wald(jd, ok)
  null <- common_knot_fit(g0, g1, knots, ok, tol, s2 = if (variance == "group") jd$s2)
  # each row's error: the null fit's standard deviation (its group's) over
  # the root of the row's prior weight
  args <- list(mu = null$fitted, sd = null$sigma / row_roots(g0, g1), x0 = g0$x, x1 = g1$x, n0 = length(g0$y),
               w0 = g0$w, w1 = g1$w, settings = settings, covs = ok, counts = k0[ok])
  reps <- run_batches("knots_replicate", args, B, seed, batch_size, "quelmo-group-knots-%d")
  # per replicate the statistics, then whether its selection failed
  reps <- matrix(unlist(reps, use.names = FALSE), length(obs) + 1L, B)
  failed <- reps[length(obs) + 1L, ] == 1
  reps <- reps[seq_along(obs), , drop = FALSE]
  counts <- sprintf("%d knot%s in each group", k0[ok], ifelse(k0[ok] == 1L, "", "s"))
  none <- c(if (length(ok) > 1L) "no replicate chose the fit's counts in every compared covariate" else
              sprintf("no replicate chose the fit's counts in %s (%s)", ok, counts),
            sprintf("no replicate chose the fit's counts in %s (%s)", ok, counts))
  singular <- "the knots' delta-method covariance is singular, so there is no Wald statistic"
  if (all(failed)) none[] <- "the knot selection failed on every simulated data set"
  tab <- test_rows("knots", c(NA, ok), obs, reps, knots = c(sum(k0[ok]), k0[ok]),
                   note = ifelse(is.na(obs), singular, ""), none = none)
  if (length(covs) == 1L) tab$note[-1L][!nzchar(tab$note[-1L])] <- "with one covariate, the overall test"
  tab <- rbind(tab, skipped)
  tab[order(match(tab$covariate, c(NA, covs))), ]
}

# One parametric-bootstrap replicate under common knots: the statistics of
# the covariates where the replicate chose the fit's counts in both groups
# (NA elsewhere), the overall one when all of them did, and 1 when the
# selection failed (0 otherwise), which tells a failure from other counts.
# Each row's error has its own standard deviation (args$sd); the rerun is
# weighted by the rows' prior weights, and its Wald statistic read under
# the variance model the rerun chose.
knots_replicate <- function(b, args) {
  nc <- length(args$covs)
  tryCatch(suppressWarnings({
    y <- args$mu + stats::rnorm(length(args$mu), sd = args$sd)
    n0 <- args$n0
    y0 <- y[seq_len(n0)]
    y1 <- y[-seq_len(n0)]
    k <- rerun_pipeline(args$settings, y0, args$x0, y1, args$x1, w0 = args$w0, w1 = args$w1)
    same <- lengths(k[[1L]][args$covs]) == args$counts & lengths(k[[2L]][args$covs]) == args$counts
    out <- rep(NA_real_, nc + 1L)
    if (!any(same)) return(c(out, 0))
    jd <- joint_delta(y0, args$x0, y1, args$x1, k, args$settings$tol, args$w0, args$w1, attr(k, "variance"))
    w <- knot_wald(jd, args$covs[same])
    out[1L + which(same)] <- w[-1L]
    if (all(same)) out[1L] <- w[1L]
    c(out, 0)
  }), error = function(e) c(rep(NA_real_, nc + 1L), 1))
}
