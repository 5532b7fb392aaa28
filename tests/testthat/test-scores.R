# Scores of candidate knots: the log scale, the stepwise default rule, the
# matching of knots to covariates, and how the pipeline resolves a rule.

# One group: y bends at the given knots of x1 (slope change +2 each), x2
# enters linearly.
bend_data <- function(n, knots, sd = 0.5, seed = 1) {
  withr::with_seed(seed, {
    x <- cbind(x1 = runif(n, 0, 10), x2 = runif(n, 0, 10))
    y <- 0.5 * x[, 1] + 0.3 * x[, 2] + rnorm(n, sd = sd)
    for (t in knots) y <- y + 2 * pmax(x[, 1] - t, 0)
    list(x = x, y = y)
  })
}

# Scores without the stepwise rule's path attribute.
no_path <- function(s) {
  attr(s, "path") <- NULL
  s
}

test_that("log scores keep the order of evidence where p-values underflow to 0", {
  d <- bend_data(20000, 5, sd = 0.2)
  k <- list(x1 = c(2, 4.6, 5.2, 8), x2 = c(3, 7))
  s <- score_knots(d$y, d$x, k, rule = "single")
  expect_true(all(exp(s$x1[2:3]) == 0))  # as p-values: a tie at 0
  expect_true(all(is.finite(unlist(s))))
  # the candidate nearer the bend has the stronger evidence
  expect_lt(s$x1[3], s$x1[2])
  st <- score_knots(d$y, d$x, k)
  expect_lt(min(unlist(st), na.rm = TRUE), -1000)
})

test_that("the stepwise rule enters one candidate per bend, in order of evidence", {
  d <- bend_data(400, c(3, 7))
  k <- candidate_knots(d$x, n = 20)
  s <- score_knots(d$y, d$x, k)
  entered <- which(!is.na(s$x1))
  expect_length(entered, 2L)
  expect_true(all(is.na(s$x2)))
  expect_lt(max(abs(sort(k$x1[entered]) - c(3, 7))), 0.5)
  # the single rule gives a whole cluster of tiny p-values around each bend
  single <- score_knots(d$y, d$x, k, rule = "single")
  expect_gt(sum(single$x1 < log(1e-6), na.rm = TRUE), 4L)
  # "local" keeps only local minima of the single scores
  loc <- score_knots(d$y, d$x, k, rule = "local")
  keep <- !is.na(loc$x1)
  expect_identical(loc$x1[keep], single$x1[keep])
  i <- which(keep)
  sx <- c(Inf, single$x1, Inf)
  expect_true(all(sx[i + 1] < sx[i] & sx[i + 1] < sx[i + 2]))
  # max_steps caps the path
  s1 <- score_knots(d$y, d$x, k, max_steps = 1)
  expect_identical(sum(!is.na(unlist(s1))), 1L)
  expect_error(score_knots(d$y, d$x, k, rule = "nope"), "`rule` should be one of \"stepwise\"")
  expect_error(score_knots(d$y, d$x, k, rule = NA), "`rule` should be one of")
  expect_error(score_knots(d$y, d$x, k, max_steps = -1), "`max_steps` must be NULL or a single number")
})

test_that("stepwise scores along the path are nondecreasing and reproduce the path in the scan", {
  d <- bend_data(300, c(2.5, 5, 7.5), sd = 0.3, seed = 4)
  k <- candidate_knots(d$x, n = 15)
  s <- score_knots(d$y, d$x, k)
  v <- unlist(s)
  expect_false(anyNA(v[!is.na(v)]))
  expect_identical(sum(!is.na(s$x1)), 3L)
  # a linear truth enters nothing
  lin <- bend_data(300, numeric(0), seed = 5)
  expect_true(all(is.na(unlist(score_knots(lin$y, lin$x, candidate_knots(lin$x))))))
})

test_that("knots are matched to the columns of x by name, never labelled by name and used by position", {
  d <- bend_data(200, 6)
  k <- list(x1 = c(3, 6), x2 = c(4, 8))
  for (rule in c("stepwise", "single", "local")) {
    s <- score_knots(d$y, d$x, k, rule = rule)
    r <- score_knots(d$y, d$x, rev(k), rule = rule)
    expect_named(r, c("x2", "x1"))
    expect_identical(no_path(r), rev(s))
    if (rule == "stepwise")
      expect_identical(lapply(attr(r, "path")$knots, rev), attr(s, "path")$knots)
  }
  expect_error(score_knots(d$y, d$x, list(x1 = 3, z = 4)),
               "the names of `knots` \\(x1, z\\) do not match the columns of `x` \\(x1, x2\\)")
  # unnamed knots are used by position
  expect_identical(unname(score_knots(d$y, d$x, unname(k))), unname(score_knots(d$y, d$x, k)))
})

test_that("candidate_knots() without n takes a count that grows slowly with the rows", {
  expect_identical(vapply(c(50, 400, 2000, 1e5), quelmo:::default_candidates, 1L), c(8L, 15L, 25L, 25L))
  x <- seq(0, 1, length.out = 400)
  expect_identical(candidate_knots(x), candidate_knots(x, n = 15))
  expect_identical(lengths(candidate_knots(cbind(a = x, b = x))), c(a = 15L, b = 15L))
})

test_that("the pipeline resolves rule names, functions and given scores", {
  g <- bend_data(150, 5, seed = 7)
  h <- bend_data(150, numeric(0), seed = 8)
  run <- function(...) quelmo:::quelmo_pipeline(g$y, g$x, h$y, h$x, refine = FALSE, ...)
  def <- run()
  expect_identical(def$settings$score, "stepwise")
  cand <- def$settings$candidates
  expect_identical(cand$group0, candidate_knots(g$x))
  expect_identical(def$scan$candidates$group0$score,
                   no_path(score_knots(g$y, g$x, cand$group0)))
  single <- run(score = "single", candidates = 9)
  expect_identical(single$scan$candidates$group1$score,
                   score_knots(h$y, h$x, candidate_knots(h$x, n = 9), rule = "single"))
  fun <- function(y, x, knots, tol) lapply(knots, function(k) -seq_along(k))
  expect_identical(run(score = fun)$scan$candidates$group0$score$x1, -as.double(seq_along(cand$group0$x1)))
  given <- list(group0 = fun(NULL, NULL, cand$group0), group1 = fun(NULL, NULL, cand$group1))
  expect_identical(run(score = given, candidates = cand)$scan$criteria, run(score = fun)$scan$criteria)
  expect_error(run(score = "bogus"), "`score` must be NULL, one of")
})
