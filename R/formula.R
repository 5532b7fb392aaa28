# The formula method of select_knots(): the model frame as lm() builds it,
# the two groups, and the covariates the spline model can carry into
# predict(). It hands the groups' data to quelmo_pipeline() and turns the
# chosen model into a "quelmo_fit" (fit.R).
#
# Covariate policy. Every term of the right-hand side must be a single
# numeric column: a variable, or an elementwise function of variables such as
# log(z) or I(z^2). model.frame() re-evaluates such a term on new data through
# the terms object, so predict() sees the covariate on the scale the knots
# were placed on. Refused, with the term named: factors, character and logical
# covariates (a knot has no meaning for them), interactions (the model is
# additive in the covariates within each group), matrix-valued terms such as
# poly(), ns(), bs() or scale() (several columns, or a transformation that
# depends on the data it was fitted to), offsets, and a formula without an
# intercept (each group always has its own). The response may be transformed
# (log(y)), but must be one numeric column.

select_knots.formula <- function(formula, data, group, subset, weights, na.action, candidates = NULL,
                                 score = NULL, criterion = c("bic", "aic"), cutoff = NULL,
                                 tol = 1e-7, refine = TRUE, chunks = NULL,
                                 variance = c("shared", "group", "choose"), share = "none", ...) {
  call <- match.call()
  call[[1L]] <- as.name("select_knots")
  # Arguments of lm() or glm() that this model has no place for are refused
  # with what to do instead, and any other argument with its name: neither
  # is dropped with a warning, which would leave a fit that reads as if it
  # had used them.
  dots <- match.call(expand.dots = FALSE)$...
  if ("offset" %in% names(dots))
    stop_arg(offset_refusal("`offset`", formula, dots$offset))
  if ("family" %in% names(dots))
    stop_arg(paste("`family` is not supported: quelmo fits Gaussian least squares (one error variance",
                   "shared by both groups); remove `family`, or transform the response (log(y) ~ z)",
                   "to fit another scale"))
  refuse_dots(dots, "select_knots() with a formula", setdiff(names(formals(select_knots.formula)), "..."))
  criterion <- match_choice(criterion, c("bic", "aic"), "criterion")
  variance <- match_choice(variance, c("shared", "group", "choose"), "variance")
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop_arg("`formula` must be a two-sided formula such as y ~ z1 + z2")
  if (missing(group))
    stop_arg("`group` is missing: give the variable (or a vector) that splits the rows into the two groups")
  if (!is.logical(refine) || length(refine) != 1L || is.na(refine))
    stop_arg("`refine` must be TRUE or FALSE")
  if (!missing(na.action) && !is.null(na.action) &&
      !is.function(tryCatch(match.fun(na.action), error = function(e) NULL)))
    stop_arg("`na.action` must be a function such as na.omit or na.exclude, or the name of one")
  data_given <- !missing(data)
  if (data_given && !is.null(data) && !is.list(data) && !is.environment(data))
    stop_arg("`data` must be a data frame, a list or an environment")

  # The group is a variable (evaluated in data like the formula's); a single
  # string that names a column of data stands for that column, also when a
  # variable holds it (group_column()).
  group_expr <- substitute(group)
  pf <- parent.frame()
  group_expr <- group_column(group_expr, if (data_given) data, pf)
  group_var <- if (is.name(group_expr)) as.character(group_expr) else NULL
  formula <- drop_group_from_dot(formula, if (data_given) data, group_var)

  mf <- match.call(expand.dots = FALSE)
  m <- match(c("formula", "data", "subset", "weights", "na.action", "group"), names(mf), 0L)
  mf <- mf[c(1L, m)]
  mf$formula <- formula
  mf$group <- group_expr
  mf[[1L]] <- quote(stats::model.frame)
  sources <- list(formula = formula, group = group_expr, subset = mf$subset)
  mf <- tryCatch(eval(mf, pf), error = function(e) {
    msg <- conditionMessage(e)
    if (grepl("'(group)'", msg, fixed = TRUE)) {
      if (grepl("lengths differ", msg, fixed = TRUE))
        stop_arg("`group` must have one value per row of the data")
      stop_arg("`group` must be a factor, logical, numeric or character vector")
    }
    if (identical(msg, gettext("missing values in object", domain = "R-stats")))
      stop_arg(paste("`na.action` stopped at missing values of the response, a covariate or the group;",
                     "use `na.action = na.omit` or `na.exclude` to drop their rows"))
    # a misspelt variable, in the formula, `group` or `subset`
    unfound <- unfound_variable(msg)
    said <- if (!is.null(unfound)) no_variable(unfound, if (data_given) data, sources)
    if (!is.null(said)) stop_arg(said)
    stop(e)
  })
  mt <- attr(mf, "terms")
  if (!is.null(attr(mt, "offset"))) {
    off <- attr(mt, "variables")[[1L + attr(mt, "offset")[1L]]]
    stop_arg(offset_refusal(sprintf("the term `%s`", deparse1(off)), formula, off[[2L]],
                            attr(mt, "term.labels")))
  }
  if (is.null(mf[["(group)"]]))
    stop_arg("`group` is NULL: give the variable (or a vector) that splits the rows into the two groups")
  if (nrow(mf) == 0L)
    stop_arg("no observations are left for the model: `subset` and `na.action` removed every row")

  y <- model_response(mf, mt)
  x <- model_covariates(mf, mt)
  grp <- model_groups(mf[["(group)"]], group_var)
  w <- model_weights(mf)
  covs <- colnames(x)
  parametric <- attr(x, "parametric")
  linear <- names(parametric)
  in0 <- grp$index == 1L
  rows <- original_rows(mf, if (data_given) data)
  check_within_groups(x, in0, grp, linear)
  raw <- raw_variables(mt, group_expr, if (data_given) data, environment(formula), rows,
                       attr(mf, "row.names"), grp)

  y0 <- y[in0]
  y1 <- y[!in0]
  x0 <- x[in0, , drop = FALSE]
  x1 <- x[!in0, , drop = FALSE]
  rownames(x0) <- rownames(x1) <- NULL
  # From here on the groups' own copies are the data: the search and the
  # refit read them (the refit writes the lm's rows back in the model
  # frame's order), so the response and the covariate matrix of all rows
  # are let go rather than held through the search.
  classes <- attr(x, "classes")
  rm(x, y)
  given <- check_pipeline_inputs(candidates, score, grp, setdiff(covs, linear))
  share <- check_share(share, covs, linear)
  given <- add_linear_columns(given, covs, linear)
  if (!is.null(cutoff)) cutoff <- check_cutoff(cutoff)
  tol <- check_tol(tol)
  chunks <- check_chunks(chunks)
  p <- in_caller_terms(quelmo_pipeline(y0, x0, y1, x1, candidates = given$candidates, score = given$score,
                                       criterion = criterion, cutoff = cutoff, tol = tol,
                                       refine = refine, chunks = chunks, linear = linear, variance = variance,
                                       share = share,
                                       w0 = if (!is.null(w)) w[in0], w1 = if (!is.null(w)) w[!in0]),
                       grp, covs)
  new_quelmo_fit(p, call = call, formula = formula, terms = mt, model = mf, classes = classes,
                 groups = grp, group_expr = group_expr,
                 frame_rows = rows,
                 data_vars = if (data_given && !is.environment(data)) names(data), raw = raw, weights = w,
                 parametric = parametric)
}

# The prior weights of the model frame: NULL, or positive finite numbers,
# one per row, as lm() takes them (each row's squared residual counts w
# times). Zero weights, which lm() treats as rows left out, are refused:
# leave such rows out with `subset`.
model_weights <- function(mf) {
  w <- stats::model.weights(mf)
  if (is.null(w)) return(NULL)
  if (!is.numeric(w) || !is.null(dim(w)))
    stop_arg("`weights` must be a numeric vector with one weight per row")
  if (anyNA(w))
    stop_arg("`weights` has missing values; use `na.action = na.omit` or `na.exclude` to drop their rows")
  if (any(!is.finite(w)) || any(w <= 0))
    stop_arg("`weights` must be positive and finite; leave out rows of weight zero with `subset`")
  as.double(w)
}

# The factor columns' empty candidate lists beside a covariate list of the
# numeric covariates (`given` from check_pipeline_inputs()): factor columns
# enter without knots, whatever the candidates of the others.
add_linear_columns <- function(given, covs, linear) {
  if (!length(linear)) return(given)
  pad <- function(l, empty) {
    out <- stats::setNames(rep(list(empty), length(covs)), covs)
    out[names(l)] <- l
    out
  }
  if (is.list(given$candidates))
    given$candidates <- lapply(given$candidates, pad, empty = numeric(0))
  if (is.list(given$score) && !is.function(given$score))
    given$score <- lapply(given$score, pad, empty = numeric(0))
  given
}

# The raw variables of the model frame's rows, for the lm of the fit (its
# formula reads the variables, not the frame's terms: pmax(log(z) - 1.2, 0)
# needs z). Each variable of the terms and of the group expression comes
# from data, else from the formula's environment; a variable of as many
# values as data has rows is cut to the frame's rows (`rows`), anything
# else (a constant, a function) is left for the lm to find in the formula's
# environment. A group given as a vector of values is the column `group`.
raw_variables <- function(mt, group_expr, data, env, rows, row_names, groups) {
  vars <- unique(c(all.vars(attr(mt, "variables")), all.vars(group_expr)))
  from_data <- !is.null(data) && !is.environment(data)
  n <- if (from_data) NROW(if (is.data.frame(data)) data[[1L]] else data[[1L]]) else NA_integer_
  if (is.data.frame(data)) n <- nrow(data)
  vals <- list()
  for (v in vars) {
    val <- if (from_data && v %in% names(data)) data[[v]] else
      if (is.environment(data) && exists(v, envir = data)) get(v, envir = data) else
        if (exists(v, envir = env)) get(v, envir = env) else NULL
    if (is.null(val) || is.function(val)) next
    vals[[v]] <- val
  }
  if (is.na(n)) {
    len <- vapply(vals, NROW, 0L)
    n <- if (length(len)) max(len) else length(rows)
  }
  out <- list()
  for (v in names(vals)) {
    val <- vals[[v]]
    if (NROW(val) != n) next
    out[[v]] <- if (is.null(dim(val))) val[rows] else val[rows, , drop = FALSE]
  }
  if (is.null(groups$var) && !(is.call(group_expr) && length(all.vars(group_expr)) &&
                                 all(all.vars(group_expr) %in% names(out))))
    out$group <- groups$values[groups$index]
  attr(out, "row.names") <- row_names
  class(out) <- "data.frame"
  out
}

# A formula written as a string, as lm("y ~ z1 + z2", data) takes it: the
# string becomes the formula (in the caller's environment) and the call goes
# to the formula method with every other argument as it was written. Any
# other string goes to the matrix interface, whose check of `y0` names
# it, unless the call has the formula method's `data` or `group`.
select_knots.character <- function(y0, ...) {
  if (missing(y0)) {
    # written `formula = "y ~ z"`, as lm() takes it: the string goes first
    call <- match.call()
    if (!("formula" %in% names(call))) return(NextMethod())
    y0 <- eval(call$formula, parent.frame())
    call$formula <- NULL
    call[[1L]] <- quote(select_knots)
    call <- as.call(append(as.list(call), list(y0), after = 1L))
    return(eval(call, parent.frame()))
  }
  f <- if (length(y0) == 1L && !is.na(y0)) tryCatch(stats::as.formula(y0, env = parent.frame()), error = function(e) NULL)
  if (!inherits(f, "formula") || length(f) != 3L) {
    if (!any(c("data", "group") %in% names(match.call(expand.dots = FALSE)$...))) return(NextMethod())
    stop_arg("`formula` written as a string must be a two-sided formula such as \"y ~ z1 + z2\"")
  }
  call <- match.call()
  call[[1L]] <- quote(select_knots)
  call[[2L]] <- str2lang(y0)  # evaluated in the caller's frame, as a formula written there
  names(call)[2L] <- ""
  eval(call, parent.frame())
}

# The message refusing an offset (the argument or a term of the formula,
# `what`): the model has no term of fixed coefficient, but subtracting the
# offset from the response fits the same model. The advice writes the
# caller's formula that way, with `labels` (the formula's other terms) or
# its right-hand side.
offset_refusal <- function(what, formula, offset, labels = NULL) {
  advice <- ""
  if (inherits(formula, "formula") && length(formula) == 3L && !is.null(offset)) {
    rhs <- if (is.null(labels)) deparse1(formula[[3L]]) else if (length(labels)) paste(labels, collapse = " + ") else "..."
    advice <- sprintf(", as in I(%s - %s) ~ %s", deparse1(formula[[2L]]), deparse1(offset), rhs)
  }
  sprintf("%s is not supported: subtract the offset from the response instead%s", what, advice)
}

# The variable that an error of model.frame() could not find, or NULL for
# any other error: "object 'x' not found" in R's words (in the language of
# the session), or a variable that is a function ("invalid type (closure)
# for variable 'df'"), as a misspelt name that happens to name a function
# is. A function carries attribute "is_function".
unfound_variable <- function(msg) {
  grab <- function(template, domain, which) {
    for (t in unique(c(template, gettext(template, domain = domain)))) {
      parts <- strsplit(t, "%s", fixed = TRUE)[[1L]]
      if (length(parts) != which + 1L) next
      rx <- paste0("^", paste(gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", parts), collapse = "(.+?)"), "$")
      m <- regmatches(msg, regexec(rx, msg, perl = TRUE))[[1L]]
      if (length(m)) return(m[-1L])
    }
    NULL
  }
  m <- grab("object '%s' not found", "R", 1L)
  if (!is.null(m)) return(m[1L])
  m <- grab("invalid type (%s) for variable '%s'", "R-stats", 2L)
  if (!is.null(m) && m[1L] %in% c("closure", "builtin", "special"))
    return(structure(m[2L], is_function = TRUE))
  NULL
}

# The message for a variable found neither in `data` nor in the formula's
# environment, with the names of data close to it (or all of them, when
# there are few and none is close). `sources` are the formula, the group
# expression and the subset expression, to say which of them named it; a
# name that none of them holds (a variable missing inside a function of
# the caller's) gives NULL, and model.frame()'s own error stands.
no_variable <- function(name, data, sources) {
  where <- c(formula = "named in the formula", group = "named by `group`", subset = "named in `subset`")
  named <- vapply(names(where), function(s) !is.null(sources[[s]]) && name %in% all.vars(sources[[s]]), NA)
  if (!any(named)) return(NULL)
  note <- c(where[named][1L], if (isTRUE(attr(name, "is_function"))) sprintf("the only `%s` found is a function", name))
  note <- sprintf(" (%s)", paste(note, collapse = "; "))
  if (is.null(data))
    return(sprintf("there is no variable `%s`%s: no `data` was given, and the formula's environment has none of that name",
                   name, note))
  cols <- if (is.environment(data)) ls(data) else names(data)
  close <- close_names(name, cols)
  hint <- if (length(close) == 1L) sprintf("; did you mean `%s`?", close) else
    if (length(close)) sprintf("; did you mean one of %s?", paste0("`", close, "`", collapse = ", ")) else
    if (length(cols) && length(cols) <= 10L) sprintf("; its variables are %s", paste(cols, collapse = ", ")) else ""
  sprintf("`data` has no variable `%s`%s%s", name, note, hint)
}

# `y ~ .` takes every column of data but the response; the group variable,
# when it is a column of data, is the split and not a covariate, so it is
# taken out of the expanded formula.
drop_group_from_dot <- function(formula, data, group_var) {
  if (!("." %in% all.vars(formula[[3L]])) || is.null(data) || is.null(group_var) ||
      !(is.data.frame(data) || is.list(data)) || !(group_var %in% names(data)))
    return(formula)
  tt <- stats::terms(formula, data = data)
  labels <- attr(tt, "term.labels")
  if (!(group_var %in% labels)) return(formula)
  keep <- labels[labels != group_var]
  out <- stats::reformulate(if (length(keep)) keep else "1", response = formula[[2L]],
                            intercept = attr(tt, "intercept") == 1L)
  environment(out) <- environment(formula)
  out
}

# The response: one numeric column.
model_response <- function(mf, mt) {
  if (attr(mt, "response") != 1L) stop_arg("`formula` needs a response on its left-hand side")
  # the model frame's first column, as model.response() takes it, without
  # the names it would give it: the row names as one string per row (for
  # 1e6 rows about 60 MB of strings and a copy of the response), which the
  # double vector below drops again
  y <- mf[[1L]]
  if (is.matrix(y) && ncol(y) == 1L) dim(y) <- NULL
  label <- deparse1(attr(mt, "variables")[[2L]])
  if (!is.numeric(y) || (!is.null(dim(y)) && NCOL(y) != 1L))
    stop_arg("the response `%s` must be a numeric vector", label)
  y <- as.double(y)
  if (anyNA(y))
    stop_arg("the response `%s` has missing values; use `na.action = na.omit` or `na.exclude` to drop their rows", label)
  if (any(is.infinite(y))) stop_arg("the response `%s` has infinite values", label)
  y
}

# The covariate matrix, one column per numeric term, named by the term
# labels, and for a factor, character or logical term one column per level
# but the first (its treatment-coded indicators, named as R names them:
# "Treatmentchilled"), which enter each group's model linearly, without
# knots. Attribute "parametric" describes those columns (NULL when there are
# none): for each column name, list(term, value, level), the term label, the
# level in the term's own type and as text; "classes" the date and time
# classes of the numeric ones.
model_covariates <- function(mf, mt) {
  labels <- attr(mt, "term.labels")
  if (length(labels) == 0L)
    stop_arg("the formula has no covariates: the model needs at least one numeric covariate on the right-hand side")
  if (attr(mt, "intercept") == 0L)
    stop_arg("the model always has an intercept in each group; remove `- 1` or `+ 0` from the formula")
  order <- attr(mt, "order")
  if (any(order > 1L))
    stop_arg("interactions are not supported: the term `%s` combines several variables; the model is additive in the covariates within each group",
             labels[order > 1L][1L])
  cols <- term_columns(mf, labels)
  if (!length(setdiff(colnames(cols), names(attr(cols, "parametric")))))
    stop_arg("the formula has no numeric covariate: the model needs at least one, with knots, beside %s",
             paste0("`", labels, "`", collapse = ", "))
  cols
}

# The columns of the covariate terms `labels` of model frame mf: a numeric
# term as one double column (a date or time on its numeric scale), a
# factor, character or logical term as the indicators of its levels but
# the first.
term_columns <- function(mf, labels) {
  n <- nrow(mf)
  out <- list()
  par <- list()
  lev_all <- list()
  cls <- list()
  for (lab in labels) {
    v <- term_value(mf, lab)
    if (is.factor(v) || is.character(v) || is.logical(v)) {
      if (anyNA(v))
        stop_arg("the covariate `%s` has missing values; use `na.action = na.omit` or `na.exclude` to drop their rows", lab)
      lev <- factor_levels(v)
      if (length(lev) < 2L)
        stop_arg("the covariate `%s` has a single value (%s): a factor needs at least two levels", lab,
                 as.character(lev[1L]))
      lev_all[[lab]] <- as.character(lev)
      for (L in lev[-1L]) {
        nm <- paste0(lab, as.character(L))
        out[[nm]] <- level_indicator(v, L)
        par[[nm]] <- list(term = lab, value = L, level = as.character(L))
      }
      next
    }
    if (is_time_class(v)) {
      cls[lab] <- list(covariate_class(v))
      v <- time_number(v)
    }
    if (!is.numeric(v)) stop_arg("the covariate `%s` must be numeric", lab)
    if (anyNA(v))
      stop_arg("the covariate `%s` has missing values; use `na.action = na.omit` or `na.exclude` to drop their rows", lab)
    if (any(is.infinite(v))) stop_arg("the covariate `%s` has infinite values", lab)
    out[[lab]] <- as.double(v)
  }
  # (no row names: the model frame keeps them, and the fit takes them from
  # there; as characters they would be the largest part of this matrix)
  x <- matrix(unlist(out, use.names = FALSE), n, length(out), dimnames = list(NULL, names(out)))
  if (length(par)) attr(x, "parametric") <- structure(par, levels = lev_all)
  if (length(cls)) attr(x, "classes") <- cls
  x
}

# The model frame's column of term `lab`, refused when it is a matrix.
term_value <- function(mf, lab) {
  v <- mf[[lab]]
  if (is.null(v)) v <- mf[[match_column(mf, lab)]]
  if (!is.null(dim(v)))
    stop_arg("the term `%s` is a matrix (%d column%s); each term must be one numeric column, so poly(), ns(), bs() and scale() are not supported",
             lab, NCOL(v), if (NCOL(v) == 1L) "" else "s")
  v
}

# 1 where a factor, character or logical covariate v is at level L, else 0.
level_indicator <- function(v, L) as.double(if (is.factor(v)) as.character(v) == L else v == L)

# The levels of a factor, character or logical covariate, first the
# reference: a factor's own levels that occur, sorted strings, FALSE before
# TRUE (as factor() orders them).
factor_levels <- function(v) {
  if (is.factor(v)) return(levels(droplevels(v)))
  sort(unique(v))
}

# The model frame's column of a term whose label and variable name differ:
# a name that is not syntactic is written in backticks in the term label
# (`a b`, `x\`y`) but is the bare name in the frame; otherwise they can
# differ in spacing.
match_column <- function(mf, label) {
  plain <- plain_label(label)
  if (!identical(plain, label) && plain %in% names(mf)) return(match(plain, names(mf)))
  norm <- function(s) gsub("[` ]", "", s)
  k <- match(norm(label), norm(names(mf)))
  if (is.na(k)) stop_arg("the term `%s` has no column of its own in the model frame; write it as a single variable or function of one", label)
  k
}

# The two groups. Factors keep their level order (unused levels dropped),
# logicals put FALSE first, numbers and character strings are sorted (as
# factor() sorts them). Returns list(var, levels (character), values (the
# two values in their original type), index (1 or 2 per row), n).
model_groups <- function(g, var) {
  if (is.null(g)) stop_arg("`group` is missing")
  if (!is.null(dim(g)) && NCOL(g) != 1L) stop_arg("`group` must be a vector, not a matrix")
  if (is.factor(g)) {
    g <- droplevels(g)
    lev <- levels(g)
    values <- factor(lev, levels = lev)
    index <- as.integer(g)
  } else if (is.logical(g)) {
    values <- sort(unique(g))
    lev <- as.character(values)
    index <- match(g, values)
  } else if (is.numeric(g) || is.character(g)) {
    g <- as.vector(g)
    values <- if (is.character(g)) levels(factor(g)) else sort(unique(g))
    lev <- as.character(values)
    if (anyDuplicated(lev)) lev <- format(values, digits = 17L, trim = TRUE)
    index <- match(g, values)
  } else {
    stop_arg("`group` must be a factor, logical, numeric or character vector, not %s",
             paste(class(g), collapse = "/"))
  }
  if (anyNA(index))
    stop_arg("`group` has missing values; use `na.action = na.omit` or `na.exclude` to drop their rows")
  if (length(lev) != 2L) {
    shown <- if (length(lev) > 10L) c(lev[1:10], "...") else lev
    stop_arg("`group` must have exactly two distinct values; found %d%s%s", length(lev),
             if (length(lev)) ": " else "", paste(shown, collapse = ", "))
  }
  list(var = var, levels = lev, values = values, index = index,
       n = c(sum(index == 1L), sum(index == 2L)))
}

# Positions in data of the model frame's rows (subset and na.action keep the
# row names of data). Automatic row names are integers, and are matched as
# such: as strings they would be one string per row of both tables.
original_rows <- function(mf, data) {
  rn <- attr(mf, "row.names")
  if (is.data.frame(data)) {
    dn <- attr(data, "row.names")
    k <- if (is.integer(rn) && is.integer(dn)) match(rn, dn) else match(as.character(rn), rownames(data))
    if (!anyNA(k)) return(k)
  }
  k <- if (is.integer(rn)) rn else suppressWarnings(as.integer(rn))
  if (anyNA(k)) seq_len(nrow(mf)) else k
}

# A covariate that does not vary within a group cannot have a slope or
# knots there; a group with fewer than two rows has no fit at all. (A
# factor's indicator may be constant in a group, a level the group lacks:
# its coefficient there is then aliased, as in lm().)
check_within_groups <- function(x, in0, groups, linear = character(0)) {
  for (g in 1:2) {
    rows <- if (g == 1L) in0 else !in0
    if (sum(rows) < 2L)
      stop_arg("there is %d observation where %s: each group needs at least two", sum(rows), group_phrase(groups, g))
    for (j in which(!colnames(x) %in% linear)) {
      v <- x[rows, j]
      if (all(v == v[1L]))
        stop_arg("the covariate `%s` is constant (%s) where %s: it needs at least two distinct values in each group",
                 colnames(x)[j], format(v[1L]), group_phrase(groups, g))
    }
  }
  invisible(TRUE)
}

# The candidates and the score of the formula call, checked once, in the
# caller's terms, for quelmo_pipeline(), which trusts them. Lists follow the
# one naming rule of per_group() and per_covariate(): by the group values or
# group0/group1, and by covariate term, in any order (or by position when
# unnamed).
#
#   candidates  NULL, one whole number (candidates per covariate and group)
#               or a list per covariate or per group (candidate_lists()),
#               whose knots come back in ascending order, so that nothing
#               downstream (the grid neighbours of the stepwise score, the
#               "local" rule, the scan's tables) depends on the order they
#               were written in
#   score       NULL, a rule name, a function(y, x, knots, tol) (its
#               signature checked before the first call) or per-group lists
#               of scores; given scores move with their candidates into
#               ascending order (their shape against the candidates is
#               checked by the pipeline, which checks a function's results
#               the same way)
# Returns list(candidates, score).
check_pipeline_inputs <- function(candidates, score, groups, covs) {
  bad_candidates <- paste("`candidates` must be NULL, a single whole number (1 or more) or a list of",
                          "candidate knots per covariate or per group")
  perm <- NULL
  if (is.numeric(candidates) && length(candidates) == 1L && is.null(dim(candidates))) {
    if (!is_count(candidates)) stop_arg(bad_candidates)
  } else if (is.list(candidates) && !is.data.frame(candidates)) {
    candidates <- candidate_lists(candidates, groups, covs)
    perm <- attr(candidates, "order")
    attr(candidates, "order") <- NULL
    if (all(vapply(c(candidates$group0, candidates$group1), is.null, NA))) candidates <- NULL
  } else if (!is.null(candidates)) {
    stop_arg(bad_candidates)
  }
  if (is.function(score)) {
    check_score_function(score)
  } else if (is.list(score) && !is.data.frame(score)) {
    score <- per_group(score, "score", groups$levels)
    for (g in 1:2) {
      lev <- groups$levels[g]
      s <- per_covariate(score[[g]], covs, sprintf("`score` for the group %s", group_phrase(groups, g)),
                         element = function(j) element_path("score", lev, covs[j]),
                         against = "must be the covariates", na_ok = TRUE,
                         bad_element = function(j)
                           sprintf("%s must hold numeric vectors; the one for `%s` is not",
                                   element_path("score", lev), covs[j]))
      # each score moves with its candidate into ascending order
      if (!is.null(perm))
        s <- Map(function(v, o) if (length(v) == length(o)) v[o] else v, s, perm[[g]])
      score[[g]] <- s
    }
  } else if (!is.null(score) && !(is.character(score) && length(score) == 1L && score %in% score_rules)) {
    stop_arg("`score` must be NULL, one of %s, a function(y, x, knots, tol) or a list of scores",
             paste0("\"", score_rules, "\"", collapse = ", "))
  }
  list(candidates = candidates, score = score)
}

# `candidates` given as a list, in one of two forms:
#   per covariate  list(<cov> = knots, ...), the same knots for both groups;
#   per group      list(<group value> = list(<cov> = knots, ...), ...), or
#                  named group0/group1.
# Named lists are told apart by their names: covariate terms, or group
# values (group0/group1); should the names be both, the group form is taken
# when every element is a list (or NULL). An unnamed list is per covariate
# when it has one element per covariate and none is a list, else per group
# (two elements, the first group's first). In either form NULL, or a
# covariate (or group) that a named list leaves out, stands for the default
# grid of that covariate in that group, and numeric(0) for no knots (the
# covariate then enters linearly). A number in a list is a knot, never a
# count. Returns list(group0 = list(<cov> = NULL or knots), group1 = ...),
# in the order of `covs`, each covariate's knots ascending, with attribute
# "order": the permutation that sorted each, for given scores.
candidate_lists <- function(v, groups, covs) {
  nm <- names(v)
  list_or_null <- vapply(v, function(e) is.null(e) || (is.list(e) && !is.data.frame(e)), NA)
  form <- if (is.null(nm)) {
    if (length(v) == length(covs) && !any(vapply(v, is.list, NA))) "covariate"
    else if (length(v) == 2L) "group"
    else stop_arg(paste("`candidates` without names must have one element per covariate (%s), each NULL or",
                        "knots, or two elements, a list of knots per covariate for each group"),
                  paste(covs, collapse = ", "))
  } else {
    k <- match(nm, covs)
    k[is.na(k)] <- match(nm[is.na(k)], vapply(covs, plain_label, "", USE.NAMES = FALSE))
    by_cov <- !anyNA(k) && !anyDuplicated(k)
    by_group <- !anyDuplicated(nm) && (all(nm %in% groups$levels) || all(nm %in% c("group0", "group1")))
    if (by_group && (!by_cov || all(list_or_null))) "group"
    else if (by_cov) "covariate"
    else stop_arg(paste("the names of `candidates` (%s) must be covariate terms (%s), for knots of both groups,",
                        "or the group values (%s) or group0, group1, for a list per group"),
                  paste(nm, collapse = ", "), paste(covs, collapse = ", "), paste(groups$levels, collapse = ", "))
  }
  # one list of knots per covariate, read and sorted; `path` names its
  # elements as the caller wrote them
  one <- function(k, what, path) {
    if (is.null(k)) k <- vector("list", length(covs))
    k <- per_covariate(k, covs, what, element = path, against = "must be the covariates", finite = TRUE,
                       partial = !is.null(names(k)), null = NULL)
    o <- lapply(k, function(e) if (length(e)) order(e) else integer(0))
    for (j in seq_along(covs)) {
      if (is.null(k[[j]])) next
      s <- k[[j]][o[[j]]]
      if (length(s) > 1L && any(s[-1L] == s[-length(s)])) stop_arg("%s contains repeated knots", path(j))
      k[[j]] <- s
    }
    list(knots = k, order = o)
  }
  if (form == "covariate") {
    k <- one(v, "`candidates`", function(j) element_path("candidates", covs[j]))
    out <- list(group0 = k$knots, group1 = k$knots)
    attr(out, "order") <- list(k$order, k$order)
    return(out)
  }
  v <- per_group(v, "candidates", groups$levels, partial = TRUE)
  out <- list(group0 = NULL, group1 = NULL)
  perm <- list()
  for (g in 1:2) {
    lev <- groups$levels[g]
    k <- one(v[[g]], sprintf("`candidates` for the group %s", group_phrase(groups, g)),
             function(j) element_path("candidates", lev, covs[j]))
    out[[g]] <- k$knots
    perm[[g]] <- k$order
  }
  attr(out, "order") <- perm
  out
}

# `group` given as one string that names a column of data, directly
# (group = "Insul") or through a variable or expression that holds the
# string (group = v in a loop over column names), stands for that column.
# A name that is a column of data is that column, as model.frame() takes it;
# any other expression is evaluated once here, as model.frame() would, and
# kept when it is not such a string.
group_column <- function(expr, data, env) {
  if (is.null(data) || !(is.list(data) || is.environment(data))) return(expr)
  cols <- names(data)
  if (is.character(expr)) {
    if (length(expr) == 1L && !is.na(expr) && expr %in% cols) return(as.name(expr))
    return(expr)
  }
  if (!is.name(expr) && !is.call(expr)) return(expr)
  if (is.name(expr) && as.character(expr) %in% cols) return(expr)
  v <- tryCatch(eval(expr, if (is.environment(data)) data else as.list(data), env),
                error = function(e) NULL)
  if (is.character(v) && length(v) == 1L && !is.na(v) && v %in% cols && is.null(dim(v)))
    return(as.name(v))
  expr
}

# Where a message of the shared pipeline, the scan or its helpers names an
# argument or a group of the two-group interface (`knots0[[2]]`,
# `score$group1`, "group 0"), the formula method's caller knows them as
# `candidates`, `score`, the covariate's term and the value of the group
# variable. in_caller_terms() evaluates `expr` and rewrites the message of
# any error or warning it raises into those terms; conditions that name
# none of them pass unchanged. A scan that failed (its criteria are NaN,
# which new_quelmo_scan() signals as a "quelmo_scan_failure" warning) is an
# error here: a model fitted on it would have no knots for no reason.
in_caller_terms <- function(expr, groups, covs) {
  map <- caller_names(groups, covs)
  rewrite <- function(m) {
    for (k in seq_along(map)) m <- gsub(names(map)[k], map[[k]], m, fixed = TRUE)
    # any other mention of a group by its number
    for (g in 1:2) m <- gsub(sprintf("\\bgroup %d\\b", g - 1L), paste("the group", group_phrase(groups, g)), m)
    m
  }
  withCallingHandlers(expr,
    warning = function(w) {
      m <- conditionMessage(w)
      if (inherits(w, "quelmo_scan_failure"))
        stop_arg("the knot scan failed, so no model was fitted: %s", rewrite(m))
      r <- rewrite(m)
      if (!identical(r, m)) {
        warning(r, call. = FALSE)
        invokeRestart("muffleWarning")
      }
    },
    error = function(e) {
      m <- conditionMessage(e)
      r <- rewrite(m)
      if (!identical(r, m)) stop(r, call. = FALSE)
    })
}

# A list element as the caller would write it: `candidates$ctrl$z1`, or
# `candidates[["non-USA"]][["a b"]]` for names that are not syntactic.
element_path <- function(arg, ...) {
  parts <- vapply(c(...), function(s) {
    s <- plain_label(s)
    if (identical(make.names(s), s)) paste0("$", s) else sprintf("[[\"%s\"]]", gsub("\"", "\\\\\"", s))
  }, "")
  path <- paste0(arg, paste(parts, collapse = ""))
  if (grepl("`", path, fixed = TRUE)) path else paste0("`", path, "`")
}

# The translation table of in_caller_terms(): internal wording (names), in
# the order in which they are tried (longer phrases first), and the
# caller's wording.
caller_names <- function(groups, covs) {
  from <- to <- character(0)
  add <- function(f, t) {
    from <<- c(from, f)
    to <<- c(to, t)
  }
  for (g in 1:2) {
    lev <- groups$levels[g]
    gi <- g - 1L
    phrase <- group_phrase(groups, g)
    for (j in seq_along(covs)) {
      add(sprintf("`candidates$group%d$%s`", gi, covs[j]), element_path("candidates", lev, covs[j]))
      add(sprintf("`knots%d[[%d]]`", gi, j), element_path("candidates", lev, covs[j]))
      add(sprintf("`score%d[[%d]]`", gi, j), element_path("score", lev, covs[j]))
      add(sprintf("in group %d (`x%d[, %d]`)", gi, gi, j), paste("where", phrase))
    }
    add(sprintf("the `score` function's result for group%d", gi),
        sprintf("the `score` function's result for %s", phrase))
    add(sprintf("`candidates$group%d`", gi), element_path("candidates", lev))
    add(sprintf("`score$group%d`", gi), element_path("score", lev))
    add(sprintf("`knots%d`", gi), element_path("candidates", lev))
    add(sprintf("`score%d`", gi), element_path("score", lev))
    add(sprintf("`x%d` has", gi), sprintf("the covariates where %s have", phrase))
    add(sprintf("group %d, ", gi), paste0(phrase, ", "))
  }
  # the two-group interface's own arguments, where no longer phrase named them
  for (g in 1:2) {
    phrase <- group_phrase(groups, g)
    add(sprintf("`x%d`", g - 1L), sprintf("the covariates where %s", phrase))
    add(sprintf("`y%d`", g - 1L), sprintf("the response where %s", phrase))
  }
  stats::setNames(as.list(to), from)
}
