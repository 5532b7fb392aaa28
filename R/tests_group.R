# group_test(): do the two groups differ? Two hypotheses, each per
# covariate and overall, each with the knot search inside its null
# distribution, so that choosing the knots on the data does not make the
# test liberal.
#
# "curves": the two groups have the same curve (same knots and slopes).
#   The statistic is the mean over all observations of both groups of the
#   squared difference of the two fitted curves, over the shared residual
#   variance; per covariate, the same for the two partial curves, centred
#   (a constant difference belongs to the intercepts). Calibration: a
#   permutation test (Fisher 1935; Pitman 1937). Under the null the group
#   labels are exchangeable, so the labels are permuted (group sizes kept)
#   and the whole knot selection is rerun on each permutation. Overall, the
#   observations themselves are permuted. Per covariate z, the labels are
#   permuted within that covariate's design: the response less each group's
#   fitted intercept and curves in the other covariates (partial residuals),
#   with z alone, the selection rerun on z; then only a difference in z
#   counts, whatever the groups do in the other covariates. With one
#   covariate, its curve is the group's curve and its row is the overall
#   test (the same statistic and p-value): there is no other covariate for
#   a difference to be told apart from. (The partial-residual permutation
#   is approximate, since each group's removed part is estimated from its
#   own data: at 50 observations per group it rejected 8 % at 5 % in
#   bench/r/inference.R, where the overall test is exact by construction.)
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
                                              "permutation, knot places by parametric bootstrap,",
                                              "the knot selection rerun each time (B = %d)"), B),
                  statistic = "curves: mean squared curve difference / sigma^2; knots: Wald",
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
curve_statistic <- function(y0, x0, y1, x1, knots, tol, centre) {
  jd <- joint_delta(y0, x0, y1, x1, knots, tol)
  s2 <- jd$rss / (length(y0) + length(y1) - jd$rank)
  x <- rbind(x0, x1)
  d <- group_curves(jd, 1L, x)$total - group_curves(jd, 2L, x)$total
  if (centre) d <- d - mean(d)
  mean(d^2) / s2
}

curves_test <- function(g0, g1, knots, settings, B, seed, batch_size) {
  tol <- settings$tol
  covs <- colnames(g0$x)
  jd <- joint_delta(g0$y, g0$x, g1$y, g1$x, knots, tol)
  # partial residuals in each covariate: y less the group's intercept and
  # its curves in the other covariates
  partial <- lapply(covs, function(cv) {
    r <- list()
    for (g in 1:2) {
      d <- if (g == 1L) g0 else g1
      gc <- group_curves(jd, g, d$x)
      r[[g]] <- d$y - gc$intercept - rowSums(gc$partial[, setdiff(covs, cv), drop = FALSE])
    }
    c(r[[1L]], r[[2L]])
  })
  names(partial) <- covs
  # with one covariate its curve is the group's whole curve: its row is the
  # overall test, not a second permutation test of the same hypothesis
  several <- length(covs) > 1L
  args <- list(y = c(g0$y, g1$y), x = rbind(g0$x, g1$x), n0 = length(g0$y), settings = settings,
               partial = if (several) partial)
  obs <- curves_replicate(NULL, args)
  reps <- run_batches("curves_replicate", args, B, seed, batch_size, "quelmo-group-curves-%d")
  reps <- matrix(unlist(reps, use.names = FALSE), length(obs), B)
  if (several) return(test_rows("curves", c(NA, covs), obs, reps))
  rows <- test_rows("curves", NA, obs, reps)
  rbind(rows, transform(rows, covariate = covs))
}

# One permutation (b = NULL: the data as they are): the statistic overall
# and per covariate, NA where the selection failed.
curves_replicate <- function(b, args) {
  n <- length(args$y)
  n0 <- args$n0
  covs <- colnames(args$x)
  perm <- if (is.null(b)) seq_len(n) else sample.int(n)
  i0 <- perm[seq_len(n0)]
  i1 <- perm[-seq_len(n0)]
  one <- function(y, x, cv) tryCatch(suppressWarnings({
    x0 <- x[i0, , drop = FALSE]
    x1 <- x[i1, , drop = FALSE]
    k <- rerun_pipeline(args$settings, y[i0], x0, y[i1], x1, cv)
    if (!is.null(cv)) { x0 <- x0[, cv, drop = FALSE]; x1 <- x1[, cv, drop = FALSE] }
    curve_statistic(y[i0], x0, y[i1], x1, k, args$settings$tol, centre = !is.null(cv))
  }), error = function(e) NA_real_)
  c(one(args$y, args$x, NULL),
    if (!is.null(args$partial)) vapply(covs, function(cv) one(args$partial[[cv]], args$x, cv), 0))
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
