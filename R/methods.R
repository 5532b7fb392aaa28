# print(), summary() and plot() for "quelmo_scan" objects.

format_knots <- function(k, digits) {
  if (length(k) == 0L) "none" else paste(format(k, digits = digits, trim = TRUE), collapse = ", ")
}

# One line per group: "cov: k1, k2; cov2: none".
format_choice <- function(knots, digits) {
  vapply(knots, function(g) {
    paste(paste0(names(g), ": ", vapply(g, format_knots, "", digits = digits)), collapse = "; ")
  }, "")
}

format_cutoff <- function(cutoff, digits) {
  ifelse(is.na(cutoff), "none", format(cutoff, digits = digits, trim = TRUE))
}

best_table <- function(object) {
  rows <- c(object$bic$row, object$aic$row)
  tab <- object$criteria[rows, , drop = FALSE]
  rownames(tab) <- c("lowest BIC", "lowest AIC")
  cbind(row = rows, tab)
}

# A criteria table for printing: cut-offs to `digits` significant digits
# ("none" for the model without knots), criteria to three decimals.
format_criteria <- function(tab, digits) {
  tab$cutoff <- format_cutoff(tab$cutoff, digits)
  tab$bic <- formatC(tab$bic, format = "f", digits = 3)
  tab$aic <- formatC(tab$aic, format = "f", digits = 3)
  tab
}

print.quelmo_scan <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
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

# Colours of the two criteria (colour-blind safe pair) and of the true knots.
plot_colours <- c(bic = "#D55E00", aic = "#0072B2", truth = "grey20", points = "grey50")

plot.quelmo_scan <- function(x, which = c("criteria", "data"), truth = NULL, log = NULL, ...) {
  which <- match.arg(which, several.ok = TRUE)
  ncov <- length(x$covariates)
  panels <- c(if ("criteria" %in% which) list(rep(1L, ncov)),
              if ("data" %in% which) list(seq_len(ncov), ncov + seq_len(ncov)))
  lay <- do.call(rbind, panels)
  if ("data" %in% which && "criteria" %in% which) lay[-1L, ] <- lay[-1L, ] + 1L
  old <- graphics::par(no.readonly = TRUE)
  grDevices::dev.hold()
  on.exit({
    grDevices::dev.flush()
    graphics::par(old)
  })
  graphics::layout(lay)
  graphics::par(mar = c(4.1, 4.1, 2.6, 1.1), mgp = c(2.4, 0.8, 0))
  if ("criteria" %in% which) plot_criteria(x, log)
  if ("data" %in% which) plot_groups(x, truth)
  invisible(x)
}

# BIC and AIC against the cut-off. The model without knots and cut-offs of
# -Inf stand at the left edge, cut-offs of +Inf at the right edge. Cut-offs
# that span several orders of magnitude (p-values, typically) get a log axis.
plot_criteria <- function(x, log) {
  crit <- x$criteria
  cut <- crit$cutoff
  fin <- is.finite(cut)
  if (is.null(log)) log <- any(fin) && all(cut[fin] > 0) && max(cut[fin]) / min(cut[fin]) > 1e3
  else if (log && any(fin & cut <= 0)) log <- FALSE
  tr <- if (log) log10 else identity
  r <- if (any(fin)) range(tr(cut[fin])) else c(0, 1)
  if (r[1L] == r[2L]) r <- r + c(-0.5, 0.5)
  pad <- 0.06 * diff(r)
  pos <- ifelse(fin, tr(cut), ifelse(!is.na(cut) & cut > 0, r[2L] + pad, r[1L] - pad))
  vals <- c(crit$bic, crit$aic)
  yr <- if (any(is.finite(vals))) range(vals[is.finite(vals)]) else c(0, 1)

  graphics::plot(NA, xlim = c(r[1L] - pad, r[2L] + pad), ylim = yr, xaxt = "n",
                 xlab = if (log) "score cut-off (log scale)" else "score cut-off",
                 ylab = "criterion", main = "Information criteria over the cut-offs")
  at <- pretty(r)
  at <- at[at >= r[1L] - pad & at <= r[2L] + pad]
  graphics::axis(1, at = at, labels = if (log) paste0("1e", at) else format(at))
  graphics::axis(1, at = r[1L] - pad, labels = "none", tick = TRUE, col.axis = "grey30", font = 3)
  for (crit_name in c("bic", "aic")) {
    v <- crit[[crit_name]]
    col <- plot_colours[[crit_name]]
    graphics::lines(pos, v, type = "o", pch = 20, cex = 0.7, col = col)
    b <- x[[crit_name]]$row
    graphics::points(pos[b], v[b], pch = 21, cex = 2, lwd = 2, col = col, bg = "white")
    graphics::points(pos[b], v[b], pch = 19, cex = 0.8, col = col)
  }
  labels <- sprintf("%s (min %s at cut-off %s)", c("BIC", "AIC"),
                    format(c(x$bic$value, x$aic$value), digits = 6),
                    format_cutoff(c(x$bic$cutoff, x$aic$cutoff), 3))
  graphics::legend("topright", legend = labels, col = plot_colours[c("bic", "aic")], pch = 19, lty = 1,
                   bty = "n", cex = 0.85)
}

# Response against each covariate, one row of panels per group, with the
# knots of the lowest BIC (solid, marked on the lower edge), of the lowest AIC
# (dashed, marked on the upper edge) and, when given, the true knots (dotted).
plot_groups <- function(x, truth) {
  for (g in 0:1) {
    grp <- paste0("group", g)
    y <- x$data[[paste0("y", g)]]
    xx <- x$data[[paste0("x", g)]]
    for (j in seq_along(x$covariates)) {
      cov <- x$covariates[j]
      graphics::plot(xx[, j], y, pch = 16, cex = 0.6, col = plot_colours[["points"]],
                     xlab = cov, ylab = "response", main = sprintf("group %d: response by %s", g, cov))
      tk <- truth_knots(truth, grp, cov, j)
      if (length(tk)) graphics::abline(v = tk, col = plot_colours[["truth"]], lty = 3, lwd = 2)
      # Knots chosen by both criteria share a line; the markers on the lower
      # (BIC) and upper (AIC) edge still show each criterion's choice.
      kb <- x$bic$knots[[grp]][[j]]
      ka <- x$aic$knots[[grp]][[j]]
      usr <- graphics::par("usr")
      graphics::abline(v = ka, col = plot_colours[["aic"]], lty = 2, lwd = 1.5)
      graphics::abline(v = kb, col = plot_colours[["bic"]], lty = 1, lwd = 1.5)
      graphics::points(kb, rep(usr[3L], length(kb)), pch = 17, col = plot_colours[["bic"]], xpd = TRUE)
      graphics::points(ka, rep(usr[4L], length(ka)), pch = 25, col = plot_colours[["aic"]],
                       bg = plot_colours[["aic"]], xpd = TRUE)
      if (g == 0L && j == 1L)
        graphics::legend("topleft", legend = c("lowest BIC", "lowest AIC", if (!is.null(truth)) "true"),
                         col = plot_colours[c("bic", "aic", if (!is.null(truth)) "truth")],
                         lty = c(1, 2, if (!is.null(truth)) 3), lwd = c(1.5, 1.5, if (!is.null(truth)) 2),
                         pch = c(17, 25, if (!is.null(truth)) NA), pt.bg = plot_colours[["aic"]],
                         bty = "n", cex = 0.8, inset = c(0.01, 0.03))
    }
  }
}

# The true knots of one group and covariate from a list(group0 = list(...),
# group1 = list(...)) whose inner lists are named by covariate or in
# covariate order.
truth_knots <- function(truth, grp, cov, j) {
  if (is.null(truth)) return(numeric(0))
  t <- truth[[grp]]
  if (is.null(t)) return(numeric(0))
  k <- if (!is.null(names(t)) && cov %in% names(t)) t[[cov]] else if (j <= length(t)) t[[j]] else NULL
  as.numeric(k)
}
