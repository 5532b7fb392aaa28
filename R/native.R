# The argument list of the compiled scan, by name.
#
# `selic` takes 26 arguments by position and reports through six of them.
# This is the one place that lays them out: the scan front end, its chunks,
# the tests and the benchmarks all build the list here and read the outputs
# by name. The inputs are taken as given (the callers check them); each is
# only converted to the storage type the routine reads, without a copy when
# it already has it.
#
#   y0, y1            responses                     (arguments 1-2)
#   x0, x1            covariate tables              (3-4)
#   n0, n1, ncov, tol                               (5-8)
#   knots0 ... totknots0, knots1 ... totknots1      (9-16)
#   score0, score1    score tables                  (17-18)
#   cutoff, ncutoff                                 (19-20)
#   bic, aic          criteria, written             (21-22)
#   bicsel0 ... aicsel1  selection tables, written  (23-26)
#
# The defaults size the outputs from the counts: ncutoff + 1 criteria and
# all-zero ld x ncov selection tables (.Fortran hands the routine a private
# copy of each argument, so one zero table can seed all four).
selic_args <- function(y0, y1, x0, x1, n0 = length(y0), n1 = length(y1), ncov, tol,
                       knots0, nknots0, ldknots0, totknots0 = sum(nknots0),
                       knots1, nknots1, ldknots1, totknots1 = sum(nknots1),
                       score0, score1, cutoff, ncutoff = length(cutoff),
                       bic = double(max(ncutoff, 0) + 1), aic = double(max(ncutoff, 0) + 1),
                       bicsel0 = NULL, bicsel1 = NULL, aicsel0 = NULL, aicsel1 = NULL) {
  real <- function(v) {
    if (!is.double(v)) storage.mode(v) <- "double"
    v
  }
  count <- function(v) {
    if (!is.integer(v)) storage.mode(v) <- "integer"
    v
  }
  zero_table <- function(ld) {
    ld <- max(as.integer(ld), 0L)
    nc <- max(as.integer(ncov), 0L)
    t <- integer(ld * nc)
    dim(t) <- c(ld, nc)
    t
  }
  if (is.null(bicsel0) || is.null(aicsel0)) z0 <- zero_table(ldknots0)
  if (is.null(bicsel1) || is.null(aicsel1)) z1 <- zero_table(ldknots1)
  list(y0 = real(y0), y1 = real(y1), x0 = real(x0), x1 = real(x1),
       n0 = count(n0), n1 = count(n1), ncov = count(ncov), tol = real(tol),
       knots0 = real(knots0), nknots0 = count(nknots0), ldknots0 = count(ldknots0),
       totknots0 = count(totknots0),
       knots1 = real(knots1), nknots1 = count(nknots1), ldknots1 = count(ldknots1),
       totknots1 = count(totknots1),
       score0 = real(score0), score1 = real(score1),
       cutoff = real(cutoff), ncutoff = count(ncutoff),
       bic = real(bic), aic = real(aic),
       bicsel0 = count(if (is.null(bicsel0)) z0 else bicsel0),
       bicsel1 = count(if (is.null(bicsel1)) z1 else bicsel1),
       aicsel0 = count(if (is.null(aicsel0)) z0 else aicsel0),
       aicsel1 = count(if (is.null(aicsel1)) z1 else aicsel1))
}

# The names of the routine's six outputs.
selic_outputs <- c("bic", "aic", "bicsel0", "bicsel1", "aicsel0", "aicsel1")

# One call of the routine on a selic_args() list; returns the six outputs.
# NAOK: NA stands in the score tables for knots that are never chosen and in
# the padding of the tables, which the scan never reads.
run_selic <- function(args) {
  raw <- do.call(.Fortran, c(list("selic"), args, list(NAOK = TRUE, PACKAGE = "quelmo")))
  raw[selic_outputs]
}
