# print() and summary() for "quelmo_scan" objects; plot() is in plot_scan.R.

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
  heads <- group_title(NULL, 0:1)
  cat(sprintf("  %d covariates (%s); %s: %d observations, %d candidate knots; %s: %d observations, %d candidate knots\n",
              length(x$covariates), paste(x$covariates, collapse = ", "), heads[1L], n[1L], cand[1L],
              heads[2L], n[2L], cand[2L]))
  cat("\n")
  print(format_criteria(best_table(x), digits))
  for (crit in c("bic", "aic")) {
    cat("\nKnots of the lowest ", toupper(crit), ":\n", sep = "")
    lines <- format_choice(x[[crit]]$knots, digits, fit_classes(x))
    cat(paste0("  ", group_title(NULL, 0:1), ": ", lines, "\n"), sep = "")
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
                 tol = object$tol, call = object$call, classes = fit_classes(object)),
            class = "summary.quelmo_scan")
}

print.summary.quelmo_scan <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\nObservations: %s; rank tolerance %g\n",
              paste(group_title(NULL, 0:1), x$n, collapse = ", "), x$tol))
  cat("\nCriteria of every model (row 1: no knots):\n")
  print(format_criteria(x$criteria, digits))
  cat("\nBest models:\n")
  print(format_criteria(x$best, digits))
  cat("\nNumber of knots by group and covariate (candidates, chosen by the lowest BIC and AIC):\n")
  print(x$knots, row.names = FALSE)
  for (crit in c("bic", "aic")) {
    cat("\nKnots of the lowest ", toupper(crit), ":\n", sep = "")
    cat(paste0("  ", group_title(NULL, 0:1), ": ", format_choice(x$chosen[[crit]], digits, x$classes), "\n"),
        sep = "")
  }
  invisible(x)
}
