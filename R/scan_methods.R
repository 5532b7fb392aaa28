# print() and summary() for "quelmo_scan" objects; plot() is in plot_scan.R.

best_table <- function(object) {
  rows <- c(object$bic$row, object$aic$row)
  tab <- object$criteria[rows, , drop = FALSE]
  rownames(tab) <- c("lowest BIC", "lowest AIC")
  cbind(row = rows, tab)
}

# The scan's group headings: the fit's group names ("Type = Quebec") when the
# scan is a fit's, else "group 0" and "group 1".
scan_group_titles <- function(x) if (!is.null(x$group_titles)) x$group_titles else group_title(NULL, 0:1)

# What the scan's criteria are, in a statistician's words.
scan_explanation <- function(n_cut) {
  c(sprintf(paste("Score scan of candidate knots over %d cut-off%s: at each cut-off every candidate knot whose",
                  "score is at or below it enters, and both groups are fitted by least squares with the knots at",
                  "their candidate places and scored together by AIC and BIC, with one shared error variance."),
            n_cut, if (n_cut == 1L) "" else "s"),
    paste("The knots' locations are taken as given (not counted as parameters) and the criteria are computed",
          "in single precision; the first row is the model without knots."))
}

print.quelmo_scan <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_object(x, "scan")
  n <- c(length(x$data$y0), length(x$data$y1))
  cand <- c(sum(lengths(x$candidates$group0$knots)), sum(lengths(x$candidates$group1$knots)))
  cat(strwrap(scan_explanation(nrow(x$criteria) - 1L)), sep = "\n")
  heads <- scan_group_titles(x)
  cat(sprintf("\n%d covariate%s (%s); %s: %d observations, %d candidate knots; %s: %d observations, %d candidate knots\n",
              length(x$covariates), if (length(x$covariates) == 1L) "" else "s", paste(x$covariates, collapse = ", "),
              heads[1L], n[1L], cand[1L], heads[2L], n[2L], cand[2L]))
  if (!is.null(x$group_titles))
    cat(strwrap(paste("The fit chose its own knots by the fitted model's criterion, each location counted",
                      "(AIC(fit), BIC(fit)); the scan's choices below are its candidates, not the fit's knots.")),
        sep = "\n")
  cat("\n")
  print(format_criteria(best_table(x), digits))
  for (crit in c("bic", "aic")) {
    cat("\nKnots of the scan's lowest ", toupper(crit), ":\n", sep = "")
    lines <- format_choice(x[[crit]]$knots, digits, fit_classes(x))
    cat(paste0("  ", heads, ": ", lines, "\n"), sep = "")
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
                 tol = object$tol, call = object$call, classes = fit_classes(object),
                 group_titles = scan_group_titles(object), cutoffs = nrow(object$criteria) - 1L),
            class = "summary.quelmo_scan")
}

print.summary.quelmo_scan <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  heads <- if (!is.null(x$group_titles)) x$group_titles else group_title(NULL, 0:1)
  cat("\n")
  if (!is.null(x$cutoffs)) cat(strwrap(scan_explanation(x$cutoffs)), sep = "\n")
  cat(sprintf("\nObservations: %s; rank tolerance %g\n",
              paste(heads, x$n, collapse = ", "), x$tol))
  cat("\nCriteria of every model (row 1: no knots):\n")
  print(format_criteria(x$criteria, digits))
  cat("\nBest models:\n")
  print(format_criteria(x$best, digits))
  cat("\nNumber of knots by group and covariate (candidates, chosen by the lowest BIC and AIC):\n")
  print(x$knots, row.names = FALSE)
  for (crit in c("bic", "aic")) {
    cat("\nKnots of the scan's lowest ", toupper(crit), ":\n", sep = "")
    cat(paste0("  ", heads, ": ", format_choice(x$chosen[[crit]], digits, x$classes), "\n"),
        sep = "")
  }
  invisible(x)
}
