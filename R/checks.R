# Input checks shared by the exported functions.
#
# The compiled scan has no way to report a bad input. It guards its own
# memory (knot counts are clipped to the rows of their table, and the
# compaction step refuses knot numbers outside the table), but a table
# shorter than its stated shape would still be read or written past its end,
# and inputs that make the criteria meaningless (a constant covariate, knots
# outside the data, a tolerance that drops every column) go through
# unnoticed. So every select_knots() input passes through one of these
# helpers before .Fortran is called. Each check is linear in the size of
# its input and copies only when a conversion is needed (a data frame to a
# matrix, integers to doubles).

# The largest 32-bit signed count: the native side holds observation totals,
# knot totals and design-matrix column counts in this type.
max_count <- .Machine$integer.max

stop_arg <- function(...) stop(sprintf(...), call. = FALSE)

# TRUE when every element is a finite number. anyNA() is a fast scan that
# settles the common case; is.infinite() is only reached for clean data.
all_finite <- function(v) !anyNA(v) && !any(is.infinite(v))

# A covariate table as a double matrix with one column per covariate: a
# numeric matrix, a data frame of numeric columns, or a numeric vector (one
# covariate). Finite values only: the basis is built from comparisons with
# the knots, which a missing value would silently fail. (These checks run
# on every scan; they use primitives where base R offers them, since on a
# small problem the scan itself takes a fraction of a millisecond.)
as_covariates <- function(x, name) {
  if (is.double(x) && length(dim(x)) == 2L && !is.object(x)) {
    # a plain double matrix, the common case: used as it is
  } else if (is.object(x) && is.data.frame(x)) {
    numeric_cols <- vapply(x, is.numeric, logical(1))
    if (!all(numeric_cols))
      stop_arg("`%s` must be a numeric matrix or a data frame of numeric columns; column %s is not numeric",
               name, paste0("'", names(x)[!numeric_cols][1L], "'"))
    x <- as.matrix(x)
  } else if (is.numeric(x) && is.null(dim(x))) {
    x <- matrix(x, ncol = 1L)
  } else if (!(is.matrix(x) && is.numeric(x))) {
    stop_arg("`%s` must be a numeric matrix or a data frame of numeric columns", name)
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  if (anyNA(x) || any(is.infinite(x))) stop_arg("`%s` contains missing, NaN or infinite values", name)
  x
}

# A response: numeric, one finite value per row of its covariate table.
as_response <- function(y, n, name, xname) {
  d <- dim(y)
  vector_like <- is.null(d) || length(d) == 1L || (length(d) == 2L && d[2L] == 1L)
  if (!is.numeric(y) || !vector_like) stop_arg("`%s` must be a numeric vector", name)
  if (length(y) != n)
    stop_arg("`%s` has %.0f values but `%s` has %d rows: one response per observation",
             name, as.numeric(length(y)), xname, n)
  if (anyNA(y) || any(is.infinite(y))) stop_arg("`%s` contains missing, NaN or infinite values", name)
  if (!is.double(y) || !is.null(attributes(y))) y <- as.double(y)
  y
}

# One of `choices`, abbreviations allowed, as match.arg() takes it (the
# whole default vector stands for its first element), but the message names
# the argument.
match_choice <- function(arg, choices, name) {
  if (identical(arg, choices)) return(choices[1L])
  k <- if (is.character(arg) && length(arg) == 1L && !is.na(arg) && nzchar(arg)) pmatch(arg, choices) else NA
  if (is.na(k))
    stop_arg("`%s` should be one of %s", name, paste0("\"", choices, "\"", collapse = ", "))
  choices[k]
}

is_logical_na <- function(v) is.logical(v) && is.null(dim(v)) && all(is.na(v))

# The one normaliser of per-covariate lists (knots, scores, true knots):
# every function that takes one vector per covariate reads it through here,
# so that they all accept the same lists.
#
# The naming rule: a named list is matched by name to `covs`, in any order,
# and comes back in the order of `covs`; its names must be exactly the
# covariates (a misspelt or foreign name is refused, naming both sets,
# rather than fitted to the wrong column). An unnamed list is taken by
# position. A term written in backticks (`a b`) may be named without them.
# A single vector stands for the list of one covariate; NULL for an empty
# vector (or for `null`: the formula method's candidates keep NULL, which
# stands there for the default grid). With `na_ok` (scores, which may be
# missing) a vector of NA alone (logical, as R writes it) stands for missing
# numbers; with `finite` (knots) every value must be a finite number. With
# `partial` (true knots to draw, the formula method's candidates) a named
# list may leave covariates out, which are taken as NULL.
#
#   what     the list as the caller knows it, for the messages ("`knots0`")
#   element  function(j) naming element j ("`knots0[[2]]`"); by default
#            what[[j]]
#   against  what the names are compared with, completing "the names of
#            <what> (...) <against> (<covs>)"
#   bad_element  function(j) giving the message for an element that is not
#            numeric, when the caller words it otherwise
#
# Returns a list of doubles named by `covs` (`covs` NULL: by position, the
# names kept as given); with `keep_order`, a list that was reordered carries
# attribute "given", the positions in `covs` of its elements as given (to
# hand results back in the caller's order).
per_covariate <- function(v, covs, what, element = NULL, against = "do not match the covariates",
                          na_ok = FALSE, finite = FALSE, partial = FALSE, bad_element = NULL,
                          ncov = length(covs), keep_order = FALSE, null = numeric(0)) {
  if (partial && is.null(v)) v <- list()
  if (is.null(element)) element <- function(j) sprintf("`%s[[%d]]`", gsub("`", "", what), j)
  if (ncov == 1L && is.null(dim(v)) && (is.numeric(v) || (na_ok && is_logical_na(v)))) v <- list(v)
  if (!is.list(v) || is.data.frame(v))
    stop_arg("%s must be a list with one numeric vector per covariate%s", what,
             if (length(covs)) sprintf(" (%s)", paste(covs, collapse = ", ")) else "")
  nm <- names(v)
  given <- NULL
  if (length(v) != ncov && !(partial && !is.null(nm)))
    stop_arg("%s has %d %selements but there are %d covariates: one numeric vector per covariate",
             what, length(v), if (partial && is.null(nm)) "unnamed " else "", ncov)
  if (!is.null(nm) && !is.null(covs) && !identical(nm, covs)) {
    k <- match(nm, covs)
    if (anyNA(k)) {
      # a term in backticks named without them
      plain <- vapply(covs, plain_label, "", USE.NAMES = FALSE)
      k[is.na(k)] <- match(nm[is.na(k)], plain)
    }
    if (anyNA(k) || anyDuplicated(k) || (!partial && length(k) != ncov) || anyDuplicated(covs))
      stop_arg("the names of %s (%s) %s (%s)", what, paste(nm, collapse = ", "), against,
               paste(covs, collapse = ", "))
    out <- vector("list", ncov)
    out[k] <- v
    v <- out
    given <- k
  }
  for (j in seq_len(ncov)) {
    e <- v[[j]]
    if (is.null(e)) {
      e <- null
    } else if (na_ok && is_logical_na(e)) {
      e <- as.double(e)
    } else if (!is.numeric(e) || !is.null(dim(e))) {
      stop_arg(if (is.null(bad_element)) sprintf("%s must be a numeric vector", element(j)) else bad_element(j))
    } else {
      if (!is.double(e) || !is.null(attributes(e))) e <- as.double(e)
      if (finite && !all_finite(e)) stop_arg("%s contains missing, NaN or infinite values", element(j))
    }
    v[j] <- list(e)
  }
  if (!is.null(covs)) names(v) <- covs
  if (keep_order && !is.null(given)) attr(v, "given") <- given
  v
}

# The one normaliser of per-group lists (candidates, scores, true knots):
# list(group0 = ..., group1 = ...) or a list named by the two group values,
# in any order, or two unnamed elements taken by position. With `partial`
# (true knots to draw) a named list may name one group only; the other is
# NULL. Returns list(group0, group1). `levels` are the group values as text.
per_group <- function(v, name, levels = c("0", "1"), partial = FALSE) {
  groups <- c("group0", "group1")
  nm <- names(v)
  if (!is.list(v) || is.data.frame(v) || !(length(v) == 2L || (partial && length(v) == 1L && !is.null(nm))))
    stop_arg("`%s` must be a list with one element per group, named by the group values (%s) or group0/group1",
             name, paste(levels, collapse = ", "))
  if (is.null(nm)) {
    names(v) <- groups
    return(v)
  }
  k <- match(nm, as.character(levels))
  if (anyNA(k) || anyDuplicated(k)) k <- match(nm, groups)
  if (anyNA(k) || anyDuplicated(k))
    stop_arg("the names of `%s` (%s) must be the group values (%s) or group0, group1", name,
             paste(nm, collapse = ", "), paste(levels, collapse = ", "))
  out <- list(group0 = NULL, group1 = NULL)
  out[k] <- v
  out
}

# Arguments that reach the `...` of a method that uses none of them: an
# error that names the first, with the closest of the method's own arguments
# when the name looks like a misspelling of one. (chkDots() would warn and
# go on, and a fit that ignored `weights` or `cutoof` reads as if it had
# used them.) `dots` is the `...` of match.call(expand.dots = FALSE), so
# nothing is evaluated; `fun` names the function as the message shows it,
# `known` its own arguments. An empty argument passes nothing and is let be.
refuse_dots <- function(dots, fun, known) {
  nm <- names(dots)
  if (is.null(nm)) nm <- character(length(dots))
  for (i in seq_along(dots)) {
    if (nzchar(nm[i])) {
      close <- close_names(nm[i], known, max = 1L)
      stop_arg("`%s` is not an argument of %s%s", nm[i], fun,
               if (length(close)) sprintf("; did you mean `%s`?", close)
               else sprintf(" (its arguments are %s)", paste(known, collapse = ", ")))
    }
    if (is.symbol(dots[[i]]) && !nzchar(as.character(dots[[i]]))) next
    shown <- deparse1(dots[[i]])
    if (nchar(shown) > 40L) shown <- paste0(substr(shown, 1L, 37L), "...")
    stop_arg("%s was given the unnamed argument `%s` beyond its own (%s); name each argument after the first",
             fun, shown, paste(known, collapse = ", "))
  }
  invisible(TRUE)
}

# The names among `choices` closest to `name` in edits (a character
# inserted, deleted or replaced, or two neighbours swapped; case ignored),
# at most `max` of them: the "did you mean" of a misspelt variable or
# argument. A name of up to 3 characters may be one edit away, up to 8 two,
# a longer one three; of the names within reach only the closest are kept.
close_names <- function(name, choices, max = 5L) {
  a <- tolower(name)
  limit <- if (nchar(a) <= 3L) 1L else if (nchar(a) <= 8L) 2L else 3L
  choices <- unique(choices[!is.na(choices) & nzchar(choices) & choices != name])
  d <- rep(Inf, length(choices))
  near <- abs(nchar(choices) - nchar(a)) <= limit
  d[near] <- vapply(tolower(choices[near]), function(b) edit_distance(a, b), 0, USE.NAMES = FALSE)
  best <- which(d <= limit & d == min(d, Inf))
  choices[best[seq_len(min(max, length(best)))]]
}

# The edit distance of two strings, a swap of neighbours counting as one
# edit (the optimal string alignment distance).
edit_distance <- function(a, b) {
  s <- strsplit(a, "")[[1L]]
  t <- strsplit(b, "")[[1L]]
  m <- length(s)
  n <- length(t)
  d <- matrix(0, m + 1L, n + 1L)
  d[, 1L] <- 0:m
  d[1L, ] <- 0:n
  for (i in seq_len(m)) for (j in seq_len(n)) {
    v <- min(d[i, j + 1L] + 1, d[i + 1L, j] + 1, d[i, j] + (s[i] != t[j]))
    if (i > 1L && j > 1L && s[i] == t[j - 1L] && s[i - 1L] == t[j]) v <- min(v, d[i - 1L, j - 1L] + 1)
    d[i + 1L, j + 1L] <- v
  }
  d[m + 1L, n + 1L]
}

# The name of a term as the user writes it in a list: a term label that is a
# single name in backticks (`a b`) is that name (a b); any other label is
# itself.
plain_label <- function(label) {
  e <- tryCatch(str2lang(label), error = function(e) NULL)
  if (is.name(e)) as.character(e) else label
}

# The candidate knots of one group (per_covariate() lists of doubles, in
# column order) checked for the scan, in ascending order: each score vector
# as long as its knots, each knot finite.
#
# Unsorted knots are sorted, each score moving with its knot: the basis is
# only a spline for ascending knots, and the chosen knots are reported as
# values, so the order the caller used carries no meaning. Repeated knots are
# rejected: two equal knots would add a column of zeros to the design matrix.
# Scores may be NA or NaN (such a knot is never chosen) or infinite.
check_candidates <- function(knots, score, kname, sname) {
  counts <- lengths(knots, use.names = FALSE)
  # The common case is settled for all covariates at once: every score
  # vector as long as its knots, and each covariate's knots strictly
  # ascending (neighbours compared over the concatenated knots, leaving out
  # the pairs that straddle two covariates). Otherwise the covariates are
  # gone through one by one, which reports the first problem, or sorts.
  flat <- unlist(knots, use.names = FALSE)
  n <- length(flat)
  ok <- identical(lengths(score, use.names = FALSE), counts)
  if (ok && n > 1L) {
    asc <- flat[-1L] > flat[-n]
    last <- cumsum(counts)
    asc[last[last < n]] <- TRUE
    ok <- all(asc)
  }
  if (!ok) for (j in seq_along(knots)) {
    k <- knots[[j]]
    s <- score[[j]]
    n <- counts[j]
    if (length(s) != n)
      stop_arg("`%s[[%d]]` has %d values but `%s[[%d]]` has %d: one score per candidate knot",
               sname, j, length(s), kname, j, n)
    if (n > 1L && any(k[-1L] <= k[-n])) {
      # not strictly ascending: sort, then look for repeats
      if (is.unsorted(k)) {
        o <- order(k)
        k <- k[o]
        s <- s[o]
      }
      if (any(k[-1L] == k[-n])) stop_arg("`%s[[%d]]` contains repeated knots", kname, j)
    }
    knots[[j]] <- k
    score[[j]] <- s
  }
  list(knots = knots, score = score)
}

# The candidates of one group as the scan reads them: the knots (each
# covariate's ascending, finite, without repeats) and their scores, with the
# counts, the rows of the tables (ld = the largest count) and the total.
candidate_shape <- function(knots, score) {
  counts <- lengths(knots, use.names = FALSE)
  list(knots = knots, score = score, counts = counts, ld = if (length(counts)) max(counts) else 0,
       total = sum(as.numeric(counts)))
}

# The covariates of both groups against their candidate knots. A covariate
# that is constant in a group cannot have a slope there: error, unless
# `constant_ok` says it may be (a factor's indicator, whose coefficient in a
# group that lacks its level is aliased, as lm() takes it). A knot t
# is only useful strictly inside the range of its covariate in its group:
# at or below the smallest value its basis column is constant (aliased with
# the intercept), at or above the largest it is zero, so it changes no fit
# and could still be reported as chosen. Such knots are never chosen (their
# score becomes NA, the tables keep their shape), with one warning naming
# them all. `xs` and `gs` hold the two groups' covariate matrices and
# candidate tables; returns the two groups' scores.
check_knot_ranges <- function(xs, gs, names, constant_ok = logical(length(names))) {
  outside <- character(0)
  scores <- list(gs[[1L]]$score, gs[[2L]]$score)
  for (g in 1:2) {
    x <- xs[[g]]
    knots <- gs[[g]]$knots
    for (j in seq_along(names)) {
      v <- x[, j]
      lo <- min(v)
      hi <- max(v)
      if (lo == hi && !constant_ok[j])
        stop_arg("covariate '%s' is constant in group %d (`x%d[, %d]`): its slope cannot be estimated",
                 names[j], g - 1L, g - 1L, j)
      k <- knots[[j]]
      if (length(k) && (k[1L] <= lo || k[length(k)] >= hi)) {
        bad <- k <= lo | k >= hi
        scores[[g]][[j]][bad] <- NA_real_
        outside <- c(outside, sprintf("group %d, %s (range %s to %s): %s", g - 1L, names[j],
                                      format(lo), format(hi), paste(vapply(k[bad], format, ""), collapse = ", ")))
      }
    }
  }
  if (length(outside))
    warning("candidate knots at or outside the range of their covariate change no fit and are ",
            "never chosen: ", paste(outside, collapse = "; "), call. = FALSE)
  scores
}

# The knot or score table of one group: ld x ncov, column j filled from the
# j-th vector, padded with NA (the scan never reads past a column's count).
fill_table <- function(v, ld, ncov) {
  flat <- unlist(v, use.names = FALSE)
  if (length(flat) == ld * ncov) {
    dim(flat) <- c(ld, ncov)
    return(flat)
  }
  tab <- matrix(NA_real_, ld, ncov)
  for (j in seq_len(ncov)) {
    k <- length(v[[j]])
    if (k > 0L) tab[seq_len(k), j] <- v[[j]]
  }
  tab
}

# The cut-offs: numeric, none missing, in ascending order (ties allowed).
# The scan rewrites only the leading rows of each working column, so only an
# ascending list makes each criterion belong to exactly the knots chosen at
# its cut-off; unsorted cut-offs are refused rather than silently reordered,
# because the rows of the criteria table follow the cut-offs.
check_cutoff <- function(cutoff) {
  if (!is.numeric(cutoff) || !is.null(dim(cutoff)))
    stop_arg("`cutoff` must be a numeric vector")
  if (anyNA(cutoff)) stop_arg("`cutoff` contains missing or NaN values")
  if (is.unsorted(cutoff)) stop_arg("`cutoff` must be in ascending order")
  as.double(cutoff)
}

# The rank tolerance of the least-squares fits: a column is dropped when its
# part not explained by the columns before it is below tol times its norm.
# 0 would keep columns that are collinear up to rounding, 1 or more would
# drop every column but the first; neither gives a meaningful rank.
check_tol <- function(tol) {
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol <= 0 || tol >= 1)
    stop_arg("`tol` must be a single number between 0 and 1 (exclusive)")
  as.double(tol)
}

# Every count the native scan holds in 32 bits, and every argument length
# .Fortran accepts (it takes no long vectors), must fit in a 32-bit signed
# integer. The arithmetic here is in doubles, so it cannot overflow itself.
#   n: observations of the two groups; ncov: covariates;
#   ld, total: rows of the knot tables and total candidates of the two groups;
#   ncutoff: number of cut-offs.
check_counts <- function(n, ncov, ld, total, ncutoff) {
  n <- as.numeric(n)
  if (n[1L] + n[2L] > max_count)
    stop_arg("the two groups have %.0f observations together; at most %d are possible",
             n[1L] + n[2L], max_count)
  for (g in 1:2) {
    if (n[g] * ncov > max_count)
      stop_arg("`x%d` has %.0f entries; at most %d are possible", g - 1L, n[g] * ncov, max_count)
    if (total[g] + ncov + 1 > max_count)
      stop_arg("group %d has %.0f candidate knots; a design matrix of more than %d columns is not possible",
               g - 1L, total[g], max_count)
    if (as.numeric(ld[g]) * ncov > max_count)
      stop_arg("`knots%d` needs a table of %.0f entries; at most %d are possible",
               g - 1L, as.numeric(ld[g]) * ncov, max_count)
  }
  if (ncutoff + 1 > max_count)
    stop_arg("`cutoff` has %.0f values; at most %d are possible", as.numeric(ncutoff), max_count - 1)
  invisible(TRUE)
}

# Whether v is one whole number, `min` or more: the test of every count
# argument, whose messages differ only in what else the argument may be.
is_count <- function(v, min = 1)
  is.numeric(v) && length(v) == 1L && is.finite(v) && v >= min && v == round(v)

# A count argument (replicates, batch sizes, grid sizes): one whole number,
# `min` or more, that fits the 32-bit integers it is held in. `what` names
# the things counted in the message for a count beyond that range.
check_count <- function(v, name, min = 1, what = "") {
  if (!is_count(v, min))
    stop_arg("`%s` must be a single whole number, %d or more", name, as.integer(min))
  if (v > max_count)
    stop_arg("`%s` is %.0f; at most %d%s are possible (and far fewer are needed)", name, v, max_count, what)
  as.integer(v)
}

# The seed of seeded parallel work (future.apply's future.seed): TRUE, or
# a whole number, or a whole L'Ecuyer-CMRG seed of seven.
check_seed <- function(seed) {
  if (!(isTRUE(seed) || (is.numeric(seed) && length(seed) %in% c(1L, 7L) && all_finite(seed) &&
                         all(seed == round(seed)))))
    stop_arg("`seed` must be TRUE (streams drawn from the current random-number state) or a whole number")
  seed
}

check_level <- function(level, name) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1)
    stop_arg("`%s` must be a single number between 0 and 1", name)
  invisible(level)
}

# The fields every method reads, checked once at the start of a method so
# that an object changed by hand (a field removed or replaced) is reported as
# such, and not as a failure deep inside data.frame() or lm's methods.
# `kind` is "scan", "fit" or "stability"; `arg` the argument's name.
check_object <- function(x, kind, arg = "x") {
  is_groups <- function(v) is.list(v) && all(c("group0", "group1") %in% names(v))
  scan_fields <- function(x) c(
    if (!is.data.frame(x$criteria) || !all(c("cutoff", "knots0", "knots1", "bic", "aic") %in% names(x$criteria)))
      "criteria",
    if (!is.list(x$bic) || !is.numeric(x$bic$row) || !is_groups(x$bic$knots)) "bic",
    if (!is.list(x$aic) || !is.numeric(x$aic$row) || !is_groups(x$aic$knots)) "aic",
    if (!is_groups(x$candidates) || !all(vapply(x$candidates[c("group0", "group1")], is.list, NA))) "candidates",
    if (!is.list(x$data) || !all(c("y0", "x0", "y1", "x1") %in% names(x$data))) "data",
    if (!is.character(x$covariates) || !length(x$covariates)) "covariates",
    if (!is.numeric(x$tol) || length(x$tol) != 1L) "tol")
  bad <- if (!is.list(x)) "(the object itself)" else switch(kind,
    scan = scan_fields(x),
    # a fit holds its scan whole
    fit = c(
      if (!is.list(x$scan)) "scan" else if (length(b <- scan_fields(x$scan))) paste0("scan$", b),
      if (!inherits(x$lm, "lm")) "lm",
      if (!is_groups(x$knots)) "knots",
      if (!is.list(x$refinement) || !is_groups(x$refinement$scan_knots)) "refinement",
      if (!is.list(x$groups) || length(x$groups$levels) != 2L) "groups",
      if (!inherits(x$terms, "terms")) "terms",
      if (!inherits(x$formula, "formula")) "formula",
      if (!is.data.frame(x$model)) "model",
      if (!is.list(x$settings) || !is.character(x$settings$criterion) || length(x$settings$criterion) != 1L ||
          !x$settings$criterion %in% c("bic", "aic"))
        "settings"),
    stability = c(
      if (!is.data.frame(x$frequencies)) "frequencies",
      if (!is.data.frame(x$counts)) "counts",
      if (!is.data.frame(x$agreement)) "agreement",
      if (!is.data.frame(x$failures)) "failures",
      if (!is.character(x$covariates)) "covariates",
      if (length(x$groups) != 2L) "groups",
      if (!is.numeric(x$B) || !is.numeric(x$successful)) "B",
      if (!is.list(x$ranges)) "ranges"))
  if (length(bad)) {
    what <- switch(kind, scan = "a select_knots() scan (\"quelmo_scan\")",
                   fit = "a fitted model of select_knots() (\"quelmo_fit\")",
                   stability = "a knot_stability() result (\"quelmo_stability\")")
    stop_arg("`%s` is not a valid %s: %s %s missing or damaged; refit the model rather than editing the object",
             arg, sub("^a ", "", what), paste0("`", bad, "`", collapse = ", "),
             if (length(bad) == 1L) "is" else "are")
  }
  invisible(x)
}
