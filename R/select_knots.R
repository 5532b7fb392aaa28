# select_knots(): the R face of the compiled cut-off scan, and its matrix
# interface.
#
# The native routine takes 26 positional arguments and reports nothing: it
# clips each knot count to its table's row count and its compaction step
# refuses knot numbers outside the table, but it cannot say that an input is
# meaningless. select_knots.default() checks the inputs once, in the terms
# of its own arguments (see checks.R), and hands them to scan_engine()
# (scan.R), which trusts them.
#
# The work around the call is kept lean: on a small problem the scan itself
# takes a fraction of a millisecond, so each input is checked once, no
# table is copied that need not be, and the criteria table is assembled as a
# data frame directly.

select_knots <- function(y0, ...) UseMethod("select_knots")

select_knots.default <- function(y0, x0, y1, x1, knots0, score0, knots1, score1,
                                 cutoff = NULL, tol = 1e-7, chunks = NULL, ...) {
  call <- match.call()
  dots <- match.call(expand.dots = FALSE)$...
  if (missing(y0)) missing_first_argument(dots, parent.frame())
  check_first_argument(y0, missing(x0))
  absent <- c(y1 = missing(y1), x1 = missing(x1), knots0 = missing(knots0), score0 = missing(score0),
              knots1 = missing(knots1), score1 = missing(score1))
  if (any(absent))
    stop_arg(paste("`%s` %s missing: with a numeric response `y0` first, select_knots() needs x0, y1, x1,",
                   "knots0, score0, knots1 and score1 (the formula interface chooses candidates and scores",
                   "itself)"), paste(names(absent)[absent], collapse = "`, `"), if (sum(absent) == 1L) "is" else "are")
  refuse_dots(dots, "select_knots() with the response `y0` first",
              setdiff(names(formals(select_knots.default)), "..."))
  x0 <- as_covariates(x0, "x0")
  x1 <- as_covariates(x1, "x1")
  d0 <- dim(x0)
  ncov <- d0[2L]
  if (ncov < 1L) stop_arg("`x0` must have at least one column (covariate)")
  if (dim(x1)[2L] != ncov)
    stop_arg("`x1` has %d columns but `x0` has %d: both groups need the same covariates", dim(x1)[2L], ncov)
  cn0 <- dimnames(x0)[[2L]]
  cn1 <- dimnames(x1)[[2L]]
  if (!is.null(cn0) && !is.null(cn1) && !identical(cn0, cn1))
    stop_arg("the columns of `x1` (%s) do not match the columns of `x0` (%s)",
             paste(cn1, collapse = ", "), paste(cn0, collapse = ", "))
  n0 <- d0[1L]
  n1 <- dim(x1)[1L]
  if (n0 < 1L) stop_arg("`x0` has no rows: group 0 needs at least one observation")
  if (n1 < 1L) stop_arg("`x1` has no rows: group 1 needs at least one observation")
  y0 <- as_response(y0, n0, "y0", "x0")
  y1 <- as_response(y1, n1, "y1", "x1")

  # the one naming rule of per-covariate lists (per_covariate()): named
  # lists by name, in any order, unnamed ones by position
  names <- covariate_names(x0, x1, knots0, knots1, ncov)
  one <- function(v, arg, na_ok = FALSE)
    per_covariate(v, cn0, sprintf("`%s`", arg), against = "do not match the columns of `x0`",
                  na_ok = na_ok, finite = !na_ok, ncov = ncov)
  g0 <- check_candidates(one(knots0, "knots0"), one(score0, "score0", TRUE), "knots0", "score0")
  g1 <- check_candidates(one(knots1, "knots1"), one(score1, "score1", TRUE), "knots1", "score1")
  if (!is.null(cutoff)) cutoff <- check_cutoff(cutoff)
  tol <- check_tol(tol)
  chunks <- check_chunks(chunks)
  scan_engine(y0, x0, y1, x1, candidate_shape(g0$knots, g0$score), candidate_shape(g1$knots, g1$score),
              names, cutoff, tol, chunks, call)
}

# No `y0`: every argument was named, and none of them the response. The
# first argument named `formula` (as lm() users write it) dispatches to the
# formula method when it is a formula, so here it is not one.
missing_first_argument <- function(dots, env) {
  if ("formula" %in% names(dots)) {
    v <- tryCatch(eval(dots$formula, env), error = function(e) NULL)
    stop_arg("`formula` must be a two-sided formula such as y ~ z1 + z2%s",
             if (is.null(v)) "" else sprintf("; it is of class %s", paste(class(v), collapse = "/")))
  }
  stop_arg(paste("select_knots() needs a formula such as y ~ z1 + z2 first (with `data` and `group`),",
                 "or the response of group 0, `y0`, with x0, y1, x1 and the candidate knots; neither was given"))
}

# Every first argument that is not a formula (or a formula string) comes
# here. Unless it is a numeric response with the covariates of group 0
# beside it, the caller most likely meant the formula interface, and the
# message says what each interface takes.
check_first_argument <- function(y0, x0_missing) {
  what <- if (is.numeric(y0)) NULL else
    if (is.data.frame(y0)) "a data frame" else if (is.null(y0)) "NULL" else
    paste("of class", paste(class(y0), collapse = "/"))
  if (!is.null(what))
    stop_arg(paste("the first argument of select_knots() must be a formula such as y ~ z1 + z2",
                   "(with `data` and `group`), or `y0` must be a numeric vector (the response of",
                   "group 0, with x0, y1, x1 and the candidate knots); it is %s"), what)
  if (x0_missing)
    stop_arg(paste("`x0` is missing: with a numeric response `y0` first, select_knots() needs x0, y1, x1,",
                   "knots0, score0, knots1 and score1; for the formula interface give a formula",
                   "such as y ~ z1 + z2 with `data` and `group`"))
  invisible(TRUE)
}
