# The bend and group tests as a reader sees them: where the bend test puts
# its knot, and what the prints explain.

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
