# print() and summary() for "quelmo_scan" objects; plot() is in plot.R.

best_table <- function(object) {
  rows <- c(object$bic$row, object$aic$row)
  tab <- object$criteria[rows, , drop = FALSE]
  rownames(tab) <- c("lowest BIC", "lowest AIC")
  cbind(row = rows, tab)
}

print.quelmo_scan <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_object(x, "scan")
  n <- c(length(x$data$y0), length(x$data$y1))
  cand <- c(sum(lengths(x$candidates$group0$knots)), sum(lengths(x$candidates$group1$knots)))
  cat("Knot selection scan over", nrow(x$criteria) - 1L, "cut-offs\n")
  cat(sprintf("  %d covariates (%s); group 0: %d observations, %d candidate knots; group 1: %d observations, %d candidate knots\n",
              length(x$covariates), paste(x$covariates, collapse = ", "), n[1L], cand[1L], n[2L], cand[2L]))
  cat("\n")
  print(format_criteria(best_table(x), digits))
  for (crit in c("bic", "aic")) {
    cat("\nKnots of the lowest ", toupper(crit), ":\n", sep = "")
    lines <- format_choice(x[[crit]]$knots, digits)
    cat(paste0("  group ", 0:1, ": ", lines, "\n"), sep = "")
  }
  if (anyNA(x$criteria$bic) || anyNA(x$criteria$aic))
    cat("\nNaN criteria: ", sum(is.na(x$criteria$bic) | is.na(x$criteria$aic)), " models\n", sep = "")
  invisible(x)
}

summary.quelmo_scan <- function(object, ...) {
  check_object(object, "scan", "object")
  rows <- list()
  for (g in 0:1) {
    grp <- paste0("group", g)
    cand <- object$candidates[[grp]]$knots
    rows[[grp]] <- data.frame(group = g, covariate = object$covariates,
                              candidates = lengths(cand, use.names = FALSE),
                              bic = lengths(object$bic$knots[[grp]], use.names = FALSE),
                              aic = lengths(object$aic$knots[[grp]], use.names = FALSE),
                              stringsAsFactors = FALSE)
  }
  knots <- do.call(rbind, rows)
  rownames(knots) <- NULL
  structure(list(criteria = object$criteria, best = best_table(object), knots = knots,
                 chosen = list(bic = object$bic$knots, aic = object$aic$knots),
                 n = c(group0 = length(object$data$y0), group1 = length(object$data$y1)),
                 tol = object$tol, call = object$call),
            class = "summary.quelmo_scan")
}

print.summary.quelmo_scan <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\nObservations: group 0 %d, group 1 %d; rank tolerance %g\n", x$n[1L], x$n[2L], x$tol))
  cat("\nCriteria of every model (row 1: no knots):\n")
  print(format_criteria(x$criteria, digits))
  cat("\nBest models:\n")
  print(format_criteria(x$best, digits))
  cat("\nNumber of knots by group and covariate (candidates, chosen by the lowest BIC and AIC):\n")
  print(x$knots, row.names = FALSE)
  for (crit in c("bic", "aic")) {
    cat("\nKnots of the lowest ", toupper(crit), ":\n", sep = "")
    cat(paste0("  group ", 0:1, ": ", format_choice(x$chosen[[crit]], digits), "\n"), sep = "")
  }
  invisible(x)
}

# The fields every method reads, checked once at the start of a method so
# that an object changed by hand (a field removed or replaced) is reported as
# such, and not as a failure deep inside data.frame() or lm's methods.
# `kind` is "scan", "fit" or "stability"; `arg` the argument's name.
check_object <- function(x, kind, arg = "x") {
  is_groups <- function(v) is.list(v) && all(c("group0", "group1") %in% names(v))
  bad <- if (!is.list(x)) "(the object itself)" else switch(kind,
    scan = , fit = c(
      if (!is.data.frame(x$criteria) || !all(c("cutoff", "knots0", "knots1", "bic", "aic") %in% names(x$criteria)))
        "criteria",
      if (!is.list(x$bic) || !is.numeric(x$bic$row) || !is_groups(x$bic$knots)) "bic",
      if (!is.list(x$aic) || !is.numeric(x$aic$row) || !is_groups(x$aic$knots)) "aic",
      if (!is_groups(x$candidates) || !all(vapply(x$candidates[c("group0", "group1")], is.list, NA))) "candidates",
      if (!is.list(x$data) || !all(c("y0", "x0", "y1", "x1") %in% names(x$data))) "data",
      if (!is.character(x$covariates) || !length(x$covariates)) "covariates",
      if (!is.numeric(x$tol) || length(x$tol) != 1L) "tol",
      if (kind == "fit") c(
        if (!inherits(x$lm, "lm")) "lm",
        if (!is_groups(x$knots)) "knots",
        if (!is.list(x$refinement) || !is_groups(x$refinement$scan_knots)) "refinement",
        if (!is.list(x$groups) || length(x$groups$levels) != 2L) "groups",
        if (!inherits(x$terms, "terms")) "terms",
        if (!inherits(x$formula, "formula")) "formula",
        if (!is.character(x$criterion) || length(x$criterion) != 1L || !x$criterion %in% c("bic", "aic"))
          "criterion")),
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
