# The compiled scan called straight through .Fortran, as a careless caller
# might: many times in one session, and with counts that break the
# routine's limits. Under tools/valgrind-r.sh these calls run under memcheck.

hardening_problem <- function(n0 = 40L, n1 = 35L, ncov = 2L, ld = 4L) {
  set.seed(20240611)
  x0 <- matrix(runif(n0 * ncov, 0, 10), n0)
  x1 <- matrix(runif(n1 * ncov, 0, 10), n1)
  list(y0 = 1 + 0.3 * x0[, 1] + pmax(x0[, 1] - 5, 0) + rnorm(n0, sd = 0.2),
       y1 = 2 - 0.2 * x1[, ncov] + pmax(x1[, 1] - 3, 0) + rnorm(n1, sd = 0.2),
       x0 = x0, x1 = x1, n0 = n0, n1 = n1, ncov = ncov, ld = ld,
       knots = matrix(seq(2, 8, length.out = ld), ld, ncov),
       nknots0 = rep(ld, ncov), nknots1 = rep(ld, ncov),
       score0 = matrix(runif(ld * ncov), ld), score1 = matrix(runif(ld * ncov), ld),
       cutoff = c(0.2, 0.4, 0.6, 0.8, 1), tol = 1e-7, out = -7L)
}

# totknots has no effect on the scan; pass the total of the counts as the
# scan uses them (clipped to 0 .. ld), which cannot overflow.
total <- function(nknots, ld) as.integer(sum(pmin(pmax(nknots, 0L), ld)))

# One .Fortran call with every count given explicitly; `out` seeds the four
# selection tables, so that a table the routine does not write shows.
raw_selic <- function(p, nknots0 = p$nknots0, nknots1 = p$nknots1, ncov = p$ncov,
                      ncutoff = length(p$cutoff)) {
  sel <- matrix(as.integer(p$out), p$ld, p$ncov)
  quelmo:::run_selic(quelmo:::selic_args(
    p$y0, p$y1, p$x0, p$x1, p$n0, p$n1, ncov, p$tol,
    knots0 = p$knots, nknots0 = nknots0, ldknots0 = p$ld, totknots0 = total(nknots0, p$ld),
    knots1 = p$knots, nknots1 = nknots1, ldknots1 = p$ld, totknots1 = total(nknots1, p$ld),
    score0 = p$score0, score1 = p$score1, cutoff = p$cutoff, ncutoff = ncutoff,
    bicsel0 = sel, bicsel1 = sel, aicsel0 = sel, aicsel1 = sel))
}

outputs <- function(r) r[c("bic", "aic", "bicsel0", "bicsel1", "aicsel0", "aicsel1")]

test_that("ten thousand calls in one session leave the process size alone", {
  skip_on_cran()
  status <- "/proc/self/status"
  skip_if_not(file.exists(status), "no /proc/self/status (not Linux)")
  rss_kb <- function() {
    line <- grep("^VmRSS:", readLines(status), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line))
  }
  p <- hardening_problem()
  first <- raw_selic(p)
  expect_true(all(is.finite(first$bic)))
  # Warm up R's own heap, then measure over five blocks of 2000 calls. A leak
  # of 128 bytes a call grows the process by over 1 MB here (the design
  # matrix alone is 4.8 kB a call); smaller chunks can settle in the holes
  # that R's own allocations leave, which is why tools/valgrind-r.sh exists.
  # R's heap grows in steps whose timing depends on what the session did
  # before (other tests): warm up until a block of calls leaves the size
  # alone (a leak would not let it), then measure.
  start <- rss_kb()
  for (w in 1:6) {
    for (i in 1:2000) raw_selic(p)
    invisible(gc())
    now <- rss_kb()
    if (w > 1L && now == start) break
    start <- now
  }
  sizes <- numeric(5)
  for (b in 1:5) {
    for (i in 1:2000) raw_selic(p)
    invisible(gc())
    sizes[b] <- rss_kb()
  }
  # And the last call is still the first one's result.
  expect_identical(outputs(raw_selic(p)), outputs(first))
  # Under memcheck (tools/valgrind-r.sh) freed blocks wait in valgrind's
  # quarantine, so the process grows anyway; there memcheck's leak check
  # judges these calls instead.
  if (nzchar(Sys.getenv("QUELMO_UNDER_VALGRIND")))
    skip("process size under valgrind is valgrind's; its leak check covers these calls")
  expect_lt(max(sizes) - start, 256)
})

test_that("counts outside the tables are clipped or ignored, never overrun", {
  p <- hardening_problem(n0 = 12L, n1 = 10L, ld = 3L)
  within <- raw_selic(p)
  cases <- list(
    # Counts above the row count: clipped to it (the scan reads ld rows).
    list(args = list(nknots0 = c(3L, 1000L), nknots1 = c(.Machine$integer.max, 3L)), same_as = within),
    # Negative counts choose nothing, as 0 does.
    list(args = list(nknots0 = c(-1L, -.Machine$integer.max), nknots1 = c(0L, 0L)),
         same_as = raw_selic(p, nknots0 = c(0L, 0L), nknots1 = c(0L, 0L)))
  )
  for (case in cases) {
    got <- do.call(raw_selic, c(list(p), case$args))
    expect_identical(outputs(got), outputs(case$same_as))
  }

  # No cut-offs (ncutoff 0 or negative): the model without knots only, and
  # four all-zero tables.
  for (nc in c(0L, -5L)) {
    got <- raw_selic(p, ncutoff = nc)
    expect_length(got$bic, 1)
    expect_identical(got$bic, within$bic[1])
    expect_true(all(got$bicsel0 == 0L) && all(got$aicsel1 == 0L))
  }

  # No covariates: nothing is read of the tables and nothing written to them.
  got <- raw_selic(p, ncov = 0L)
  expect_true(all(got$bicsel0 == p$out) && all(got$aicsel1 == p$out))
  expect_true(all(is.finite(got$bic)) && length(unique(got$bic)) == 1)
})
