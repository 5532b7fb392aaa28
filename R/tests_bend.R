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
#   "simulation"  (the default) a parametric bootstrap under the null fit:
#                 normal errors with the null model's residual variance,
#                 the grid search repeated on each, p = (1 + #{M* >= M}) /
#                 (B + 1). The null model's columns are fixed, so every
#                 replicate's residuals are a projection of the simulated
#                 errors and a replicate costs a few matrix products.
# The simulation is the default because its size is the level: in
# bench/r/inference.R it rejects 4.8-5.2 % of true nulls at 5 %, where the
# bound, an upper bound of the tail, rejects 3.8-4.2 % and loses power with
# it. The bound needs no random numbers and is kept for comparison with the
# literature. The replicates run through run_batches() (future.apply with
# future.seed), so a seeded result is the same under every plan.

bend_test <- function(fit, ...) UseMethod("bend_test")

bend_test.quelmo_fit <- function(fit, method = c("simulation", "davies"), k = 30, B = 999, seed = TRUE,
                                 batch_size = NULL, ...) {
  chkDots(...)
  method <- match_choice(method, c("simulation", "davies"), "method")
  k <- check_count(k, "k", 2)
  if (method == "simulation") {
    B <- check_count(B, "B")
    seed <- check_seed(seed)
  }
  g0 <- fit_group_data(fit, 1L)
  g1 <- fit_group_data(fit, 2L)
  knots <- fit_knot_list(fit)
  tol <- fit_settings(fit)$tol
  if (is.null(tol)) tol <- 1e-7
  covs <- fit_covariates(fit)
  rows <- list()
  setups <- list()
  for (g in 1:2) for (cv in covs) {
    r <- bend_setup(g0, g1, knots, g, cv, k, tol)
    if (method == "davies" && !is.null(r$qf))
      r$p <- min(1, 2 * stats::pt(-r$M, r$df) + r$V / sqrt(2 * pi) * (1 + r$M^2 / r$df)^(-(r$df - 1) / 2))
    setups[[length(setups) + 1L]] <- r
    rows[[length(rows) + 1L]] <- data.frame(group = g, covariate = cv, knots = length(knots[[g]][[cv]]),
                                            statistic = r$M, at = r$at, variation = r$V, df = r$df,
                                            p.value = r$p, stringsAsFactors = FALSE)
  }
  out <- do.call(rbind, rows)
  if (method == "simulation") {
    live <- which(!vapply(setups, function(r) is.null(r$qf), NA))
    if (length(live)) {
      # one task per batch of simulated sets, each batch drawn as one matrix
      # (its own random-number stream, so the same under every plan)
      if (is.null(batch_size)) batch_size <- max(1L, min(50L, ceiling(B / 20)))
      batch_size <- check_count(batch_size, "batch_size")
      args <- list(tests = lapply(setups[live], `[`, c("qf", "R", "rr", "ok", "df")),
                   n = length(g0$y) + length(g1$y), sizes = tabulate(ceiling(seq_len(B) / batch_size)))
      reps <- run_batches("bend_batch", args, length(args$sizes), seed, 1L, "quelmo-bend-%d")
      reps <- matrix(unlist(reps, use.names = FALSE), length(live), B)
      obs <- out$statistic[live]
      out$p.value[live] <- (1 + rowSums(reps >= obs * (1 - 1e-12))) / (B + 1)
    }
  }
  out$group <- fit_group_values(fit)[out$group]
  rownames(out) <- NULL
  new_quelmo_test(out, method = if (method == "davies")
    "Test for a bend, sup-t over the knot position with the Davies (1987, 2002) bound" else
      sprintf("Test for a bend, sup-t over the knot position, parametric bootstrap under the null fit (B = %d)", B),
    statistic = "sup |t|", null = "no knot in the covariate (for that group)",
    alternative = "at least one knot", data = deparse1(fit$call))
}

# One group and covariate: the null model's QR, the grid's hinges less
# their projections on it, and the observed t process (M, where, its
# variation V, the degrees of freedom). qf is NULL where the group's data
# leave no room for a knot (statistic and p-value NA).
bend_setup <- function(g0, g1, knots, g, cv, k, tol) {
  none <- list(M = NA_real_, at = NA_real_, V = NA_real_, df = NA_integer_, p = NA_real_, qf = NULL)
  kn <- knots
  kn[[g]][[cv]] <- numeric(0)
  d <- joint_design(g0$x, g1$x, kn)
  y <- c(g0$y, g1$y)
  n0 <- length(g0$y)
  rows <- if (g == 1L) seq_len(n0) else n0 + seq_along(g1$y)
  xg <- (if (g == 1L) g0$x else g1$x)[, cv]
  sv <- sort(xg)
  m <- default_min_obs(length(sv))
  lo <- sv[min(m, length(sv))]
  hi <- sv[max(1L, length(sv) - m + 1L)]
  if (!(lo < hi)) return(none)
  grid <- seq(lo, hi, length.out = k)
  H <- vapply(grid, function(t) { h <- numeric(length(y)); h[rows] <- pmax(xg - t, 0); h }, numeric(length(y)))
  f <- stats::.lm.fit(d$x, y, tol = tol)
  qf <- structure(list(qr = f$qr, rank = f$rank, qraux = f$qraux, pivot = f$pivot), class = "qr")
  R <- qr.resid(qf, H)
  rr <- colSums(R^2)
  # a hinge that the null model already spans has no t value (0)
  ok <- rr > 1e-10 * colSums(H^2)
  nu <- length(y) - f$rank - 1L
  tt <- bend_t(R, rr, ok, nu, f$residuals)[, 1L]
  list(M = max(abs(tt)), at = grid[which.max(abs(tt))], V = sum(abs(diff(abs(tt)))), df = nu, p = NA_real_,
       qf = qf, R = R, rr = rr, ok = ok)
}

# The hinges' t values for residuals E of the null model (one column per
# data set): with r the hinge's residual on the null columns, b = r'e / r'r
# and the residual variance (e'e - (r'e)^2 / r'r) / nu (Frisch-Waugh-Lovell).
bend_t <- function(R, rr, ok, nu, E) {
  E <- as.matrix(E)
  re <- crossprod(R, E)
  s2 <- sweep(-(re^2) / rr, 2L, colSums(E^2), `+`) / nu
  out <- re / sqrt(rr * s2)
  out[!ok, ] <- 0
  out
}

# Batch b of simulated data sets under the null models: standard normal
# errors (the t values depend neither on the errors' scale nor on the null
# fit's mean, which the residuals remove), the same draws for every group
# and covariate; the largest |t| over each test's grid, one row per test and
# one column per data set.
bend_batch <- function(b, args) {
  Z <- matrix(stats::rnorm(args$n * args$sizes[b]), args$n)
  t(vapply(args$tests, function(tst) {
    apply(abs(bend_t(tst$R, tst$rr, tst$ok, tst$df, qr.resid(tst$qf, Z))), 2L, max)
  }, numeric(args$sizes[b])))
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
