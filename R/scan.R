# The cut-off scan on checked inputs and the "quelmo_scan" it returns: the
# engine beneath select_knots.default() and quelmo_pipeline(). It lays out
# the knot and score tables, sizes the outputs, runs the scan (one
# .Fortran call, or several over chunks of the cut-offs, see chunks.R) and
# turns the raw criteria and selection tables into the scan object.

# The scan on checked inputs: the responses and covariate tables of both
# groups (finite doubles, the same columns), each group's candidate_shape()
# (knots ascending and finite, one score per knot), the covariate names,
# the cut-offs (NULL: every distinct score), the tolerance and the chunk
# count (NULL: by the scan's estimated time). What remains to be settled
# here depends on the data and the knots together: a covariate constant in
# a group and knots outside their covariate's range (check_knot_ranges()),
# and the sizes the native routine can hold (check_counts()). Returns the
# "quelmo_scan".
scan_engine <- function(y0, x0, y1, x1, g0, g1, names, cutoff, tol, chunks, call = NULL,
                        constant_ok = logical(length(names))) {
  ncov <- length(names)
  n0 <- length(y0)
  n1 <- length(y1)
  ranged <- check_knot_ranges(list(x0, x1), list(g0, g1), names, constant_ok)
  g0$score <- ranged[[1L]]
  g1$score <- ranged[[2L]]
  if (is.null(cutoff)) {
    s <- c(unlist(g0$score, use.names = FALSE), unlist(g1$score, use.names = FALSE))
    # every distinct score, -Inf (the strongest evidence) and +Inf
    # included: NA and NaN alone are never chosen
    cutoff <- sort(unique(s[!is.na(s)]))
  }
  ncutoff <- length(cutoff)
  check_counts(c(n0, n1), ncov, c(g0$ld, g1$ld), c(g0$total, g1$total), ncutoff)
  counts <- list(chosen_counts(g0$score, cutoff), chosen_counts(g1$score, cutoff))

  ld0 <- as.integer(g0$ld)
  ld1 <- as.integer(g1$ld)
  args <- selic_args(y0, y1, x0, x1, n0, n1, ncov, tol,
                     knots0 = fill_table(g0$knots, ld0, ncov), nknots0 = g0$counts, ldknots0 = ld0,
                     totknots0 = g0$total,
                     knots1 = fill_table(g1$knots, ld1, ncov), nknots1 = g1$counts, ldknots1 = ld1,
                     totknots1 = g1$total,
                     score0 = fill_table(g0$score, ld0, ncov), score1 = fill_table(g1$score, ld1, ncov),
                     cutoff = cutoff, ncutoff = ncutoff)
  nchunks <- 1L
  if (ncutoff > 1L) {
    cost <- scan_cost(n0, n1, ncov, counts[[1L]], counts[[2L]])
    nchunks <- chunk_count(chunks, cost)
  }
  if (nchunks == 1L) {
    raw <- run_selic(args)
  } else {
    parts <- split_chunks(cost, nchunks)
    raw <- merge_chunks(run_chunks(args, parts, cost), parts, cutoff, g0$score, g1$score, ld0, ld1)
  }

  new_quelmo_scan(bic = raw$bic, aic = raw$aic, cutoff = cutoff,
                  selection = list(bic = list(group0 = raw$bicsel0, group1 = raw$bicsel1),
                                   aic = list(group0 = raw$aicsel0, group1 = raw$aicsel1)),
                  candidates = list(group0 = list(knots = g0$knots, score = g0$score),
                                    group1 = list(knots = g1$knots, score = g1$score)),
                  data = list(y0 = y0, x0 = x0, y1 = y1, x1 = x1),
                  names = names, tol = tol, call = call, counts = counts)
}

# Covariate names: the column names of x0 (else x1), else the names of the
# knot lists, else cov1, cov2, ...
covariate_names <- function(x0, x1, knots0, knots1, ncov) {
  nm <- dimnames(x0)[[2L]]
  if (length(nm) == ncov && !anyNA(nm) && all(nzchar(nm))) return(nm)
  for (nm in list(dimnames(x1)[[2L]], if (is.list(knots0)) names(knots0),
                  if (is.list(knots1)) names(knots1))) {
    if (length(nm) == ncov && !anyNA(nm) && all(nzchar(nm))) return(nm)
  }
  paste0("cov", seq_len(ncov))
}

# The row of the criteria table whose selection the scan returned for one
# criterion. The scan keeps a running best that a value at or below it
# replaces, starting from the model without knots (row 1); comparisons with
# NaN are false. So the returned row is the last one reaching the smallest
# value, or row 1 when that row is NaN (nothing compares at or below NaN).
best_row <- function(v) {
  if (is.na(v[1L])) return(1L)
  m <- min(v, na.rm = TRUE)
  max(which(v == m))
}

# Knot values named by a selection table: column j lists knot numbers of
# covariate j from row 1 on, then zeros. An all-zero column chooses nothing
# (the knots are double vectors, and indexing one by no positions gives
# numeric(0)).
chosen_knots <- function(sel, knots, names) {
  out <- knots
  for (j in seq_along(knots)) {
    idx <- sel[, j]
    out[[j]] <- knots[[j]][idx[idx > 0L]]
  }
  names(out) <- names
  out
}

# Number of knots of one group whose score is at or below each cut-off, the
# rule the scan applies (NA scores never count). For small tables every
# score is compared with every cut-off at once; otherwise findInterval() on
# the sorted non-missing scores counts them in O((k + m) log k).
chosen_counts <- function(score, cutoff) {
  m <- length(cutoff)
  if (m == 0L) return(integer(0))
  s <- unlist(score, use.names = FALSE)
  k <- length(s)
  if (k == 0L) return(integer(m))
  if (m * k <= 65536)
    return(as.integer(.rowSums(rep(s, each = m) <= cutoff, m, k, na.rm = TRUE)))
  findInterval(cutoff, sort.int(s[!is.na(s)], method = "quick"))
}

# Builds the result object from the raw outputs of the scan. Kept apart from
# select_knots() so that the treatment of a failed scan (NaN criteria, which
# the native side writes when it cannot obtain its scratch memory) can be
# exercised without making the allocation fail. `counts` are the two
# groups' chosen_counts() when the caller has them already.
new_quelmo_scan <- function(bic, aic, cutoff, selection, candidates, data, names, tol, call,
                            counts = NULL) {
  check_criteria(bic, aic, list(data$y0, data$y1))
  by_covariate <- function(m) { dimnames(m) <- list(NULL, names); m }
  b0 <- by_covariate(selection$bic$group0)
  b1 <- by_covariate(selection$bic$group1)
  a0 <- by_covariate(selection$aic$group0)
  a1 <- by_covariate(selection$aic$group1)
  k0 <- stats::setNames(candidates$group0$knots, names)
  s0 <- stats::setNames(candidates$group0$score, names)
  k1 <- stats::setNames(candidates$group1$knots, names)
  s1 <- stats::setNames(candidates$group1$score, names)
  if (is.null(counts))
    counts <- list(chosen_counts(s0, cutoff), chosen_counts(s1, cutoff))

  # What data.frame() builds, without its argument handling.
  cut <- c(NA_real_, cutoff)
  criteria <- list(cutoff = cut, knots0 = c(0L, counts[[1L]]), knots1 = c(0L, counts[[2L]]),
                   bic = bic, aic = aic)
  attr(criteria, "row.names") <- c(NA_integer_, -length(cut))
  class(criteria) <- "data.frame"
  # The chosen knots of the two criteria; when both picked the same tables
  # (often the same row) they are looked up once.
  rb <- best_row(bic)
  ra <- best_row(aic)
  kb <- list(group0 = chosen_knots(b0, k0, names), group1 = chosen_knots(b1, k1, names))
  ka <- if (identical(a0, b0) && identical(a1, b1)) kb else
    list(group0 = chosen_knots(a0, k0, names), group1 = chosen_knots(a1, k1, names))
  out <- list(criteria = criteria,
              bic = list(row = rb, cutoff = cut[rb], value = bic[rb], knots = kb),
              aic = list(row = ra, cutoff = cut[ra], value = aic[ra], knots = ka),
              selection = list(bic = list(group0 = b0, group1 = b1), aic = list(group0 = a0, group1 = a1)),
              candidates = list(group0 = list(knots = k0, score = s0), group1 = list(knots = k1, score = s1)),
              data = data, covariates = names, tol = tol, call = call)
  class(out) <- "quelmo_scan"
  out
}

# Warnings for criteria that make the choice meaningless or the scan failed:
# NaN (the scan could not obtain its working memory), -Inf (a model fits
# both groups exactly, so its residual sum of squares is zero and every such
# model ties) and +Inf (the residual sum of squares overflows).
#
# When every model, or the model without knots, is NaN, the scan's choice
# (row 1, no knots) is no choice at all: that warning has the class
# "quelmo_scan_failure", which the formula method and knot_stability() turn
# into an error (a failed replicate), while the raw scan still returns its
# object, whose criteria show what went wrong.
#
# A zero residual sum of squares is an exact fit only when the response's
# squares can be represented at all: when each group's largest deviation
# from its mean squares below the smallest normal double (about 1.5e-154
# and under), the sums underflow to zero, or to a subnormal number with few
# significant bits, whatever the fit, and the warning says so (a group
# whose response is constant fits exactly and does not count). `y` is the
# list of the groups' responses.
check_criteria <- function(bic, aic, y = list()) {
  if (anyNA(bic) || anyNA(aic)) {
    bad <- is.na(bic) | is.na(aic)
    if (all(bad)) {
      scan_failure(paste("the scan returned NaN for every model: it could not obtain its working memory",
                         "(the problem is too large for the memory available; fewer candidate knots or",
                         "fewer rows need less)"))
    } else if (bad[1L]) {
      scan_failure(sprintf(paste("the scan returned NaN for the model without knots (and %d of the other %d",
                                 "models), so it has no model to compare the others with"),
                           sum(bad[-1L]), length(bad) - 1L))
    } else {
      warning("the scan returned NaN for ", sum(bad), " of ", length(bad), " models", call. = FALSE)
    }
  }
  if (any(is.infinite(bic)) || any(is.infinite(aic))) {
    exact <- which(bic == -Inf | aic == -Inf)
    if (length(exact) && tiny_response(y))
      warning("the residual sum of squares underflows to zero in the models in rows ", row_list(exact),
              " of the criteria table: the response's deviations from its group means are so small ",
              "that their squares are not representable, and their criteria are -Inf (rescale the ",
              "response)", call. = FALSE)
    else if (length(exact))
      warning("the models in rows ", row_list(exact), " of the criteria table fit the data exactly ",
              "(zero residual sum of squares): their criteria are -Inf, so the choice among them ",
              "is arbitrary", call. = FALSE)
    over <- which(bic == Inf | aic == Inf)
    if (length(over))
      warning("the residual sum of squares overflows in the models in rows ", row_list(over),
              " of the criteria table: their criteria are +Inf (rescale the response)", call. = FALSE)
  }
  invisible(NULL)
}

tiny_response <- function(y) {
  dev <- vapply(y, function(v) if (length(v)) max(abs(v - mean(v))) else 0, 0)
  any(dev > 0) && all(dev[dev > 0]^2 < .Machine$double.xmin)
}

scan_failure <- function(msg)
  warning(structure(class = c("quelmo_scan_failure", "warning", "condition"),
                    list(message = msg, call = NULL)))

# "1, 2, 5" or, for many, "1, 2, 3, ... (40 rows)".
row_list <- function(rows) {
  if (length(rows) <= 8L) return(paste(rows, collapse = ", "))
  paste0(paste(rows[1:6], collapse = ", "), ", ... (", length(rows), " rows)")
}
