# splinefit_ against lm.fit on a design built in R from the definition of the
# basis. lm.fit reaches the same least-squares routine (dqrls) with the same
# tolerance, so with a bit-identical design every result must be identical.

# lm.fit sets the coefficients past the rank to NA and puts them back in
# column order; dqrls leaves them in pivoted order.
expect_same_as_lm_fit <- function(nat, X, y, tol, label) {
  ref <- lm.fit(X, y, tol = tol)
  expect_identical(nat$rank, ref$rank, label = label)
  expect_identical(nat$pivot, ref$qr$pivot, label = label)
  expect_identical(nat$resid, unname(ref$residuals), label = label)
  expect_identical(nat$effects, unname(ref$effects), label = label)
  coef <- nat$coef
  coef[seq_along(coef) > nat$rank] <- NA
  coef[nat$pivot] <- coef
  expect_identical(coef, unname(ref$coefficients), label = label)
  invisible(ref)
}

test_that("splinefit_ reproduces lm.fit on random designs, bit for bit", {
  skip_if_no_native()
  set.seed(20240601)
  cases <- list(
    list(n = 40, K = c(2), tol = 1e-7),
    list(n = 55, K = c(1, 2), tol = 1e-7),
    list(n = 60, K = c(3, 0, 2), tol = 1e-7),
    list(n = 30, K = c(0, 0), tol = 1e-7),
    list(n = 80, K = c(5, 4), tol = 1e-10),
    list(n = 25, K = integer(0), tol = 1e-7)   # intercept only
  )
  for (case in cases) {
    g <- xc_random_group(case$n, case$K)
    label <- sprintf("n = %d, knots = (%s)", case$n, paste(case$K, collapse = ", "))
    nat <- nat_splinefit(g$y, g$x, g$knots, tol = case$tol)
    X <- ref_design(g$x, g$knots)
    expect_identical(length(nat$coef), ncol(X), label = label)
    expect_identical(nat$rank, ncol(X), label = label)
    expect_same_as_lm_fit(nat, X, g$y, case$tol, label)
  }
})

test_that("an exact combination of the design columns is fitted without residual", {
  skip_if_no_native()
  set.seed(3)
  # ncov = 2 with one and two knots: six columns.
  x <- cbind(runif(30, -2, 3), runif(30, -2, 3))
  knots <- list(0.4, c(-0.5, 1.5))
  X <- ref_design(x, knots)
  expect_identical(ncol(X), 6L)
  beta <- c(1.5, -2, 0.75, 3, -1.25, 0.5)
  y <- drop(X %*% beta)
  nat <- nat_splinefit(y, x, knots)
  expect_identical(nat$rank, 6L)
  expect_lt(max(abs(nat$resid)), 1e-12 * max(abs(y)))
  coef <- nat$coef
  coef[nat$pivot] <- coef
  expect_equal(coef, beta, tolerance = 1e-10)
  expect_same_as_lm_fit(nat, X, y, 1e-7, "exact response")
})

test_that("rank-deficient designs report a rank below the column count, as lm.fit does", {
  skip_if_no_native()
  set.seed(8)
  n <- 35
  x <- cbind(runif(n, -2, 3), runif(n, -2, 3))
  y <- rnorm(n)
  cases <- list(
    # A constant covariate duplicates the intercept.
    list(x = cbind(x[, 1], 2.5), knots = list(c(-0.5, 1), numeric(0)), rank = 4L),
    # Equal knots make the column between them zero.
    list(x = x, knots = list(c(0.5, 0.5), 1), rank = 5L),
    # No observation above the last knot: its column is zero.
    list(x = x, knots = list(c(0, 10), numeric(0)), rank = 4L)
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    nat <- nat_splinefit(y, case$x, case$knots)
    X <- ref_design(case$x, case$knots)
    label <- paste("rank-deficient case", i)
    expect_identical(nat$rank, case$rank, label = label)
    expect_lt(nat$rank, ncol(X), label = label)
    expect_same_as_lm_fit(nat, X, y, 1e-7, label)
  }
})
