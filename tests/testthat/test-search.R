# The final choice's search around its best sets: the fit reaches the
# lowest value of its own criterion where the scan's rows and the stepwise
# path do not hold it, and with cut-offs given it chooses among theirs alone.

# The residual sum of squares of one group's hinge fit, by lm() on the
# hand-built design.
hinge_rss <- function(y, x, t) sum(residuals(lm(y ~ x + outer(x, t, function(v, s) pmax(v - s, 0))))^2)
hinge_rss0 <- function(y, x) sum(residuals(lm(y ~ x))^2)

test_that("a group with no candidate set at the best count still gets it", {
  # CO2 by treatment: the chilled plants' uptake levels off too, but the
  # stepwise path of that group stops before its knot and no scan row holds
  # one. The best place of one knot in each group, over every interval
  # between concentrations by optimize() on lm()'s residuals, gives the
  # lowest BIC of 0 or 1 knot per group; the fit reaches it.
  fit <- select_knots(uptake ~ conc, data = CO2, group = Treatment)
  d <- split(CO2, CO2$Treatment)
  best1 <- function(dd) {
    u <- sort(unique(dd$conc))
    min(vapply(2:(length(u) - 2L), function(i)
      stats::optimize(function(t) hinge_rss(dd$uptake, dd$conc, t), c(u[i], u[i + 1L]), tol = 1e-10)$objective, 0))
  }
  r <- lapply(d, function(dd) c(hinge_rss0(dd$uptake, dd$conc), best1(dd)))
  N <- nrow(CO2)
  bic <- outer(0:1, 0:1, function(a, b) {
    rss <- r[[1]][a + 1] + r[[2]][b + 1]
    N * (log(2 * pi) + 1 + log(rss / N)) + log(N) * (5 + 2 * (a + b))
  })
  expect_identical(unname(lengths(c(fit$knots$group0, fit$knots$group1))), c(1L, 1L))
  expect_lte(BIC(fit), min(bic) + 1e-6)
  # the criterion panel's record: the chosen count's value is the fit's,
  # and no count's recorded value is below it
  bc <- fit$refinement$choice$by_count
  expect_equal(bc$value[bc$chosen], BIC(fit), tolerance = 1e-9)
  expect_true(all(bc$value >= BIC(fit) - 1e-9))
  expect_gt(sum(fit$refinement$choice$n_starts), 0L)
})

test_that("cut-offs given choose among their own knot sets only", {
  base <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
  scan_cut <- sort(unique(stats::na.omit(base$scan$criteria$cutoff)))
  cut <- scan_cut[c(1L, length(scan_cut) - 1L)]
  fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group, cutoff = cut)
  ch <- fit$refinement$choice
  expect_identical(unname(ch$n_starts), c(0L, 0L))
  expect_identical(ch$dropped, 0L)
  expect_true(all(grepl("^(scan row [0-9]+|no knots)$", ch$source)))
  # the set without knots and one set per cut-off, in each group
  expect_true(all(ch$n_candidates <= length(cut) + 1L))
  expect_equal(BIC(fit), ch$value, tolerance = 1e-9)
  # a cut-off below every score, and none at all: the fit without knots,
  # which is lm() of the two lines
  lines <- lm(y ~ group / (z1 + z2) - 1, data = transform(knotdemo, group = factor(group)))
  for (cut in list(-Inf, numeric(0))) {
    f <- select_knots(y ~ z1 + z2, data = knotdemo, group = group, cutoff = cut)
    expect_identical(sum(lengths(unlist(f$knots, recursive = FALSE))), 0L)
    expect_equal(BIC(f), BIC(lines), tolerance = 1e-9)
  }
  expect_error(select_knots(y ~ z1 + z2, data = knotdemo, group = group, cutoff = c(2, 1)), "`cutoff`")
})
