# Knot intervals: the precision of each estimated knot, by the likelihood
# ratio (the profile of the residual sum of squares), by the delta method on
# the continuous breakpoint, or by a bootstrap within groups.
#
# The inference functions (knot intervals, segment slopes, the bend test and
# the group test) read a fit only through the accessors below, so that a
# change of the fit's internal layout changes this one place.
#
# Prior weights and a variance per group. Every reader works on the rows
# scaled by the square roots of their prior weights (the weighted least
# squares of lm(weights = )): the design, the refinements of the profiles
# (refine_core(rw = ) in the search frame, the sums of squares brought back
# by ss_scale(fy, fw)) and the bootstrap's resampled rows, which keep their
# weights. With a variance per group, group g's residual variance is its
# weighted RSS over its own residual degrees of freedom n_g - p_g - K_g
# (joint.R), and a quantity of one group (its knots, its slopes, a
# functional of its coefficients) is read with that group's variance and
# degrees of freedom: its profile moves only that group's RSS, so its rise
# is sigma_g^2 F(1, n_g - p_g - K_g). A functional of both groups adds the
# groups' contributions, each in units of its own variance (profile
# engine, slopes.R).

# ---------------------------------------------------------------------------
# Accessors of a "quelmo_fit"

# The chosen knots as list(group0 = list(<cov> = sorted knots), group1 = ...).
fit_knot_list <- function(fit) fit$knots

# One group's data (g = 1 or 2) on the covariates' scale: list(y, x, w), as
# the fit's scan holds them; w the prior weights of the rows (NULL: none).
fit_group_data <- function(fit, g) group_data(fit, g)

# The fit's variance model: "shared" (one error variance) or "group" (one
# per group).
fit_variance <- function(fit) if (identical(fit$variance, "group")) "group" else "shared"

# Whether the knots' locations are parameters of the fit: the refinement
# placed them by least squares. A fit with refine = FALSE kept them at the
# scan's grid places, chosen and not estimated, and its model counts none.
fit_knots_estimated <- function(fit) isTRUE(fit$refinement$count > 0L)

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
# the fit's settings and prior weights w0, w1 of the new rows; `covariates`
# restricts it to some covariates (their columns of x0 and x1). Returns the
# final knots as fit_knot_list() does.
fit_rerun <- function(fit, y0, x0, y1, x1, covariates = NULL, w0 = NULL, w1 = NULL) {
  rerun_pipeline(fit_settings(fit), y0, x0, y1, x1, covariates, w0, w1)
}

# The `share` of a rerun on columns covs: the fit's, as given ("none",
# "all", "choose"), or the shared covariates among covs.
rerun_share <- function(settings, covs) {
  s <- settings$share
  if (is.null(s) || (length(s) == 1L && s %in% c("none", "all", "choose"))) return(if (is.null(s)) "none" else s)
  s <- intersect(s, covs)
  if (length(s)) s else "none"
}

# The engine of fit_rerun(), which workers call with the settings alone.
# The knots carry the variance model the rerun chose (attribute
# "variance", "shared" or "group": under variance = "choose" each rerun
# chooses its own), by which a statistic of the rerun is read.
rerun_pipeline <- function(settings, y0, x0, y1, x1, covariates = NULL, w0 = NULL, w1 = NULL) {
  cand <- if ("candidate_arg" %in% names(settings)) settings$candidate_arg else
    if (isTRUE(settings$default_candidates)) settings$candidate_count else settings$candidates
  # the candidates of the columns at hand (given `covariates`, or the one
  # covariate of a group test's partial residuals)
  if (is.list(cand)) {
    cv <- if (is.null(covariates)) colnames(x0) else covariates
    cand <- list(group0 = cand$group0[cv], group1 = cand$group1[cv])
  }
  if (!is.null(covariates)) {
    x0 <- x0[, covariates, drop = FALSE]
    x1 <- x1[, covariates, drop = FALSE]
  }
  p <- quelmo_pipeline(y0, x0, y1, x1, candidates = cand, score = settings$score,
                       criterion = settings$criterion, cutoff = settings$cutoff,
                       tol = settings$tol, refine = settings$refine, chunks = settings$chunks,
                       linear = intersect(settings$linear, colnames(x0)), w0 = w0, w1 = w1,
                       variance = if (is.null(settings$variance)) "shared" else settings$variance,
                       share = rerun_share(settings, colnames(x0)))
  structure(p$knots, variance = if (identical(p$variance, "group")) "group" else "shared")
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

# Least squares of the joint model with the knots as parameters, each row
# scaled by the square root of its prior weight (w0, w1; NULL: weight 1).
# The mean is X(t) beta; its derivative in a knot t of covariate z with
# slope change beta_k is -beta_k 1(z > t) on that group's rows, so the
# Jacobian J is X(t) with these columns appended (estimated = FALSE: none,
# the knots are constants of the model, as for a fit with refine = FALSE).
# With one variance ("shared") the covariance of (beta, t) is
# sigma^2 (J'WJ)^-1, sigma^2 = RSS_W / (N - p - K) with the K knots counted
# as parameters. With a variance per group ("group") group g's variance is
# its own RSS_W over n_g - p_g - K_g, its rows of J are scaled by 1 / sigma_g
# on top of the weights, and the covariance is (J'WJ)^-1; the degrees of
# freedom of the whole are N - p - K - 1. These are the numbers of vcov()
# of the fit (joint.R), in the parametrisation of joint_design(): one
# intercept per group. A coefficient left undetermined (aliased) has no
# column of J, and a column the others span gets NA variances.
#
# Returns the coefficients, the joint covariance (the coefficients, then
# the estimated knots, est_cols, in the order of the hinge columns
# knot_cols), the column description, each group's residual variance s2
# and degrees of freedom df_group (the same twice under one variance), the
# degrees of freedom of the whole (df), the variance model, each group's
# weighted RSS (rss_group) and their sum, each group's number of rows
# (n_group), the fitted values, the design (unweighted), its rank, the
# response, the prior weights of the stacked rows (NULL: none) and the rank
# tolerance.
#
# The knots of the covariates `shared` are shared by both groups: one
# location each, whose column of J sums both groups' hinges' derivatives,
# and which counts in both groups' degrees of freedom under a variance per
# group (as vcov() of the fit counts it). knot_param maps every hinge
# column to its location's parameter (a shared knot's two hinges to one);
# est_cols holds each parameter's first hinge column.
joint_delta <- function(y0, x0, y1, x1, knots, tol = 1e-7, w0 = NULL, w1 = NULL, variance = "shared",
                        estimated = TRUE, shared = character(0)) {
  d <- joint_design(x0, x1, knots)
  y <- c(y0, y1)
  N <- length(y)
  grp <- rep(1:2, c(length(y0), length(y1)))
  w <- if (!is.null(w0) || !is.null(w1))
    c(if (is.null(w0)) rep(1, length(y0)) else w0, if (is.null(w1)) rep(1, length(y1)) else w1)
  rw <- if (is.null(w)) rep(1, N) else sqrt(w)
  X <- d$x
  f <- stats::.lm.fit(X * rw, y * rw, tol = tol)
  p <- ncol(X)
  beta <- rep(NA_real_, p)
  keep <- f$pivot[seq_len(f$rank)]
  beta[keep] <- f$coefficients[seq_len(f$rank)]
  hk <- which(!is.na(d$info$knot))
  ih <- d$info[hk, , drop = FALSE]
  twin <- ih$group == 2L & ih$covariate %in% shared
  pmap <- rep(NA_integer_, length(hk))
  if (estimated) {
    pmap[!twin] <- seq_len(sum(!twin))
    for (i in which(twin)) pmap[i] <- pmap[which(ih$group == 1L & ih$covariate == ih$covariate[i] &
                                                 ih$position == ih$position[i])]
  }
  ek <- if (estimated) hk[!twin] else integer(0)
  K <- length(ek)
  rss_g <- c(sum(f$residuals[grp == 1L]^2), sum(f$residuals[grp == 2L]^2))
  if (identical(variance, "group")) {
    # (the design is block-diagonal by group, so a group's rank is the
    # number of its coefficients the fit determined)
    pg <- vapply(1:2, function(g) sum(!is.na(beta) & d$info$group == g), 0L)
    kg <- vapply(1:2, function(g) length(unique(pmap[ih$group == g & !is.na(pmap)])), 0L)
    dfg <- tabulate(grp, 2L) - pg - kg
    s2 <- ifelse(dfg > 0L, rss_g / dfg, NA_real_)
    dfr <- N - f$rank - K - 1L
    row_scale <- rw / sqrt(s2)[grp]
    scale <- 1
  } else {
    variance <- "shared"
    dfr <- N - f$rank - K
    s2 <- rep(if (dfr > 0L) sum(rss_g) / dfr else NA_real_, 2L)
    dfg <- rep(dfr, 2L)
    row_scale <- rw
    scale <- s2[1L]
  }
  # columns of J: the estimable coefficients, then the estimated knots (a
  # knot whose slope change is undetermined has a zero column)
  dj <- vapply(seq_len(K), function(k) {
    v <- numeric(N)
    for (h in hk[which(pmap == k)]) if (!is.na(beta[h])) v <- v - beta[h] * (X[, h] > 0)
    v
  }, numeric(N))
  J <- cbind(X[, keep, drop = FALSE], matrix(dj, N, K)) * row_scale
  V <- matrix(NA_real_, p + K, p + K)
  idx <- c(keep, p + seq_len(K))
  if (ncol(J) && all(is.finite(J)) && is.finite(scale)) {
    qj <- qr(J, tol = tol)
    r <- qj$rank
    piv <- qj$pivot[seq_len(r)]
    if (r > 0L) V[idx[piv], idx[piv]] <- scale * chol2inv(qj$qr[seq_len(r), seq_len(r), drop = FALSE])
  }
  list(beta = beta, vcov = V, info = d$info, knot_cols = hk, est_cols = ek, knot_param = pmap, s2 = s2, df = dfr, df_group = dfg,
       variance = variance, rss_group = rss_g, rss = sum(rss_g), n_group = tabulate(grp, 2L),
       fitted = y - f$residuals / rw, design = X, rank = f$rank, y = y, w = w, tol = tol)
}

# The delta standard errors of the locations of the knots knot_cols (NA
# for a knot that is not estimated).
knot_se <- function(jd) {
  p <- length(jd$beta)
  at <- jd$knot_param
  se <- rep(NA_real_, length(at))
  se[!is.na(at)] <- sqrt(diag(jd$vcov)[p + at[!is.na(at)]])
  se
}

# The knots' rows of a joint_delta() result: estimate and standard error.
delta_knot_table <- function(jd) {
  hk <- jd$knot_cols
  data.frame(group = jd$info$group[hk], covariate = jd$info$covariate[hk],
             knot = jd$info$position[hk], estimate = jd$info$knot[hk], std.error = knot_se(jd),
             stringsAsFactors = FALSE)
}

# ---------------------------------------------------------------------------
# confint(fit, parm = "knots")

# The joint delta-method pieces of a fit (joint_delta()), on its groups'
# data, prior weights, knots and rank tolerance, with its variance model
# and its count of estimated knots: the numbers of vcov(fit). The knot
# intervals, the slopes and the profile engine all start here.
fit_joint_delta <- function(fit) {
  g0 <- fit_group_data(fit, 1L)
  g1 <- fit_group_data(fit, 2L)
  tol <- fit_settings(fit)$tol
  if (is.null(tol)) tol <- 1e-7
  joint_delta(g0$y, g0$x, g1$y, g1$x, fit_knot_list(fit), tol, g0$w, g1$w, fit_variance(fit),
              fit_knots_estimated(fit), fit_shared(fit))
}

# The "df" attribute of the readers' tables: the fit's one residual df, or
# with a variance per group each group's own (jd$df_group, the df of the t
# and F quantiles of a quantity of one group), named by the group values.
df_attr <- function(fit, jd) {
  if (identical(jd$variance, "group")) stats::setNames(jd$df_group, fit_group_levels(fit)) else jd$df
}

# sigma_g^2 F(1, nu_g; level) per group: the rise of the profile RSS of a
# quantity of group g (NA where the group has no residual df).
profile_rise <- function(jd, level) {
  dfg <- jd$df_group
  ifelse(dfg > 0L, jd$s2 * stats::qf(level, 1, pmax(dfg, 1L)), NA_real_)
}

knot_confint <- function(fit, level = 0.95, method = c("profile", "delta", "bootstrap"), B = 999, seed = TRUE,
                         batch_size = NULL) {
  check_level(level, "level")
  method <- match_choice(method, c("profile", "delta", "bootstrap"), "method")
  jd <- fit_joint_delta(fit)
  tab <- delta_knot_table(jd)
  a <- (1 - level) / 2
  dfk <- jd$df_group[tab$group]
  q <- ifelse(dfk > 0L, stats::qt(1 - a, pmax(dfk, 1L)), NA_real_)
  tab$note <- rep("", nrow(tab))
  if (method == "bootstrap") {
    B <- check_count(B, "B")
    seed <- check_seed(seed)
  }
  if (!fit_knots_estimated(fit)) {
    # (refine = FALSE: the knots are the scan's grid places, constants of
    # the model, whose profile would not even be lowest at them)
    tab$conf.low <- tab$conf.high <- rep(NA_real_, nrow(tab))
    tab$note <- rep(paste("no interval: the fit kept its knots at the scan's grid places (refine = FALSE),",
                          "where they are chosen, not estimated"), nrow(tab))
    if (method == "bootstrap") attr(tab, "replicates") <- 0L
  } else if (method == "profile") {
    b <- profile_knot_bounds(fit_group_data(fit, 1L), fit_group_data(fit, 2L), fit_knot_list(fit), jd$tol,
                             profile_rise(jd, level), tab$std.error)
    open <- attr(b, "open")
    tab$conf.low <- ifelse(open[, 1L], -Inf, b[, 1L])
    tab$conf.high <- ifelse(open[, 2L], Inf, b[, 2L])
    side <- ifelse(open[, 1L] & open[, 2L], "on either side", ifelse(open[, 1L], "below", "above"))
    tab$note <- ifelse(open[, 1L] | open[, 2L],
                       sprintf(paste("not bounded %s: the profile stays under its level up to the last place",
                                     "the data support a knot"), side), "")
    tab$note <- join_notes(tab$note, width_note(tab$conf.high - tab$conf.low, 2 * q * tab$std.error))
  } else if (method == "delta") {
    tab$conf.low <- tab$estimate - q * tab$std.error
    tab$conf.high <- tab$estimate + q * tab$std.error
    # a symmetric interval can reach where no knot can be: say so (the
    # ends are still the delta method's)
    r <- knot_admissible(fit)
    past <- !is.na(tab$conf.low) & (tab$conf.low < r[, 1L] | tab$conf.high > r[, 2L])
    tab$note[past] <- "reaches past the last place the data support a knot"
  } else {
    reps <- knot_bootstrap(fit_group_data(fit, 1L), fit_group_data(fit, 2L), fit_knot_list(fit), jd$tol, B, seed,
                           batch_size)
    ok <- colSums(is.na(reps)) == 0L
    tab$std.error <- apply(reps, 1L, stats::sd, na.rm = TRUE)
    tab$conf.low <- apply(reps, 1L, stats::quantile, probs = a, na.rm = TRUE, names = FALSE)
    tab$conf.high <- apply(reps, 1L, stats::quantile, probs = 1 - a, na.rm = TRUE, names = FALSE)
    attr(tab, "replicates") <- sum(ok)
    if (!nrow(tab)) attr(tab, "replicates") <- B
  }
  tab <- shared_knot_rows(fit, jd, tab, method, level, q)
  miss <- (is.na(tab$conf.low) | is.na(tab$conf.high)) & !startsWith(tab$note, "no interval")
  tab$note[miss] <- join_notes(tab$note[miss], "no interval: not estimable from these data")
  reps <- attr(tab, "replicates")
  tab <- tab[c("group", "covariate", "knot", "estimate", "std.error", "conf.low", "conf.high", "note")]
  attr(tab, "replicates") <- reps
  both <- tab$group == 0L
  tab$group <- fit_group_values(fit)[ifelse(both, NA_integer_, tab$group)]
  if (any(both)) tab$group <- ifelse(both, "both", as.character(tab$group))
  if (!nrow(tab)) tab$group <- fit_group_values(fit)[integer(0)]
  rownames(tab) <- NULL
  attr(tab, "method") <- method
  attr(tab, "level") <- level
  attr(tab, "df") <- df_attr(fit, jd)
  tab
}

# A knot that both groups share is one location: the table's two rows of
# it (one per group's hinge) become one, group 0, with the location's own
# standard error (the same in both rows) and interval. Its profile moves
# the knot in both groups at once (shared_knot_profile()); its delta
# interval is cut by the places both groups' data support; the bootstrap,
# which refits each group on its own, gives it none.
shared_knot_rows <- function(fit, jd, tab, method, level, q) {
  ih <- jd$info[jd$knot_cols, , drop = FALSE]
  sh <- ih$covariate %in% fit_shared(fit)
  if (!any(sh)) return(tab)
  first <- which(sh & ih$group == 1L)
  twin <- vapply(first, function(i) which(sh & ih$group == 2L & ih$covariate == ih$covariate[i] &
                                            ih$position == ih$position[i]), 0L)
  r <- if (method == "delta") knot_admissible(fit)
  # (a location of both groups reads the fit's whole residual df, which
  # differs from a group's own under a variance per group)
  qs <- if (jd$df > 0L) stats::qt(1 - (1 - level) / 2, jd$df) else NA_real_
  for (k in seq_along(first)) {
    i <- first[k]
    # (knots the fit kept at the scan's places keep their note)
    if (!fit_knots_estimated(fit)) next
    tab$note[i] <- ""
    q[i] <- qs
    if (method == "profile") {
      b <- tryCatch(shared_knot_profile(fit, jd, ih$covariate[i], ih$position[i], level, tab$std.error[i]),
                    error = function(e) {
                      warning(sprintf("no likelihood-ratio interval for shared knot %d of %s (%s)", ih$position[i],
                                      ih$covariate[i], conditionMessage(e)), call. = FALSE)
                      structure(c(NA_real_, NA_real_), open = c(FALSE, FALSE))
                    })
      open <- attr(b, "open")
      tab$conf.low[i] <- if (open[1L]) -Inf else b[1L]
      tab$conf.high[i] <- if (open[2L]) Inf else b[2L]
      if (any(open))
        tab$note[i] <- sprintf(paste("not bounded %s: the profile stays under its level up to the last place",
                                     "the data support a knot"),
                               if (all(open)) "on either side" else if (open[1L]) "below" else "above")
      tab$note[i] <- join_notes(tab$note[i], width_note(tab$conf.high[i] - tab$conf.low[i],
                                                       2 * q[i] * tab$std.error[i]))
    } else if (method == "delta") {
      tab$conf.low[i] <- tab$estimate[i] - qs * tab$std.error[i]
      tab$conf.high[i] <- tab$estimate[i] + qs * tab$std.error[i]
      lim <- c(max(r[i, 1L], r[twin[k], 1L]), min(r[i, 2L], r[twin[k], 2L]))
      if (!is.na(tab$conf.low[i]) && (tab$conf.low[i] < lim[1L] || tab$conf.high[i] > lim[2L]))
        tab$note[i] <- "reaches past the last place the data support a knot"
    } else {
      tab$std.error[i] <- tab$conf.low[i] <- tab$conf.high[i] <- NA_real_
      tab$note[i] <- paste("no interval: the bootstrap refits each group alone, which a knot both groups share",
                           "does not allow; use method = \"profile\"")
    }
  }
  tab$group[first] <- 0L
  tab[-twin, , drop = FALSE]
}

# The likelihood-ratio interval of knot l of covariate cv, which both
# groups share: the profile of the joint deviance
#   sum_g RSS_g(t) / sigma_g^2
# with the knot at t in both groups and every other knot re-estimated (the
# other shared knots in both groups at once; shared_knot_path()), bounded
# where it rises by F(1, nu; level), nu the fit's residual df. With one
# variance sigma_0 = sigma_1 and this is the F interval of the separate
# knots. The knot's range is where both groups' data support it.
shared_knot_profile <- function(fit, jd, cv, l, level, se) {
  if (!(jd$df > 0L)) return(structure(c(NA_real_, NA_real_), open = c(FALSE, FALSE)))
  path <- shared_knot_path(fit, jd, cv, l)
  rise <- stats::qf(level, 1, jd$df)
  lo <- profile_side(path, -1, rise, se)
  hi <- profile_side(path, 1, rise, se)
  structure(c(lo, hi), open = c(attr(lo, "open"), attr(hi, "open")))
}

# The profile path of shared knot l of covariate cv, in the data's units
# (profile_side()'s path): eval_at(t, start) holds the knot at t in both
# groups and returns the joint deviance sum_g RSS_g / sigma_g^2 with every
# other knot re-estimated, and the knots it reached (list(group0, group1) by
# covariate, in the data's units); `start` is such a knot list. The other
# knots are refined by the joint refinement of the search (share_fit():
# the other shared knots moved in both groups at once, the separate ones
# in their own group), on that deviance. The knot's range is where both
# groups' data support it, with room for the covariate's other knots
# (knot_admissible()).
shared_knot_path <- function(fit, jd, cv, l) {
  covs <- fit_covariates(fit)
  j <- match(cv, covs)
  kl <- fit_knot_list(fit)
  g0 <- fit_group_data(fit, 1L)
  g1 <- fit_group_data(fit, 2L)
  shared <- fit_shared(fit)
  pd <- share_data(g0$y, g0$x, g1$y, g1$x, g0$w, g1$w, shared, jd$tol, covs)
  s2 <- jd$s2
  obj <- function(r0, r1) r0 / s2[1L] + r1 / s2[2L]
  kn0 <- lapply(kl, function(k) stats::setNames(lapply(covs, function(c) sort(as.double(k[[c]]))), covs))
  names(kn0) <- c("group0", "group1")
  pos <- function(g) lapply(covs, function(c) if (c %in% shared) integer(0) else seq_along(kn0[[g]][[c]]))
  only <- list(group0 = pos("group0"), group1 = pos("group1"),
               shared = lapply(covs, function(c) if (!(c %in% shared)) integer(0) else
                 setdiff(seq_along(kn0$group0[[c]]), if (c == cv) l)))
  K <- length(kn0$group0[[cv]])
  top <- min(max(g0$x[, cv]), max(g1$x[, cv]))
  bottom <- max(min(g0$x[, cv]), min(g1$x[, cv]))
  eval_at <- function(t, start) {
    v <- start$group0[[cv]]
    v[l] <- t
    # a neighbour that the held knot has reached is put back on its side,
    # halfway to the next knot or the end, for the refinement to place
    if (l < K) for (i in (l + 1L):K) if (!(v[i] > v[i - 1L]))
      v[i] <- v[i - 1L] + ((if (i < K && v[i + 1L] > v[i - 1L]) v[i + 1L] else top) - v[i - 1L]) / 2
    if (l > 1L) for (i in (l - 1L):1L) if (!(v[i] < v[i + 1L]))
      v[i] <- v[i + 1L] - (v[i + 1L] - (if (i > 1L && v[i - 1L] < v[i + 1L]) v[i - 1L] else bottom)) / 2
    start$group0[[cv]] <- start$group1[[cv]] <- v
    r <- share_fit(pd, start, obj, only = only)
    if (is.null(r)) return(list(rss = Inf, knots = start))
    list(rss = obj(r$rss[1L], r$rss[2L]), knots = r$knots)
  }
  r <- knot_admissible(fit)
  ih <- jd$info[jd$knot_cols, , drop = FALSE]
  at <- which(ih$covariate == cv & ih$position == l)
  list(eval_at = eval_at, ref = eval_at(kn0$group0[[cv]][l], kn0), t_hat = kn0$group0[[cv]][l],
       lo = max(r[at, 1L]), hi = min(r[at, 2L]))
}

# Each knot's admissible range in its own units, one row per knot in the
# order of delta_knot_table(): the range of profile_path(), the fit's
# support rule with room for the covariate's other knots.
knot_admissible <- function(fit) {
  out <- matrix(NA_real_, 0L, 2L)
  for (g in 1:2) {
    d <- fit_group_data(fit, g)
    m <- default_min_obs(length(d$y))
    n <- length(d$y)
    for (cv in colnames(d$x)) {
      K <- length(fit_knot_list(fit)[[g]][[cv]])
      if (!K) next
      sv <- sort(d$x[, cv])
      u <- sv[c(TRUE, diff(sv) > 0)]
      nu <- length(u)
      l <- seq_len(K)
      out <- rbind(out, cbind(pmax(sv[pmin(n, l * m)], u[pmin(nu, l + 1L)]),
                              pmin(sv[pmax(1L, n - (K - l + 1L) * m + 1L)], u[pmax(1L, nu - (K - l + 1L))])))
    }
  }
  out
}

# The notes of the intervals: the profile's width against the delta
# method's, flagged outside [1/3, 3]. Where the two are within that factor
# the profile differs from a quadratic only in its skew, which is what it is
# there to follow; beyond it the delta interval misdescribes the
# uncertainty, or the profile has found a second low region of the knots,
# and the reader should know which interval they are quoting.
width_note <- function(profile, delta, factor = 3) {
  r <- profile / delta
  far <- is.finite(r) & (r > factor | r < 1 / factor)
  ifelse(far, sprintf("likelihood-ratio interval %s times as wide as the delta interval",
                      formatC(r, digits = 2L, format = "fg")), "")
}

# Notes a and b joined by "; " where both are there.
join_notes <- function(a, b) ifelse(nzchar(a) & nzchar(b), paste(a, b, sep = "; "), paste0(a, b))

# B bootstrap replicates of the knots: each group's rows drawn with
# replacement (n_g of n_g), each with its prior weight, and the (weighted)
# refinement of the pipeline started from the fit's knots, so that every
# replicate has the fit's number of knots per group and covariate. A
# variance per group does not enter: each group's knots are placed by its
# own rows alone, and the resampled rows carry their group's noise. One
# column per replicate, one row per knot in the order of
# delta_knot_table(); a replicate that fails is a column of NA.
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
      r <- refine_engine(d$y[i], xs, k, args$tol, 5L, default_min_obs(length(d$y)), weights = d$w[i])
      res[[g]] <- unlist(lapply(names(k), function(cv) r[[cv]]), use.names = FALSE)
    }
    unlist(res, use.names = FALSE)
  }), error = function(e) rep(NA_real_, nk))
  if (length(out) != nk) out <- rep(NA_real_, nk)
  out
}

# ---------------------------------------------------------------------------
# Likelihood-ratio intervals: the profile of the residual sum of squares
#
# For knot t_k, RSS(t) is the smallest residual sum of squares of the joint
# model with t_k held at t and every other parameter re-estimated: all
# coefficients, and the other knots of the same group (in every covariate)
# moved again by the refinement (refine_core(), started from the knots of
# the neighbouring t, so the profile is followed continuously; with prior
# weights, the weighted RSS and the weighted refinement, rw = the roots of
# the weights in the weight frame). The other group's rows do not depend on
# t_k (the design is block-diagonal by group), so only the group's own rows
# are refitted. The interval is
#   {t : RSS(t) - RSS(t_hat) <= sigma^2 F(1, nu; level)},
# sigma^2 = RSS(t_hat) / nu the shared variance, nu = N - p - K, or with a
# variance per group the knot's group's own sigma_g^2 on its own nu_g =
# n_g - p_g - K_g (the profile moves that group's RSS alone): the
# likelihood-ratio interval of Hinkley (1969) and Feder (1975), in the F
# form of nonlinear least squares. For a continuous broken line the
# likelihood ratio of a knot is asymptotically chi-square on 1 degree of
# freedom (Feder 1975), as for a smooth parameter; unlike the delta
# interval, the set follows the skewed, flat-topped profile of a weak bend,
# and it needs no derivative of the knot (which is defined only almost
# everywhere). Where the profile is quadratic the two coincide, since
# F(1, nu) is the square of the t quantile.
#
# Each side is found by walking out from t_hat in steps that grow by half
# each time (starting at 1.5 delta standard errors, still inside for a
# quadratic profile, whose bound is near 2, or at 1 % of the room when
# there is none), then by uniroot() between the last point inside and the first
# outside (to 1e-4 of the first step, far below the digits an interval is
# read to): the connected part of the set around t_hat. Where the
# profile stays under the bound up to the knot's admissible limit (the fit's
# support rule: min_obs observations and two distinct values on each piece,
# to the end of the data and to each neighbour that keeps its place on its
# side), the data do not bound the interval on that side: the end is -Inf
# or Inf, and the row's note says so. The limit itself is not an end: it is
# where the model stops, not where the data stop the knot (on CO2 every
# knot between the two lowest values of conc fits the data equally well).

# Bounds of every knot, one row per knot in the order of delta_knot_table();
# g0, g1 the groups' data (y, x, w), `rise` sigma_g^2 F(1, nu_g; level) of
# each group (profile_rise()) in the response's units, `se` the delta
# standard errors (the first step of the walk).
#
# (A knot both groups share is profiled in both groups at once instead, by
# shared_knot_profile(); its rows here are replaced by shared_knot_rows().)
profile_knot_bounds <- function(g0, g1, knots, tol, rise, se) {
  out <- matrix(NA_real_, 0L, 2L)
  open <- matrix(FALSE, 0L, 2L)
  for (g in 1:2) {
    d <- if (g == 1L) g0 else g1
    covs <- colnames(d$x)
    kg <- lapply(covs, function(cv) sort(as.double(knots[[g]][[cv]])))
    nk <- sum(lengths(kg))
    if (!nk) next
    if (!is.finite(rise[g])) {
      out <- rbind(out, matrix(NA_real_, nk, 2L))
      open <- rbind(open, matrix(FALSE, nk, 2L))
      next
    }
    fx <- search_frame(d$x)
    fy <- search_frame(d$y)
    fw <- weight_frame(d$w)
    xf <- to_frame(d$x, fx)
    yf <- to_frame(d$y, fy)
    kf <- knot_list_frame(kg, fx, seq_along(covs))
    m <- default_min_obs(length(yf))
    sg <- se[nrow(out) + seq_len(nk)]
    i <- 0L
    for (j in seq_along(covs)) for (l in seq_along(kf[[j]])) {
      i <- i + 1L
      scale <- fx$s[j] * fx$p[j]
      b <- tryCatch(profile_one(yf, cbind(1, xf), xf, kf, j, l, tol, m, rise[g] / ss_scale(fy, fw), sg[i] / scale,
                                fw$rw),
                    error = function(e) {
                      warning(sprintf("no likelihood-ratio interval for knot %d of %s in the %s group (%s)", l,
                                      covs[j], c("first", "second")[g], conditionMessage(e)), call. = FALSE)
                      structure(c(NA_real_, NA_real_), open = c(FALSE, FALSE))
                    })
      out <- rbind(out, knots_from_frame(as.vector(b), fx, j))
      open <- rbind(open, attr(b, "open"))
    }
  }
  structure(out, open = open)
}

# The profile interval of knot l of covariate j of one group, in the search
# frame (y, base = cbind(1, x), xk = x, knots in the frame, rw the roots of
# the rows' weights in the weight frame or NULL); `rise` in the frame's
# units, `se` the delta standard error there (NA: none).
profile_one <- function(y, base, xk, knots, j, l, tol, m, rise, se, rw = NULL) {
  path <- profile_path(y, base, xk, knots, j, l, tol, m, rw)
  lo <- profile_side(path, -1, rise, se)
  hi <- profile_side(path, 1, rise, se)
  structure(c(lo, hi), open = c(attr(lo, "open"), attr(hi, "open")))
}

# The profile path of knot l of covariate j: list(eval_at, ref, t_hat, lo,
# hi), where eval_at(t, start) holds the knot at t, refines the group's other
# knots from `start` (a knot list in the frame) and returns list(rss,
# knots), the RSS of the rows scaled by rw (the roots of their weights in
# the weight frame; NULL: unweighted); ref is eval_at(t_hat); the support
# rule counts rows, whatever their weights, as the fit's does; [lo, hi] the knot's admissible range: the
# fit's own support rule (knots_supported()), min_obs observations and two
# distinct values of the covariate on every closed piece, with room for the
# covariate's other knots below and above it. Beyond it a piece would rest
# on one repeated value, where its slope is fixed by the knot's position
# alone (the one-value segment of CO2's conc, 7 distinct values). The knot
# intervals walk it (profile_side()), and so do the segment slopes'.
profile_path <- function(y, base, xk, knots, j, l, tol, m, rw = NULL) {
  n <- length(y)
  sv <- sort(xk[, j])
  u <- sv[c(TRUE, diff(sv) > 0)]
  nu <- length(u)
  K <- length(knots[[j]])
  t_hat <- knots[[j]][l]
  # room for the knots below and above: min_obs observations each, and the
  # l - 1 knots below need l distinct values up to knot l, which then holds
  # the (l + 1)-th at the least (the pieces are closed)
  lo_b <- max(sv[min(n, l * m)], u[min(nu, l + 1L)])
  hi_b <- min(sv[max(1L, n - (K - l + 1L) * m + 1L)], u[max(1L, nu - (K - l + 1L))])
  only <- lapply(seq_along(knots), function(i) {
    s <- seq_along(knots[[i]])
    if (i == j) setdiff(s, l) else s
  })
  movable <- sum(lengths(only)) > 0L
  ord <- lapply(seq_along(knots), function(i) if (length(only[[i]])) order(xk[, i]))
  # RSS with knot l at t, the others refined from `start`
  eval_at <- function(t, start) {
    v <- start[[j]]
    v[l] <- t
    # a neighbour that the fixed knot has reached is put back on its side
    # (between it and the next knot or the end), for the refinement to place
    if (l < K) for (i in (l + 1L):K) if (!(v[i] > v[i - 1L])) {
      top <- if (i < K && v[i + 1L] > v[i - 1L]) v[i + 1L] else sv[n - m + 1L]
      v[i] <- v[i - 1L] + (top - v[i - 1L]) / 2
    }
    if (l > 1L) for (i in (l - 1L):1L) if (!(v[i] < v[i + 1L])) {
      bot <- if (i > 1L && v[i - 1L] < v[i + 1L]) v[i - 1L] else sv[m]
      v[i] <- v[i + 1L] - (v[i + 1L] - bot) / 2
    }
    kn <- start
    kn[[j]] <- v
    if (!movable) {
      h <- do.call(cbind, lapply(seq_along(kn), function(i) hinge_matrix(xk[, i], kn[[i]])))
      fit <- if (is.null(rw)) qr_resid(cbind(base, h), y, tol) else qr_resid(rw * cbind(base, h), rw * y, tol)
      return(list(rss = sum(fit$resid^2), knots = kn))
    }
    r <- refine_core(y, base, xk, kn, tol, sweeps = 5L, min_obs = m, start = FALSE, only = only, ord = ord,
                     rw = rw)
    list(rss = r$rss, knots = r$knots)
  }
  list(eval_at = eval_at, ref = eval_at(t_hat, knots), t_hat = t_hat, lo = lo_b, hi = hi_b)
}

# One end of the profile interval (dir -1: below t_hat, 1: above) on a
# profile_path(), with attribute "open": TRUE where the profile stays under
# the bound up to the knot's admissible limit, so that the data do not bound
# the interval on that side (the value is then that limit, which the
# callers report as -Inf or Inf).
profile_side <- function(path, dir, rise, se) {
  eval_at <- path$eval_at
  ref <- path$ref
  t_hat <- path$t_hat
  bound <- if (dir > 0) path$hi else path$lo
  room <- (bound - t_hat) * dir
  if (!(room > 0)) return(structure(t_hat, open = TRUE))
  s0 <- if (is.finite(se) && se > 0) min(1.5 * se, room / 2) else room / 100
  at <- s0 * 1.5^(0:200)
  at <- c(at[at < room], room)
  prev <- ref
  prev_t <- t_hat
  for (a in at) {
    t <- t_hat + dir * a
    cur <- eval_at(t, prev$knots)
    if (cur$rss - ref$rss > rise) {
      start <- prev$knots
      f <- function(u) eval_at(u, start)$rss - ref$rss - rise
      ends <- c(prev_t, t)
      fe <- c(prev$rss, cur$rss) - ref$rss - rise
      o <- order(ends)
      r <- stats::uniroot(f, ends[o], f.lower = fe[o[1L]], f.upper = fe[o[2L]], tol = 1e-4 * s0)$root
      return(structure(r, open = FALSE))
    }
    prev <- cur
    prev_t <- t
  }
  structure(bound, open = TRUE)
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
  cat(sprintf("\nKnots with %s%% intervals (%s; given the number of knots):\n", pc,
              if (identical(attr(inf$knots, "method"), "delta")) "delta method" else "likelihood ratio"))
  if (nrow(inf$knots)) show(inf$knots) else cat("  (no knots)\n")
  cat(sprintf("\nSegment slopes with %s%% intervals (%s; standard errors by the delta method):\n", pc,
              switch(attr(inf$slopes, "method"), profile = "likelihood ratio over the knots", delta = "delta method",
                     lm = "knots held fixed")))
  show(inf$slopes)
}

# The knots' intervals for the fitted-curve plot: FALSE (none), TRUE (the
# likelihood-ratio intervals at the plot's level) or a result of confint(fit, "knots").
plot_knot_intervals <- function(fit, knot_intervals, level) {
  if (isFALSE(knot_intervals) || is.null(knot_intervals)) return(NULL)
  iv <- if (isTRUE(knot_intervals)) knot_confint(fit, level = level) else knot_intervals
  if (!is.data.frame(iv) || !all(c("group", "covariate", "estimate", "conf.low", "conf.high") %in% names(iv)))
    stop_arg("`knot_intervals` must be TRUE, FALSE or a result of confint(fit, parm = \"knots\")")
  iv$.g <- match(as.character(iv$group), fit_group_levels(fit))
  # (a knot both groups share has one interval, drawn in the first row)
  iv$.g[as.character(iv$group) == "both" & is.na(iv$.g)] <- 1L
  iv
}

# In the current panel (covariate `cov`): each knot's interval as a bar
# along the bottom of the plotting region, one row per group, with a tick
# at the estimate; an end the data do not bound (-Inf, Inf) runs to the
# panel's edge.
draw_knot_intervals <- function(iv, cov, colours) {
  usr <- graphics::par("usr")
  h <- usr[4L] - usr[3L]
  for (i in seq_len(nrow(iv))) {
    gi <- iv$.g[i]
    if (!identical(iv$covariate[i], cov) || is.na(gi) || is.na(iv$conf.low[i]) || is.na(iv$conf.high[i])) next
    yy <- usr[3L] + h * (0.02 + 0.03 * (gi - 1L))
    ends <- pmin(pmax(c(iv$conf.low[i], iv$conf.high[i]), usr[1L]), usr[2L])
    graphics::segments(ends[1L], yy, ends[2L], yy, col = colours[[gi]], lwd = 3, lend = 1)
    graphics::points(iv$estimate[i], yy, pch = 124, col = colours[[gi]])
  }
}
