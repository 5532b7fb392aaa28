# The worked numbers of the basis, checked from R through the exported
# routines (the native tests cover the rules in detail).

test_that("splinei_ gives the worked basis blocks", {
  skip_if_no_native()
  cases <- list(
    list(x = c(-1, 0, 2), knots = 0,
         rows = list(c(-1, 0), c(0, 0), c(0, 2))),
    list(x = c(-2, 0, 1, 2, 3, 4.5, 6, 8), knots = c(1, 3, 6),
         rows = list(c(-2, 0, 0, 0), c(0, 0, 0, 0), c(1, 0, 0, 0), c(1, 1, 0, 0),
                     c(1, 2, 0, 0), c(1, 2, 1.5, 0), c(1, 2, 3, 0), c(1, 2, 3, 2))),
    list(x = c(1, 2, 3), knots = c(2, 2),
         rows = list(c(1, 0, 0), c(2, 0, 0), c(2, 0, 1))),
    list(x = c(0, 2, 4), knots = c(3, 1),
         rows = list(c(0, 0, 0), c(2, -2, 1), c(3, -2, 3))),
    list(x = NaN, knots = c(1, 3, 6), rows = list(c(1, 0, 0, 0))),
    list(x = c(5, -1.5), knots = numeric(0), rows = list(5, -1.5))
  )
  for (case in cases) {
    expected <- do.call(rbind, case$rows)
    expect_identical(nat_splinei(case$x, case$knots), expected,
                     label = paste("knots", paste(case$knots, collapse = ",")))
  }
})

test_that("spline_ lays the blocks side by side, ignoring its seventh argument", {
  skip_if_no_native()
  x <- cbind(c(1, 2, 3), c(5, 6, 7))
  expected <- cbind(c(1, 2, 2), c(0, 0, 1), c(5, 6, 7))
  for (ignored in c(0L, 3L, -7L)) {
    expect_identical(nat_spline(x, list(2, numeric(0)), ignored = ignored), expected)
  }
})

test_that("the reference basis used by the cross-checks matches splinei_ exactly", {
  skip_if_no_native()
  set.seed(5)
  x <- c(runif(200, -3, 4), -1, 0.5, 2)
  knots <- c(-1, 0.5, 2, 2, 3.25)
  expect_identical(ref_basis(x, knots), nat_splinei(x, knots))
})
