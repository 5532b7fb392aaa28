# bend_test(): is there a bend at all? For each group and covariate, "no
# knot in this covariate for this group" against "at least one", with the
# knot's position searched over, which a plain t test of one hinge at its
# best place ignores (it would be far too liberal).
#
# The null model is the fit with the knots of that group and covariate
# removed (every other knot kept); the alternative adds one hinge
# pmax(z - t, 0) on that group's rows, t on an equally spaced grid of `k`
# points between the min_obs-th smallest and largest value of z in the
# group. At each t the statistic is the hinge coefficient's t value in the
# joint model with the shared variance; the test statistic is its largest
# absolute value M over the grid. Its p-value:
#   "davies"      the upper bound of Davies (1987, 2002) for the maximum of
#                 a process that is t-distributed at each point,
#                 P(|T| > M) + V / sqrt(2 pi) (1 + M^2 / nu)^(-(nu - 1) / 2),
#                 with V the total variation of |t(.)| over the grid and nu
#                 the residual degrees of freedom (nu large gives the normal
#                 form exp(-M^2 / 2) of the 1987 paper);
#   "simulation"  a parametric bootstrap under the null fit: normal errors
#                 with the null model's residual variance, the grid search
#                 repeated on each, p = (1 + #{M* >= M}) / (B + 1). The null
#                 model's columns are fixed, so every replicate's residuals
#                 are a projection of the simulated errors and B replicates
#                 cost a few matrix products.

bend_test <- function(fit, ...) UseMethod("bend_test")

bend_test.quelmo_fit <- function(fit, method = c("davies", "simulation"), k = 30, B = 999, seed = NULL,
                                 ...) {
  chkDots(...)
  method <- match_choice(method, c("davies", "simulation"), "method")
  k <- check_count(k, "k", 2)
  if (method == "simulation") B <- check_count(B, "B")
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed)))
    stop_arg("`seed` must be NULL or a single number for set.seed()")
  g0 <- fit_group_data(fit, 1L)
  g1 <- fit_group_data(fit, 2L)
  knots <- fit_knot_list(fit)
  tol <- fit_settings(fit)$tol
  if (is.null(tol)) tol <- 1e-7
  covs <- fit_covariates(fit)
  if (method == "simulation" && !is.null(seed)) {
    state <- rng_state()
    on.exit(rng_restore(state), add = TRUE)
    set.seed(seed)
  }
  rows <- list()
  for (g in 1:2) for (cv in covs) {
    r <- bend_one(g0, g1, knots, g, cv, k, tol, method, B)
    rows[[length(rows) + 1L]] <- data.frame(group = g, covariate = cv, knots = length(knots[[g]][[cv]]),
                                            statistic = r$M, at = r$at, variation = r$V, df = r$df,
                                            p.value = r$p, stringsAsFactors = FALSE)
  }
  out <- do.call(rbind, rows)
  out$group <- fit_group_values(fit)[out$group]
  rownames(out) <- NULL
  new_quelmo_test(out, method = if (method == "davies")
    "Test for a bend, sup-t over the knot position with the Davies (1987, 2002) bound" else
      sprintf("Test for a bend, sup-t over the knot position, parametric bootstrap (B = %d)", B),
    statistic = "sup |t|", null = "no knot in the covariate (for that group)",
    alternative = "at least one knot", data = deparse1(fit$call))
}

# One group and covariate: the null design, the grid, the t process and
# the p-value.
bend_one <- function(g0, g1, knots, g, cv, k, tol, method, B) {
  kn <- knots
  kn[[g]][[cv]] <- numeric(0)
  d <- joint_design(g0$x, g1$x, kn)
  y <- c(g0$y, g1$y)
  n0 <- length(g0$y)
  rows <- if (g == 1L) seq_len(n0) else n0 + seq_along(g1$y)
  z <- numeric(length(y))
  xg <- (if (g == 1L) g0$x else g1$x)[, cv]
  z[rows] <- xg
  sv <- sort(xg)
  m <- default_min_obs(length(sv))
  lo <- sv[min(m, length(sv))]
  hi <- sv[max(1L, length(sv) - m + 1L)]
  if (!(lo < hi)) return(list(M = NA_real_, at = NA_real_, V = NA_real_, df = NA_integer_, p = NA_real_))
  grid <- seq(lo, hi, length.out = k)
  H <- vapply(grid, function(t) { h <- numeric(length(y)); h[rows] <- pmax(xg - t, 0); h }, numeric(length(y)))
  f <- stats::.lm.fit(d$x, y, tol = tol)
  qf <- structure(list(qr = f$qr, rank = f$rank, qraux = f$qraux, pivot = f$pivot), class = "qr")
  e <- f$residuals
  R <- qr.resid(qf, H)
  nu <- length(y) - f$rank - 1L
  tstat <- function(E) {
    re <- crossprod(R, E)
    rr <- colSums(R^2)
    ee <- colSums(as.matrix(E)^2)
    ok <- rr > 1e-10 * colSums(H^2)
    s2 <- sweep(-(re^2) / rr, 2L, ee, `+`) / nu
    out <- re / sqrt(rr * s2)
    out[!ok, ] <- 0
    out
  }
  tt <- tstat(e)[, 1L]
  M <- max(abs(tt))
  at <- grid[which.max(abs(tt))]
  V <- sum(abs(diff(abs(tt))))
  if (method == "davies") {
    p <- 2 * stats::pt(-M, nu) + V / sqrt(2 * pi) * (1 + M^2 / nu)^(-(nu - 1) / 2)
  } else {
    s0 <- sqrt(sum(e^2) / (length(y) - f$rank))
    Ms <- numeric(0)
    for (chunk in split(seq_len(B), ceiling(seq_len(B) / 200))) {
      E <- qr.resid(qf, matrix(stats::rnorm(length(y) * length(chunk), sd = s0), length(y)))
      Ms <- c(Ms, apply(abs(tstat(E)), 2L, max))
    }
    p <- (1 + sum(Ms >= M)) / (B + 1)
  }
  list(M = M, at = at, V = V, df = nu, p = min(1, p))
}

# ---------------------------------------------------------------------------
# Test results: a data frame with a header in the style of "htest"

new_quelmo_test <- function(tab, method, statistic, null, alternative, data, ...) {
  structure(tab, class = c("quelmo_test", "data.frame"), method = method, statistic_name = statistic,
            null = null, alternative = alternative, data.name = data, ...)
}

print.quelmo_test <- function(x, digits = getOption("digits"), ...) {
  cat("\n")
  cat(strwrap(attr(x, "method"), prefix = "\t"), sep = "\n")
  cat("\n")
  cat("data:  ", attr(x, "data.name"), "\n", sep = "")
  cat("null hypothesis: ", attr(x, "null"), "\n", sep = "")
  cat("alternative hypothesis: ", attr(x, "alternative"), "\n", sep = "")
  cat("statistic: ", attr(x, "statistic_name"), "\n\n", sep = "")
  tab <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  attributes(tab) <- attributes(tab)[c("names", "row.names", "class")]
  tab$p.value <- format.pval(tab$p.value, digits = max(1L, digits - 3L))
  num <- vapply(tab, is.double, logical(1))
  tab[num] <- lapply(tab[num], function(v) signif(v, max(1L, digits - 3L)))
  print(tab, row.names = FALSE)
  cat("\n")
  invisible(x)
}
