# The joint covariance of every estimated parameter of a fit: the
# coefficients of the linear model and the locations of the knots.
#
# The mean of the continuous hinge model is X(t) beta. Its derivative in a
# knot t of covariate z, whose hinge pmax(z - t, 0) has slope change beta_k,
# is -beta_k 1(z > t) on that knot's group's rows, so the Jacobian of the
# mean is J = [X(t), -beta_k 1(z > t), ...]: the design with one column per
# estimated knot location appended (the linearisation of nonlinear least
# squares; a knot's column is read off its hinge column, which is positive
# exactly where z > t). The covariance of (beta, t) is then
#   sigma^2 (J'WJ)^-1,   sigma^2 = RSS_W / (N - p - K),
# W the prior weights, p the rank of the linear design and K the number of
# estimated knot locations: the residual degrees of freedom count each knot
# location as a parameter, as logLik() of the fit does. This one convention,
# N - p - K, is that of sigma(), df.residual(), summary(), confint(), the
# intervals of predict() and slopes(), and the knots' intervals. With no
# estimated knot (refine = FALSE, or no knots) it is the lm's own covariance.
#
# A coefficient the lm left undetermined (aliased, NA) has no column; a
# column of J that the others span (a knot whose slope change is zero, so
# that its column vanishes) gets NA variances, as lm() gives NA for an
# aliased coefficient.

# With a variance per group (fit$variance "group") each group's variance is
# its residual sum of squares on its own residual degrees of freedom, n_g -
# p_g - K_g, the covariance is (J' W J)^-1 with W the prior weights over
# the groups' variances, and the degrees of freedom of the t quantiles are
# N - p - K - 1, one fewer for the second variance.
#
# Returns list(coefficients, vcov, df, sigma, df_group, knots): every
# estimate named as the fit names it (design_info()'s terms, then
# knot_params()'s), their covariance, the residual degrees of freedom, the
# residual standard error (one per group, named by the group values, with a
# variance per group; then df_group holds each group's residual degrees of
# freedom) and the knots' table (knot_params()).
joint_fit <- function(fit) {
  jc <- joint_jacobian(fit)
  z <- fit$lm
  kp <- jc$knots
  N <- nrow(jc$J)
  J <- jc$J
  if (identical(fit$variance, "group")) {
    # a variance per group: each group's residual variance on its own
    # residual degrees of freedom (its rows, less its coefficients and its
    # knot locations), and J's rows scaled by 1 / sigma_g on top of the
    # prior weights, so that the covariance is (J' W J)^-1
    g <- 1L + (stats::model.matrix(z)[, 2L] == 1)
    info <- design_info(fit$scan$covariates, fit$knots, fit$groups, fit$covariate_classes)
    pg <- vapply(1:2, function(k) 1L + sum(!is.na(jc$beta) & info$block == k & !is.na(info$covariate)), 0L)
    kg <- vapply(1:2, function(k) sum(kp$group %in% c(0L, k)), 0L)
    ng <- tabulate(g, 2L)
    rss <- group_rss(fit)
    dfg <- ng - pg - kg
    s2 <- ifelse(dfg > 0L, rss / dfg, NA_real_)
    J <- J * (sqrt(z$group_variance) / sqrt(s2))[g]
    scale <- 1
    df <- N - z$rank - nrow(kp) - 1L
    sigma <- stats::setNames(sqrt(s2), fit$groups$levels)
    df_group <- stats::setNames(dfg, fit$groups$levels)
  } else {
    df_group <- NULL
    df <- N - z$rank - nrow(kp)
    scale <- if (df > 0L) stats::deviance(z) / df else NA_real_
    sigma <- sqrt(scale)
  }
  est <- c(jc$beta, stats::setNames(kp$value, kp$term))
  nm <- names(est)
  idx <- c(which(!is.na(jc$beta)), length(jc$beta) + seq_len(nrow(kp)))
  V <- matrix(NA_real_, length(est), length(est), dimnames = list(nm, nm))
  if (ncol(J) && all(is.finite(J))) {
    qj <- qr(J, tol = fit$scan$tol)
    r <- qj$rank
    piv <- qj$pivot[seq_len(r)]
    if (r > 0L) V[idx[piv], idx[piv]] <- scale * chol2inv(qj$qr[seq_len(r), seq_len(r), drop = FALSE])
  }
  list(coefficients = est, vcov = V, df = df, sigma = sigma, df_group = df_group, knots = kp)
}

# The residual sum of squares of each group (prior-weighted where there
# are prior weights), from the lm's residuals.
group_rss <- function(fit) {
  z <- fit$lm
  r <- stats::residuals(z)
  r <- r[!is.na(r)]
  g <- 1L + (stats::model.matrix(z)[, 2L] == 1)
  w <- fit$scan$data$w0
  pw <- if (is.null(w)) 1 else { v <- numeric(length(g)); v[g == 1L] <- fit$scan$data$w0; v[g == 2L] <- fit$scan$data$w1; v }
  vapply(1:2, function(k) sum((pw * r^2)[g == k]), 0)
}

# The Jacobian of a fit's mean (rows scaled by the square roots of the
# prior weights): the columns of the coefficients the lm determined, then
# one per estimated knot. Returns list(J, beta (named as the fit names
# them), knots (knot_params())).
joint_jacobian <- function(fit) {
  z <- fit$lm
  info <- design_info(fit$scan$covariates, fit$knots, fit$groups, fit$covariate_classes)
  beta <- stats::coef(z)
  names(beta) <- info$term
  kp <- knot_params(fit)
  X <- stats::model.matrix(z)
  keep <- !is.na(beta)
  D <- matrix(0, nrow(X), nrow(kp))
  for (k in seq_len(nrow(kp))) {
    # (a knot both groups share moves both groups' hinges)
    for (col in c(kp$column[k], if (!is.na(kp$column2[k])) kp$column2[k])) {
      b <- beta[[col]]
      if (!is.na(b)) D[, k] <- D[, k] - b * (X[, col] > 0)
    }
  }
  J <- cbind(X[, keep, drop = FALSE], D)
  dimnames(J) <- NULL
  w <- stats::weights(z)
  if (!is.null(w)) J <- J * sqrt(w)
  list(J = J, beta = beta, knots = kp)
}

# The rows of a fit's estimates that are coefficients of the linear model
# (the others are knot locations).
joint_is_coef <- function(fit) !(names(fit$joint$coefficients) %in% fit$joint$knots$term)

# ---------------------------------------------------------------------------
# Functionals for the profile intervals of the readers
# (profile_contrast_bounds(), slopes.R), which work in the parametrisation
# of joint_design(): per group its intercept, then for each covariate its
# linear column and its hinges.

# The columns of joint_design() for knot list kl (list(group0, group1) of
# knots by covariate, covariates in the order covs): the position of each
# group's intercept, of each covariate's linear column, and the number of
# columns.
joint_columns <- function(kl, covs) {
  pos <- 0L
  out <- list()
  for (g in 1:2) {
    lin <- integer(0)
    icpt <- pos + 1L
    pos <- pos + 1L
    for (cv in covs) {
      lin[cv] <- pos + 1L
      pos <- pos + 1L + length(kl[[g]][[cv]])
    }
    out[[g]] <- list(intercept = icpt, linear = lin)
  }
  list(groups = out, p = pos)
}

# The functionals of the linear columns named by the fit's terms `terms`
# ("Type1:z1"): unit vectors at those columns, whatever the knots.
linear_contrasts <- function(fit, terms) {
  covs <- fit$scan$covariates
  info <- design_info(covs, fit$knots, fit$groups, fit$covariate_classes)
  at <- info[match(terms, info$term), c("block", "covariate")]
  function(kl) {
    jc <- joint_columns(kl, covs)
    C <- matrix(0, jc$p, length(terms))
    for (i in seq_along(terms)) C[jc$groups[[at$block[i]]]$linear[[at$covariate[i]]], i] <- 1
    C
  }
}

# The functionals of the fitted means at covariate rows x (covariate names
# as column names, on the scale of the scan's data) in groups `index`: each
# row's design in its group's block, its hinges at the knots of kl.
mean_contrasts <- function(fit, x, index) {
  covs <- fit$scan$covariates
  function(kl) {
    jc <- joint_columns(kl, covs)
    C <- matrix(0, jc$p, nrow(x))
    for (g in 1:2) {
      r <- which(index == g)
      if (!length(r)) next
      C[jc$groups[[g]]$intercept, r] <- 1
      for (cv in covs) {
        l <- jc$groups[[g]]$linear[[cv]]
        v <- x[r, cv]
        C[l, r] <- v
        t <- kl[[g]][[cv]]
        for (k in seq_along(t)) C[l + k, r] <- pmax(v - t[k], 0)
      }
    }
    C
  }
}

# Whether the profile intervals of the functionals (the first slopes in
# confint(), the means in predict()) describe this fit: with separate knots
# (each group's walks), or where every knot is shared (the joint walks). Not
# where the groups share some knots and not others: each group's walk would
# move a shared knot in that group alone; there confint() takes the first
# slopes from slopes(), and predict() the delta interval. Prior weights and
# a variance per group are read by the profiles.
profile_supported <- function(fit) {
  !length(fit_shared(fit)) || all_knots_shared(fit)
}

# Whether every knot of the fit is one both groups share (the profiles then
# walk the shared knots jointly; profile_contrast_bounds()).
all_knots_shared <- function(fit) {
  covs <- fit$scan$covariates
  sep <- setdiff(covs, fit_shared(fit))
  !sum(lengths(fit$knots$group0[sep])) && !sum(lengths(fit$knots$group1[sep]))
}

# The fit's terms of the numeric covariates' linear columns ("Type1:z1"),
# the first segments' slopes.
linear_terms <- function(fit) {
  info <- design_info(fit$scan$covariates, fit$knots, fit$groups, fit$covariate_classes)
  info$term[!is.na(info$covariate) & is.na(info$knot) & info$covariate %in% curve_covariates(fit)]
}
