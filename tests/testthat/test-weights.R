# Row weights in the knot refinement: the weighted residual sum of squares
# of lm(weights = w), minimised by the same moves.

# One group whose noise varies along the first covariate, with the weights
# 1 / variance, so that the weighted knots are not the unweighted ones.
weighted_bends <- function(n, ncov = 2L, seed = 1) {
  withr::with_seed(seed, {
    x <- matrix(runif(n * ncov, 0, 10), n, ncov, dimnames = list(NULL, c("a", "b")[seq_len(ncov)]))
    w <- exp(1.5 * sin(x[, 1]))
    f <- x[, 1] + 2 * pmax(x[, 1] - 3.3, 0) - 2.5 * pmax(x[, 1] - 6.6, 0)
    if (ncov > 1L) f <- f + 0.5 * x[, 2] - 1.5 * pmax(x[, 2] - 4.4, 0)
    list(x = x, w = w, y = f + rnorm(n, sd = 1.2 / sqrt(w)))
  })
}

# sum(w r^2) of lm(weights = w) on the hinge design of `knots` (a list by
# column of x)
weighted_rss <- function(y, x, knots, w) {
  h <- do.call(cbind, lapply(seq_along(knots), function(j) vapply(knots[[j]], function(t) pmax(x[, j] - t, 0),
                                                                   numeric(nrow(x)))))
  sum(w * stats::lm.wfit(cbind(1, x, h), y, w)$residuals^2)
}

test_that("a weighted refinement places the knots where lm(weights =) has its least weighted RSS", {
  # one and two knots in one and two covariates, by QR per move (one
  # covariate's two knots by the QR of its unchanging columns) and, from
  # 3000 rows on, through the updated basis
  one <- list(start = list(a = 5), truth = list(a = 3.3))
  two <- list(start = list(a = c(2.5, 7.5)), truth = list(a = c(3.3, 6.6)))
  three <- list(start = list(a = c(2.5, 7.5), b = 5.5), truth = list(a = c(3.3, 6.6), b = 4.4))
  cases <- list(c(n = 300, ncov = 1L, one), c(n = 300, ncov = 1L, two), c(n = 300, ncov = 2L, three),
                c(n = 3200, ncov = 1L, one), c(n = 3200, ncov = 2L, three))
  for (cs in cases) {
    d <- weighted_bends(cs$n, cs$ncov)
    r <- refine_knots(d$y, d$x, cs$start, weights = d$w)
    expect_equal(attr(r, "rss"), weighted_rss(d$y, d$x, r, d$w), tolerance = 1e-9)
    expect_equal(attr(r, "rss_start"), weighted_rss(d$y, d$x, cs$start, d$w), tolerance = 1e-9)
    # every knot at the best place of its own, the others held: a grid over
    # the data's inner range, then optimize() around its best point
    for (j in seq_along(r)) for (l in seq_along(r[[j]])) {
      at <- function(t) {
        k <- r
        k[[j]][l] <- t
        weighted_rss(d$y, d$x, k, d$w)
      }
      nb <- c(-Inf, r[[j]][-l], Inf)
      g <- seq(0.3, 9.7, by = 0.02)
      g <- g[g > max(nb[nb < r[[j]][l]]) + 0.2 & g < min(nb[nb > r[[j]][l]]) - 0.2]
      t0 <- g[which.min(vapply(g, at, 0))]
      o <- stats::optimize(at, c(t0 - 0.02, t0 + 0.02), tol = 1e-10)
      expect_lt(abs(r[[j]][l] - o$minimum), 1e-5)
      expect_lte(attr(r, "rss"), o$objective * (1 + 1e-12))
    }
    # and for several knots jointly: Nelder-Mead from the true knots finds
    # no lower weighted RSS
    if (length(unlist(cs$truth)) > 1L) {
      nm <- stats::optim(unlist(cs$truth), function(p) weighted_rss(d$y, d$x, utils::relist(p, cs$truth), d$w),
                         control = list(reltol = 1e-14, maxit = 4000))
      expect_lte(attr(r, "rss"), nm$value * (1 + 1e-9))
      expect_lt(max(abs(unlist(r) - nm$par)), 1e-3)
    }
    # the weights matter: unweighted, the knots are elsewhere
    expect_gt(max(abs(unlist(r) - unlist(refine_knots(d$y, d$x, cs$start)))), 1e-2)
  }
})

test_that("weights all equal give the unweighted knots, and a power of two the very same digits", {
  for (n in c(300, 3200)) {
    d <- weighted_bends(n)
    start <- list(a = c(2.5, 7.5), b = 5.5)
    un <- refine_knots(d$y, d$x, start)
    for (c_ in c(1, 4, 2^-30, 3, 1e-3, 1e6)) {
      r <- refine_knots(d$y, d$x, start, weights = rep(c_, n))
      expect_equal(attr(r, "rss"), c_ * attr(un, "rss"), tolerance = 1e-10)
      # the weights' frame divides them by a power of two at or above the
      # largest, which leaves 1 for every row: the unweighted arithmetic
      if (log2(c_) == round(log2(c_))) expect_identical(unclass(r)[1:2], unclass(un)[1:2])
      else expect_equal(unlist(r), unlist(un), tolerance = 1e-8)
    }
    # and weights on any scale give the same knots
    r1 <- refine_knots(d$y, d$x, start, weights = d$w)
    r2 <- refine_knots(d$y, d$x, start, weights = d$w * 2^40)
    expect_identical(unclass(r2)[1:2], unclass(r1)[1:2])
    expect_identical(attr(r2, "rss"), attr(r1, "rss") * 2^40)
  }
})

test_that("integer weights place the knots where the rows repeated that many times do", {
  for (n in c(250, 3100)) {
    d <- weighted_bends(n, seed = 4)
    m <- withr::with_seed(5, sample(1:3, n, replace = TRUE))
    rep_rows <- rep(seq_len(n), m)
    start <- list(a = c(2.5, 7.5), b = 5.5)
    a <- refine_knots(d$y, d$x, start, weights = m, min_obs = 5)
    b <- refine_knots(d$y[rep_rows], d$x[rep_rows, ], start, min_obs = 5)
    expect_equal(unlist(a), unlist(b), tolerance = 1e-6)
    expect_equal(attr(a, "rss"), attr(b, "rss"), tolerance = 1e-9)
    expect_equal(attr(a, "rss_start"), attr(b, "rss_start"), tolerance = 1e-12)
  }
})

test_that("refine_knots() refuses weights that are not one positive finite number per row", {
  d <- weighted_bends(50, 1L)
  for (case in list(list(d$w[-1], "`weights` has 49 values but `x` has 50 rows"),
                    list(replace(d$w, 3, 0), "`weights` must be positive and finite"),
                    list(replace(d$w, 3, -1), "`weights` must be positive and finite"),
                    list(replace(d$w, 3, NA), "`weights` must be positive and finite"),
                    list(replace(d$w, 3, Inf), "`weights` must be positive and finite"),
                    list(as.character(d$w), "`weights` must be NULL or a numeric vector"),
                    list(cbind(d$w, d$w), "`weights` must be NULL or a numeric vector")))
    expect_error(refine_knots(d$y, d$x, list(a = 5), weights = case[[1]]), case[[2]], fixed = TRUE)
})

test_that("a group's weighted fit returns lm's weighted RSS, with no basis taken or handed on", {
  for (n in c(300, 3200)) {
    d <- weighted_bends(n)
    prep <- quelmo:::group_prep(d$y, d$x, d$w)
    k <- list(a = c(3, 7), b = 5)
    for (refine in c(TRUE, FALSE)) {
      m <- quelmo:::group_fit(d$y, d$x, k, 1e-7, refine = refine, prep = prep, keep_state = TRUE)
      expect_equal(m$rss, weighted_rss(d$y, d$x, m$knots, d$w), tolerance = 1e-9)
      expect_null(m$state)
    }
    expect_equal(unlist(m$knots), unlist(k))
    # the refinement to convergence is refine_knots()'s
    m <- quelmo:::group_fit(d$y, d$x, k, 1e-7, weights = d$w)
    expect_equal(unlist(m$knots), unlist(refine_knots(d$y, d$x, k, weights = d$w)), tolerance = 1e-10)
    # no knots: the weighted linear fit
    m0 <- quelmo:::group_fit(d$y, d$x, list(a = numeric(0), b = numeric(0)), 1e-7, prep = prep)
    expect_equal(m0$rss, weighted_rss(d$y, d$x, list(numeric(0), numeric(0)), d$w), tolerance = 1e-10)
    # the basis of the unweighted design (group_state()) is not read
    st <- quelmo:::group_state(quelmo:::group_prep(d$y, d$x), k, 1e-7)
    ms <- quelmo:::group_fit(d$y, d$x, k, 1e-7, quick = TRUE, prep = prep, state = st)
    expect_identical(ms, quelmo:::group_fit(d$y, d$x, k, 1e-7, quick = TRUE, prep = prep))
  }
})

test_that("a weighted move through the updated basis is the QR's move, also where the interval ends inside a bin", {
  d <- weighted_bends(3200)
  x <- d$x
  rw <- sqrt(d$w)
  design <- rw * cbind(1, x, pmax(x[, 1] - 2.5, 0), pmax(x[, 1] - 7, 0), pmax(x[, 2] - 5, 0))
  y <- rw * d$y
  ord <- lapply(1:2, function(j) order(x[, j]))
  nb <- quelmo:::bin_count(3200)
  st <- quelmo:::basis_state(design, y, quelmo:::qr_resid(design, y, 1e-7))
  st <- quelmo:::basis_bins(st, x, 1:2, ord, nb, rw = rw)
  o <- ord[[1]]
  sv <- x[o, 1]
  sc <- quelmo:::move_sums(sv, o, unique(sv), rw)
  move <- function(lo, hi) {
    mv <- quelmo:::basis_move(st, 1L, x[, 1], sv, o, 4L, design[, 4], lo, hi, 2.5)
    expect_equal(mv$t, quelmo:::qr_move(y, design, 4L, x[, 1], sc, lo, hi, 2.5, 1e-7), tolerance = 1e-9)
    expect_equal(sum(mv$state$e^2), weighted_rss(d$y, x, list(c(mv$t, 7), 5), d$w), tolerance = 1e-10)
    mv$t
  }
  best <- move(sv[40], sv[findInterval(7, sv) - 40])
  # an upper end a few rows above the best place, not a bin edge (the sums
  # of its bin's rows below it), and an interval inside two bins
  i <- findInterval(best, sv)
  edges <- st$bins[[1]]$edges
  up <- i + which(!(sv[i + 3:6] %in% edges))[1L] + 2L
  expect_equal(move(sv[40], sv[up]), best, tolerance = 1e-12)
  expect_equal(move(sv[i - 12], sv[i + 12]), best, tolerance = 1e-12)
})

test_that("select_knots(weights = ) is lm(weights = ) of its knots, which minimise the weighted RSS", {
  set.seed(2)
  n <- 150
  d <- data.frame(g = rep(0:1, each = n), x = runif(2 * n, 0, 10))
  d$w <- rexp(2 * n) + 0.2
  d$y <- with(d, ifelse(g == 0, x - 2 * pmax(x - 4, 0), 0.5 * x + 1.5 * pmax(x - 6, 0))) +
    rnorm(2 * n, sd = 1 / sqrt(d$w))
  f <- select_knots(y ~ x, data = d, group = g, weights = w)
  k <- f$knots
  hand <- function(t0, t1) lm(y ~ factor(g) + I((g == 0) * x) + I((g == 0) * pmax(x - t0, 0)) + I((g == 1) * x) +
                               I((g == 1) * pmax(x - t1, 0)), data = d, weights = w)
  m <- hand(k$group0$x, k$group1$x)
  expect_equal(unname(coef(f, knots = "fixed")), unname(coef(m)), tolerance = 1e-10)
  expect_equal(c(logLik(f)), c(logLik(m)), tolerance = 1e-12)
  expect_equal(f$refinement$choice$value, BIC(f), tolerance = 1e-9)
  expect_equal(unname(weights(f)), d$w)
  expect_equal(sigma(f), sqrt(deviance(m) / (2 * n - 6 - 2)), tolerance = 1e-12)
  rss <- function(t0, t1) deviance(hand(t0, t1))
  for (s in c(-0.02, 0.02)) {
    expect_gt(rss(k$group0$x + s, k$group1$x), deviance(m))
    expect_gt(rss(k$group0$x, k$group1$x + s), deviance(m))
  }
  # unit weights are the unweighted fit
  d$one <- 1
  expect_identical(select_knots(y ~ x, data = d, group = g, weights = one)$knots,
                   select_knots(y ~ x, data = d, group = g)$knots)
  expect_error(select_knots(y ~ x, data = d, group = g, weights = replace(w, 3, 0)),
               "`weights` must be positive and finite")
  expect_error(select_knots(y ~ x, data = d, group = g, weights = replace(w, 3, NA), na.action = na.fail),
               "na.action")
})

test_that("a variance per group: the likelihood with two variances, each group's own sigma and df", {
  set.seed(4)
  n <- 120
  d <- data.frame(g = rep(c("quiet", "loud"), each = n), x = runif(2 * n, 0, 10))
  d$y <- d$x - 1.5 * pmax(d$x - 3, 0) - 1.5 * pmax(d$x - 4, 0) + rnorm(2 * n, sd = ifelse(d$g == "quiet", 0.3, 1.5))
  fs <- select_knots(y ~ x, data = d, group = g)
  fg <- select_knots(y ~ x, data = d, group = g, variance = "group")
  fc <- select_knots(y ~ x, data = d, group = g, variance = "choose")
  # by hand: each group's lm at the fit's knots, each with its own variance
  by_group <- function(f) lapply(c(loud = 1L, quiet = 2L), function(k) {
    dd <- d[d$g == f$groups$levels[k], ]
    lm(y ~ x + pmax(outer(x, f$knots[[k]]$x, "-"), 0), data = dd)
  })
  m <- by_group(fg)
  ll <- sum(vapply(m, function(mm) {
    r <- residuals(mm)
    -length(r) / 2 * (log(2 * pi) + 1 + log(sum(r^2) / length(r)))
  }, 0))
  expect_equal(c(logLik(fg)), ll, tolerance = 1e-10)
  K <- fg$refinement$count
  expect_identical(attr(logLik(fg), "df"), sum(vapply(m, function(mm) mm$rank, 0L)) + 2 + K)
  expect_equal(unname(coef(fg, knots = "fixed")[3:4]), unname(coef(m$loud)[2:3]), tolerance = 1e-10)
  k_g <- lengths(lapply(fg$knots, `[[`, "x"))
  expect_equal(unname(sigma(fg)), unname(vapply(1:2, function(k) sqrt(deviance(m[[k]]) / (df.residual(m[[k]]) - k_g[k])), 0)),
               tolerance = 1e-10)
  expect_equal(fg$joint$df, 2L * n - as_lm(fg)$rank - K - 1L)
  # the quieter group finds its second bend with its own variance
  expect_length(fs$knots$group1$x, 1L)
  expect_length(fg$knots$group1$x, 2L)
  expect_identical(fc$variance, "group")
  expect_identical(fc$knots, fg$knots)
  expect_lt(BIC(fg), BIC(fs))
  expect_equal(fc$refinement$choice$value, BIC(fc), tolerance = 1e-12)
  # prediction intervals take the row's group's variance
  p <- predict(fg, data.frame(x = 5, g = c("quiet", "loud")), interval = "prediction", se.fit = TRUE)
  half <- p$fit[, "upr"] - p$fit[, "fit"]
  expect_equal(unname(half), qt(0.975, fg$joint$df) * sqrt(unname(p$se.fit)^2 + unname(sigma(fg)[c("quiet", "loud")])^2),
               tolerance = 1e-12)
  # the lm is weighted by the groups' variances and predicts the same
  expect_equal(unname(fitted(as_lm(fg))), unname(fitted(fg)))
  expect_match(paste(capture.output(print(fc)), collapse = " "), "Error variance: one per group \\(its BIC is lower")
  expect_identical(glance(fg)$variance, "group")
})

test_that("a group fitted exactly has no variance of its own: \"choose\" keeps one, \"group\" says why not", {
  set.seed(1)
  x <- runif(60, 0, 10)
  g <- rep(0:1, each = 30)
  d <- data.frame(x = x, g = g, y = ifelse(g == 0, 3, 1 + x + 2 * pmax(x - 5, 0) + rnorm(60)))
  lin <- transform(d, y = ifelse(g == 0, 2 - 0.5 * x, y))
  # (an exact line also draws the scores' warning of a perfect fit)
  quiet <- function(e) withCallingHandlers(e, warning = function(w)
    if (grepl("perfect fit", conditionMessage(w))) invokeRestart("muffleWarning"))
  for (dd in list(d, lin)) {
    fs <- quiet(select_knots(y ~ x, data = dd, group = g))
    fc <- quiet(select_knots(y ~ x, data = dd, group = g, variance = "choose"))
    expect_identical(fc$variance, "shared")
    expect_identical(fc$knots, fs$knots)
    expect_true(is.finite(BIC(fc)))
    expect_error(quiet(select_knots(y ~ x, data = dd, group = g, variance = "group")), "`variance` \"group\" needs")
    expect_error(quiet(select_knots(y ~ x, data = dd, group = g, variance = "group", refine = FALSE)),
                 "`variance` \"group\" needs")
  }
})
