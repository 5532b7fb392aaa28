# The bend and group tests as a reader sees them: where the bend test puts
# its knot, what the prints explain, and rows that cannot be tested saying
# why rather than reading as a test that found nothing.

test_that("the bend test's `at` is the least-squares place of one added knot, not a grid point", {
  # CO2: one covariate, one knot per group. With the group's knot dropped,
  # one added knot goes back to where the fit put it (232.0 and 230.3; the
  # best of the 30 grid places is 219.8 in group Quebec).
  co2 <- select_knots(uptake ~ conc, data = CO2, group = Type)
  bt <- bend_test(co2, method = "davies")
  expect_equal(bt$at, c(co2$knots$group0$conc, co2$knots$group1$conc), tolerance = 1e-6)

  # knotdemo, group 0: two knots in z1, one in z2. The one added knot in z1
  # is the best single hinge with z2's knot held, against lm() on a fine grid
  kd <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
  bk <- bend_test(kd, method = "davies")
  d <- knotdemo[knotdemo$group == 0, ]
  t2 <- kd$knots$group0$z2
  rss <- function(t) sum(.lm.fit(cbind(1, d$z1, d$z2, pmax(d$z2 - t2, 0), pmax(d$z1 - t, 0)), d$y)$residuals^2)
  at <- bk$at[bk$group == 0 & bk$covariate == "z1"]
  z <- sort(d$z1)
  fine <- seq(z[3], z[length(z) - 2], length.out = 2000)
  expect_lte(rss(at), min(vapply(fine, rss, 0)) * (1 + 1e-9))
  # it lies between the fit's two knots, which one hinge stands in for
  expect_true(at > kd$knots$group0$z1[1] && at < kd$knots$group0$z1[2])
  # z2 of group 0: the fit's own knot, z1's knots held
  expect_equal(bk$at[bk$group == 0 & bk$covariate == "z2"], t2, tolerance = 1e-6)
})

test_that("the bend test's print explains each column it shows, and shows the variation only with the bound", {
  co2 <- select_knots(uptake ~ conc, data = CO2, group = Type)
  legend_of <- function(out) sub(" .*", "", grep("^[a-z.]+  +[a-z(]", out, value = TRUE))
  header_of <- function(out) strsplit(trimws(out[grep("^ +group +covariate", out)]), " +")[[1]]
  for (method in c("simulation", "davies")) {
    bt <- bend_test(co2, method = method, B = 19, seed = 1)
    expect_true("variation" %in% names(bt))
    out <- capture.output(print(bt))
    shown <- header_of(out)
    expect_identical(setdiff(shown, "covariate"), legend_of(out))
    expect_identical("variation" %in% shown, method == "davies")
    expect_match(out, "those of summary\\(fit\\) hold the chosen knots fixed", all = FALSE)
  }
  expect_match(out, "^group +the group, a value of Type$", all = FALSE)
})

# One covariate, both groups bending at 4, so that the knots test compares
# one knot with one.
bend_at_4 <- function(n = 40, seed = 2) {
  withr::with_seed(seed, {
    x <- runif(2 * n, 0, 10)
    g <- rep(c("p", "q"), each = n)
    data.frame(y = 1 + 0.3 * x + 2 * pmax(x - 4, 0) + (g == "q") + rnorm(2 * n, sd = 0.3), x = x, g = g)
  })
}

test_that("a row without a statistic or a counted replicate has no p-value, and says why", {
  rows <- quelmo:::test_rows
  # no replicate that counts: not (1 + 0) / (1 + 0) = 1
  r <- rows("curves", c(NA, "x", "z"), c(2, 3, NA), rbind(c(1, 3, NA), NA, c(1, 1, 1)),
            none = c("", "none counted in x", ""))
  expect_identical(r$replicates, c(2L, 0L, 3L))
  expect_identical(r$p.value, c(2 / 3, NA, NA))
  expect_identical(r$note, c("", "none counted in x", "no statistic on the data"))
  expect_identical(rows("knots", "x", 1, matrix(NA_real_, 1, 4), note = "given")$note, "given")

  fit <- select_knots(y ~ x, data = bend_at_4(), group = g)
  expect_identical(lengths(fit$knots$group0), lengths(fit$knots$group1))
  d <- fit$scan$data
  sums <- c(sum(d$y0), sum(d$y1))
  # scores only for the data's own groups: every permutation and simulated
  # set fails
  here <- fit
  here$settings$score <- function(y, x, knots, tol) {
    if (!any(abs(sum(y) - sums) < 1e-8 * sum(abs(sums)))) stop("scores only on the data")
    score_knots(y, x, knots, tol = tol)
  }
  gt <- group_test(here, B = 4, seed = 1)
  expect_identical(gt$replicates, rep(0L, 4))
  expect_true(all(is.na(gt$p.value)))
  expect_identical(gt$note, c("the knot selection failed on every permutation",
                              "the knot selection failed on every permutation",
                              rep("the knot selection failed on every simulated data set", 2)))
  # scores nowhere: the curves cannot even be compared on the data
  never <- fit
  never$settings$score <- function(y, x, knots, tol) stop("no scores")
  gn <- group_test(never, B = 2, seed = 1, hypothesis = "curves")
  expect_identical(gn$note, rep("the knot selection failed on the data: no scores", 2))
  expect_true(all(is.na(gn$statistic) & is.na(gn$p.value)))

  # what does run: one covariate, so its rows repeat the overall ones
  ok <- group_test(fit, B = 4, seed = 1)
  expect_true(all(ok$p.value > 0 & ok$p.value <= 1))
  expect_identical(ok$note, rep(c("", "with one covariate, the overall test"), 2))
})

test_that("a covariate whose conditional reference set is empty has no p-value", {
  # x1 bends in group a only: the permuted partial residuals mix the groups,
  # so both permuted groups tend to bend and seldom disagree on x1's count
  # as the data's groups (one knot and none) do; with these 4 permutations
  # none does
  d <- withr::with_seed(4, {
    x1 <- runif(80, 0, 10)
    x2 <- runif(80, 0, 10)
    g <- rep(c("a", "b"), each = 40)
    data.frame(y = 0.5 * x1 + ifelse(g == "a", 3 * pmax(x1 - 5, 0), 0) + 0.3 * x2 + rnorm(80, sd = 0.3),
               x1 = x1, x2 = x2, g = g)
  })
  fit <- select_knots(y ~ x1 + x2, data = d, group = g)
  expect_identical(lengths(fit$knots$group0), c(x1 = 1L, x2 = 0L))
  expect_identical(lengths(fit$knots$group1), c(x1 = 0L, x2 = 0L))
  gt <- group_test(fit, B = 4, seed = 3, hypothesis = "curves")
  expect_identical(gt$replicates[2], 0L)
  expect_identical(gt$p.value[2], NA_real_)
  expect_identical(gt$note[2], paste("no permutation's groups disagreed on the number of knots in x1, as the",
                                     "data's groups do, and the p-value counts only such permutations"))
  expect_true(gt$replicates[3] > 0 && !is.na(gt$p.value[3]) && gt$note[3] == "")
})

test_that("covariates whose knots cannot be compared are named with the reason, in the table and the print", {
  kd <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
  # counts 2 and 1 in z1, 1 and 0 in z2: nothing to simulate
  gk <- group_test(kd, B = 2, hypothesis = "knots")
  expect_identical(gk$covariate, c(NA, "z1", "z2"))
  expect_true(all(is.na(gk$p.value)))
  expect_identical(gk$note[-1], c(
    "the groups have different numbers of knots in z1 (2 and 1), so their places are not compared",
    "the groups have different numbers of knots in z2 (1 and 0), so their places are not compared"))
  expect_match(gk$note[1], "^no covariate has as many knots")
  out <- capture.output(print(gk))
  expect_match(out, "^ +knots +\\(all\\) .*\\[1\\]$", all = FALSE)
  expect_match(out, "^\\[3\\] the groups have different numbers of knots in z2", all = FALSE)
  expect_match(out, "^note +a remark on the row: why it has no statistic or no p-value", all = FALSE)
  # a covariate without knots in either group
  kd$knots$group0$z2 <- numeric(0)
  expect_identical(group_test(kd, B = 2, hypothesis = "knots")$note[3], "neither group has a knot in z2")
})

test_that("bend_test() of a weighted fit is that of its rows scaled by the roots of their weights", {
  set.seed(8)
  n <- 80
  d <- data.frame(g = rep(0:1, each = n), x = runif(2 * n, 0, 10), w = rep(c(1, 4), each = n / 2))
  d$y <- with(d, x + ifelse(g == 1, 2 * pmax(x - 5, 0), 0)) + rnorm(2 * n, sd = 1 / sqrt(d$w))
  fw <- select_knots(y ~ x, data = d, group = g, weights = w)
  bt <- bend_test(fw, method = "davies", k = 20)
  # by hand, the null model of group 0 (no knot there; group 1's knots as
  # fitted) and one hinge on group 0's rows at the best grid point
  k1 <- fw$knots$group1$x
  g0 <- d$g == 0
  x0 <- sort(d$x[g0])
  grid <- seq(x0[3], x0[n - 2], length.out = 20)
  tv <- vapply(grid, function(t) {
    m <- lm(y ~ factor(g) + I(g0 * x) + I(g0 * pmax(x - t, 0)) + I((!g0) * x) +
              I((!g0) * pmax(outer(x, k1, "-"), 0)), data = d, weights = w)
    coef(summary(m))[3L + 1L, 3L]
  }, 0)
  expect_equal(bt$statistic[bt$group == 0], max(abs(tv)), tolerance = 1e-8)
})

# Both groups bend at 4; the rows' weights vary along x, each row's noise
# with them.
weighted_bend <- function(n = 40, seed = 5, sd = c(0.3, 0.3)) {
  withr::with_seed(seed, {
    x <- runif(2 * n, 0, 10)
    g <- rep(c("p", "q"), each = n)
    w <- exp(sin(x))
    data.frame(y = 1 + 0.3 * x + 2 * pmax(x - 4, 0) + (g == "q") + rnorm(2 * n, sd = ifelse(g == "p", sd[1], sd[2])) /
                 sqrt(w), x = x, g = g, w = w)
  })
}

test_that("the group test of a weighted fit: the weighted statistics, and permutations that carry the weights", {
  d <- weighted_bend()
  fit <- select_knots(y ~ x, data = d, group = g, weights = w)
  gt <- group_test(fit, B = 9, seed = 1)
  # curves: sum(w d^2) / N over lm(weights = )'s residual variance, each
  # group's own curve at its knots
  curve_stat <- function(d, k) {
    gp <- as.numeric(d$g == "p")
    own <- function(t) cbind(1, d$x, pmax(outer(d$x, t, "-"), 0))
    alt <- lm(d$y ~ 0 + cbind(gp * own(k$group0$x), (1 - gp) * own(k$group1$x)), weights = d$w)
    b <- coef(alt)
    pa <- 2 + length(k$group0$x)
    dd <- own(k$group0$x) %*% b[seq_len(pa)] - own(k$group1$x) %*% b[-seq_len(pa)]
    sum(d$w * dd^2) / nrow(d) / (deviance(alt) / df.residual(alt))
  }
  expect_equal(gt$statistic[1], curve_stat(d, fit$knots), tolerance = 1e-10)
  # a permutation moves each row with its weight, and the selection is
  # rerun weighted: select_knots(weights = ) on the permuted rows
  ns <- asNamespace("quelmo")
  args <- list(y = d$y, x = cbind(x = d$x), n0 = 40L, settings = ns$fit_settings(fit), partial = NULL, w = d$w)
  set.seed(3)
  r <- ns$curves_replicate(1L, args)
  set.seed(3)
  dp <- transform(d[sample.int(80), ], g = d$g)
  expect_equal(r, curve_stat(dp, select_knots(y ~ x, data = dp, group = g, weights = w)$knots), tolerance = 1e-10)
  # knots: the Wald statistic of the knots' difference by vcov(fit), with
  # one variance and with one per group (where the permutation is refused)
  fg <- select_knots(y ~ x, data = weighted_bend(sd = c(0.2, 0.6)), group = g, weights = w, variance = "group")
  gk <- group_test(fg, B = 9, seed = 1, hypothesis = "knots")
  for (case in list(list(fit, gt$statistic[3]), list(fg, gk$statistic[1]))) {
    f <- case[[1]]
    kn <- f$joint$knots$term
    V <- vcov(f)[kn, kn]
    expect_equal(case[[2]], diff(f$joint$coefficients[kn])^2 / (V[1, 1] + V[2, 2] - 2 * V[1, 2]),
                 tolerance = 1e-8, ignore_attr = TRUE)
  }
  expect_true(all(gk$p.value > 0 & gk$p.value <= 1))
  expect_error(group_test(fg, B = 9), "`hypothesis` \"curves\" needs one error variance.*\\(`variance`\\)")
  # weights multiplied by one number leave every statistic and p-value
  g2 <- group_test(select_knots(y ~ x, data = transform(d, w = 3 * w), group = g, weights = w), B = 9, seed = 1)
  expect_equal(g2[c("statistic", "replicates", "p.value")], gt[c("statistic", "replicates", "p.value")],
               tolerance = 1e-8)
})

test_that("the null fit of equal knot places weighs each group by its variance", {
  d <- weighted_bend(sd = c(0.2, 0.6))
  fg <- select_knots(y ~ x, data = d, group = g, weights = w, variance = "group")
  ns <- asNamespace("quelmo")
  s2 <- unname(sigma(fg)^2)
  nf <- ns$common_knot_fit(ns$fit_group_data(fg, 1L), ns$fit_group_data(fg, 2L), fg$knots, "x", 1e-7, s2 = s2)
  t <- nf$knots$group0$x
  expect_identical(t, nf$knots$group1$x)
  # lm() with the rows weighted by their prior weights over their group's
  # variance, on the common knot; that knot minimises its weighted RSS
  gp <- as.numeric(d$g == "p")
  hand <- function(t) lm(y ~ 0 + I(gp) + I(gp * x) + I(gp * pmax(x - t, 0)) + I(1 - gp) + I((1 - gp) * x) +
                           I((1 - gp) * pmax(x - t, 0)), data = d, weights = w / ifelse(gp == 1, s2[1], s2[2]))
  m <- hand(t)
  expect_equal(nf$fitted, unname(fitted(m)), tolerance = 1e-10)
  expect_true(deviance(m) <= min(deviance(hand(t - 0.02)), deviance(hand(t + 0.02))))
  # each row's standard deviation before its weight: its group's
  # prior-weighted RSS over its rows less its 3 coefficients
  rss <- c(tapply(d$w * residuals(m)^2, d$g, sum))
  expect_equal(nf$sigma, unname(sqrt(rss / 37)[d$g]), tolerance = 1e-10)
})
