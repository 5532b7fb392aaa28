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
# Where the bend would be, `at`, is the knot of that alternative placed by
# least squares from the grid's best point (bend_place()), not the grid
# point itself: a reader compares it with the fit's knots.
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
  covs <- curve_covariates(fit)
  # each row scaled by the square root of its weight: its prior weight, over
  # its group's variance where the fit has one per group; the t values and
  # the simulated errors are then those of unit variance
  w <- fit_row_weights(fit)
  rw <- if (!is.null(w)) sqrt(c(w$w0, w$w1))
  pw <- list(group_data(fit, 1L)$w, group_data(fit, 2L)$w)
  rows <- list()
  setups <- list()
  for (g in 1:2) for (cv in covs) {
    r <- bend_setup(g0, g1, knots, g, cv, k, tol, rw)
    if (method == "davies" && !is.null(r$qf))
      r$p <- min(1, 2 * stats::pt(-r$M, r$df) + r$V / sqrt(2 * pi) * (1 + r$M^2 / r$df)^(-(r$df - 1) / 2))
    at <- if (is.null(r$qf)) NA_real_ else bend_place(if (g == 1L) g0 else g1, knots[[g]], cv, r$at, tol, pw[[g]])
    setups[[length(setups) + 1L]] <- r
    rows[[length(rows) + 1L]] <- data.frame(group = g, covariate = cv, knots = length(knots[[g]][[cv]]),
                                            statistic = r$M, at = at, variation = r$V, df = r$df,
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
  davies <- method == "davies"
  calib <- if (davies) "the Davies bound, an upper bound of the tail (conservative)" else
    sprintf("the same search on %d data sets simulated under the null model", B)
  columns <- c(
    group = if (is.null(fit$groups$var)) "the group" else sprintf("the group, a value of %s", fit$groups$var),
    knots = "the fit's number of knots in the covariate, in that group",
    statistic = sprintf(paste("the largest |t| of one hinge added to the null model, over %d equally spaced",
                              "places of the knot (t: its coefficient over its standard error)"), k),
    at = sprintf(paste("where one added knot fits best: the best of the %d places, then moved by least squares",
                       "(the group's knots in the other covariates held)"), k),
    variation = "the total variation of |t| over the places, which the Davies bound uses",
    df = "residual degrees of freedom of the model with the added hinge",
    p.value = sprintf("the chance of so large a statistic without a knot, by %s", calib))
  new_quelmo_test(out, method = if (davies)
    "Test for a bend, sup-t over the knot position with the Davies (1987, 2002) bound" else
      sprintf("Test for a bend, sup-t over the knot position, parametric bootstrap under the null fit (B = %d)", B),
    statistic = "sup |t|", null = "no knot in the covariate (for that group)",
    alternative = "at least one knot", data = deparse1(fit$call),
    columns = columns, hidden = if (!davies) "variation",
    footer = paste("The p-values allow for the search over the knot's place, and so for its choice on the",
                   "data; those of summary(fit) hold the chosen knots fixed."))
}

# One group and covariate: the null model's QR, the grid's hinges less
# their projections on it, and the observed t process (M, where, its
# variation V, the degrees of freedom). qf is NULL where the group's data
# leave no room for a knot (statistic and p-value NA).
bend_setup <- function(g0, g1, knots, g, cv, k, tol, rw = NULL) {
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
  if (!is.null(rw)) {
    d$x <- d$x * rw
    y <- y * rw
    H <- H * rw
  }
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

# Where one knot added in covariate cv fits best, in group data d (list(y,
# x)) with the fit's knots kn of that group: the grid's best place t0 (for
# one added column the largest |t| is the smallest residual sum of squares)
# moved to its least-squares place by the refinement that places the fit's
# knots (refine_core(), in the search frame, with the fit's min_obs). The
# group's knots in the other covariates stay where the fit put them, as in
# the null model: the knot is then the one of the test's own alternative,
# the place whose |t| the grid approximates, and where the fit has one
# knot in cv it is the fit's knot. The design is block-diagonal by group,
# so the other group's rows do not move it. (Refining the other knots with
# it would answer another question than the test asks, and move knots the
# fit placed with cv's own knots in the model.)
bend_place <- function(d, kn, cv, t0, tol, w = NULL) {
  covs <- colnames(d$x)
  j <- match(cv, covs)
  kg <- lapply(covs, function(c) sort(as.double(kn[[c]])))
  kg[[j]] <- t0
  fx <- search_frame(d$x)
  xf <- to_frame(d$x, fx)
  yf <- to_frame(d$y, search_frame(d$y))
  only <- lapply(seq_along(covs), function(i) if (i == j) 1L else integer(0))
  rw <- weight_frame(w)$rw
  r <- tryCatch(refine_core(yf, cbind(1, xf), xf, knot_list_frame(kg, fx, seq_along(covs)), tol,
                            min_obs = default_min_obs(length(yf)), start = FALSE, only = only, rw = rw),
                error = function(e) NULL)
  if (is.null(r)) return(t0)
  knots_from_frame(r$knots[[j]], fx, j)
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

# `columns` explains the columns (named by them) below the table, `hidden`
# names columns kept in the data frame but left out of the print, `footer`
# is a closing remark. A character column `note` is printed as numbered
# markers, each note written out below the table.
new_quelmo_test <- function(tab, method, statistic, null, alternative, data, columns = NULL, hidden = NULL,
                            footer = NULL, ...) {
  structure(tab, class = c("quelmo_test", "data.frame"), method = method, statistic_name = statistic,
            null = null, alternative = alternative, data.name = data, columns = columns, hidden = hidden,
            footer = footer, ...)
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
  tab <- tab[setdiff(names(tab), attr(x, "hidden"))]
  # the overall rows of the group test
  if ("covariate" %in% names(tab)) tab$covariate[is.na(tab$covariate)] <- "(all)"
  notes <- character(0)
  if (is.character(tab$note)) {
    has <- !is.na(tab$note) & nzchar(tab$note)
    notes <- unique(tab$note[has])
    tab$note <- ifelse(has, paste0("[", match(tab$note, notes), "]"), "")
  }
  tab$p.value <- format.pval(tab$p.value, digits = max(1L, digits - 3L))
  num <- vapply(tab, is.double, logical(1))
  tab[num] <- lapply(tab[num], function(v) signif(v, max(1L, digits - 3L)))
  print(tab, row.names = FALSE)
  width <- getOption("width") - 2L
  if (length(notes)) {
    cat("\n")
    for (i in seq_along(notes))
      cat(strwrap(notes[i], width = width, initial = sprintf("[%d] ", i), prefix = strrep(" ", nchar(i) + 3L)),
          sep = "\n")
  }
  cols <- attr(x, "columns")
  cols <- cols[names(cols) %in% names(tab)]
  if (length(cols)) {
    cat("\n")
    w <- max(nchar(names(cols)))
    for (nm in names(cols))
      cat(strwrap(cols[[nm]], width = width, initial = sprintf("%-*s  ", w, nm), prefix = strrep(" ", w + 2L)),
          sep = "\n")
  }
  if (!is.null(attr(x, "footer"))) {
    cat("\n")
    cat(strwrap(attr(x, "footer"), width = width), sep = "\n")
  }
  cat("\n")
  invisible(x)
}
