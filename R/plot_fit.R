# plot() for "quelmo_fit": the criteria panel and each covariate's fitted
# curves with their bands and knots (the page layout is in plot_layout.R).

plot.quelmo_fit <- function(x, which = c("criteria", "curves"), covariates = NULL, truth = NULL,
                            level = 0.95, log = NULL, ask = dev.interactive(), knot_intervals = FALSE, ...) {
  check_object(x, "fit")
  knot_iv <- plot_knot_intervals(x, knot_intervals, level)
  which <- check_which(which, c("criteria", "curves"))
  covs <- x$scan$covariates
  idx <- check_covariates(covariates, covs)
  log <- check_log(log)
  ask <- check_flag(ask, "ask")
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 || level >= 1)
    stop_arg("`level` must be a single number between 0 and 1")
  truth <- check_truth(truth, covs, fit_levels(x))

  curves <- if ("curves" %in% which) curve_data(x, idx, level, truth)
  pages <- if (!is.null(curves)) split_pages(idx, 8L) else list(integer(0))
  legend <- if (!is.null(curves)) curve_legend(x, curves, level)
  path <- NULL
  with_pages(length(pages), ask, function(p) {
    n <- length(pages[[p]])
    cols <- if (n) grid_columns(n) else 0L
    rows <- if (n) ceiling(n / cols) else 0L
    top <- "criteria" %in% which && p == 1L
    cex <- page_cex(rows, cols, top, if (rows > 1L) 1 else 0.9)
    strip <- if (n) legend_rows(cex, legend$legend) * 1.3 + 0.6 else 0
    page_layout(top, rows, cols, strip, top_height = if (rows > 1L) 1 else 0.9)
    graphics::par(cex = cex, mgp = c(2.1, 0.6, 0), tcl = -0.35, las = 1)
    if (top) path <<- plot_criteria(x$scan, log, used = fit_criterion(x),
                                    refined = if (isTRUE(x$refinement$refined)) x$refinement$criteria, cex = cex)
    for (j in pages[[p]]) {
      plot_curve(x, curves, covs[j])
      if (!is.null(knot_iv)) draw_knot_intervals(knot_iv, covs[j], group_colours)
    }
    if (n) {
      for (k in seq_len(rows * cols - n)) {
        graphics::par(mar = c(0, 0, 0, 0))
        graphics::plot.new()
      }
      draw_legend_strip(legend)
    } else {
      graphics::par(mar = c(0, 0, 0, 0))
      graphics::plot.new()
    }
  })
  if (is.null(path) && "criteria" %in% which) path <- criteria_path(x$scan, log)
  if (!is.null(path)) attr(path, "axis") <- NULL
  invisible(list(curves = curves$curves, residuals = curves$residuals, knots = curves$knots,
                 criteria = if ("criteria" %in% which) path))
}

# The two group values as text, for labels and for naming `truth`.
fit_levels <- function(x) {
  lv <- x$groups$levels
  if (is.null(lv) || length(lv) != 2L) c("0", "1") else as.character(lv)
}

group_labels <- function(x) {
  lv <- fit_levels(x)
  group_title(x$groups$var, lv)
}

# The curves of each group and covariate in `idx`, the other covariates held
# at the group's medians: a grid over the group's range of the covariate plus
# every knot in it (so the curve bends exactly at the knots), the confidence
# band of the fitted mean at `level`, the partial residuals (residual + the
# curve at the observation's covariate value) and the knots to mark.
curve_data <- function(x, idx, level, truth) {
  curves <- residuals <- knots <- list()
  for (g in 0:1) {
    grp <- paste0("group", g)
    xx <- x$scan$data[[paste0("x", g)]]
    y <- x$scan$data[[paste0("y", g)]]
    if (!length(y)) next
    med <- apply(xx, 2L, stats::median)
    res <- y - group_mean(x, g, xx, "none", level)$fit
    for (j in idx) {
      cov <- x$scan$covariates[j]
      final <- x$knots[[grp]][[cov]]
      scan <- if (isTRUE(x$refinement$refined)) setdiff(x$refinement$scan_knots[[grp]][[cov]], final) else numeric(0)
      true <- if (!is.null(truth)) truth[[grp]][[cov]] else numeric(0)
      r <- range(xx[, j])
      inside <- function(k) k[k >= r[1L] & k <= r[2L]]
      grid <- sort(unique(c(seq(r[1L], r[2L], length.out = 101L), inside(c(final, scan, true)))))
      at <- sort(unique(c(grid, xx[, j])))
      m <- matrix(med, length(at), length(med), byrow = TRUE)
      m[, j] <- at
      pr <- group_mean(x, g, m, "confidence", level)
      on_grid <- match(grid, at)
      curves[[length(curves) + 1L]] <- data.frame(covariate = cov, group = g, x = grid, pr[on_grid, , drop = FALSE],
                                                  row.names = NULL, stringsAsFactors = FALSE)
      at_obs <- pr$fit[match(xx[, j], at)]
      residuals[[length(residuals) + 1L]] <-
        data.frame(covariate = cov, group = g, observation = seq_along(y), x = xx[, j],
                   residual = res, partial = res + at_obs, stringsAsFactors = FALSE)
      kn <- list(final = final, scan = scan, true = true)
      kn <- kn[lengths(kn) > 0L]
      if (length(kn)) {
        kv <- unlist(kn, use.names = FALSE)
        mk <- matrix(med, length(kv), length(med), byrow = TRUE)
        mk[, j] <- kv
        kf <- group_mean(x, g, mk, "none", level)$fit
        knots[[length(knots) + 1L]] <-
          data.frame(covariate = cov, group = g, knot = kv, type = rep(names(kn), lengths(kn)),
                     fit = kf, stringsAsFactors = FALSE)
      }
    }
  }
  bind <- function(l, empty) if (length(l)) do.call(rbind, l) else empty
  list(curves = bind(curves, data.frame(covariate = character(0), group = integer(0), x = numeric(0),
                                        fit = numeric(0), lwr = numeric(0), upr = numeric(0))),
       residuals = bind(residuals, NULL),
       knots = bind(knots, data.frame(covariate = character(0), group = integer(0), knot = numeric(0),
                                      type = character(0), fit = numeric(0), stringsAsFactors = FALSE)))
}

curve_legend <- function(x, curves, level) {
  lab <- group_labels(x)
  types <- unique(curves$knots$type)
  fill <- grDevices::adjustcolor("grey40", alpha.f = 0.25)
  leg <- list(legend = c(lab, paste(format_percent(level, digits = 6), "confidence band"), "partial residuals", "chosen knots"),
              col = c(group_colours, fill, "grey40", "grey10"),
              lty = c(1, 1, NA, NA, NA), lwd = c(2, 2, NA, NA, NA),
              pch = c(NA, NA, 15, 16, 21), pt.cex = c(1, 1, 2, 0.8, 1.2), pt.bg = c(NA, NA, NA, NA, "grey60"))
  if ("scan" %in% types) {
    leg$legend <- c(leg$legend, "scan's knots (before refinement)")
    leg$col <- c(leg$col, "grey10")
    leg$lty <- c(leg$lty, NA)
    leg$lwd <- c(leg$lwd, NA)
    leg$pch <- c(leg$pch, 4)
    leg$pt.cex <- c(leg$pt.cex, 1)
    leg$pt.bg <- c(leg$pt.bg, NA)
  }
  if ("true" %in% types || any(curves$knots$type == "true")) {
    leg$legend <- c(leg$legend, "true knots")
    leg$col <- c(leg$col, "grey10")
    leg$lty <- c(leg$lty, 3)
    leg$lwd <- c(leg$lwd, 1.5)
    leg$pch <- c(leg$pch, NA)
    leg$pt.cex <- c(leg$pt.cex, 1)
    leg$pt.bg <- c(leg$pt.bg, NA)
  }
  leg$seg.len <- 2
  leg
}

# One covariate's panel: both groups' bands, partial residuals, curves and
# knots. Partial residuals are faint so that the curves stay on top; the
# y range covers residuals and bands alike.
plot_curve <- function(x, data, cov) {
  cu <- data$curves[data$curves$covariate == cov, , drop = FALSE]
  re <- data$residuals[data$residuals$covariate == cov, , drop = FALSE]
  kn <- data$knots[data$knots$covariate == cov, , drop = FALSE]
  yv <- c(re$partial, cu$lwr, cu$upr, cu$fit)
  graphics::par(mar = c(3.6, 4.1, 2.2, 0.8))
  cls <- fit_classes(x)[[cov]]
  graphics::plot(NA, xlim = range(c(cu$x, re$x)), ylim = range(yv[is.finite(yv)]), xlab = cov,
                 ylab = paste("partial", response_name(x)), main = cov, xaxt = if (!is.null(cls)) "n" else "s")
  if (!is.null(cls)) class_axis(cls)
  usr <- graphics::par("usr")
  for (g in 0:1) {
    col <- group_colours[[g + 1L]]
    r <- re[re$group == g, , drop = FALSE]
    graphics::points(r$x, r$partial, pch = 16, cex = 0.5, col = grDevices::adjustcolor(col, alpha.f = 0.35))
  }
  for (g in 0:1) {
    col <- group_colours[[g + 1L]]
    c1 <- cu[cu$group == g, , drop = FALSE]
    if (!nrow(c1)) next
    if (!is.null(c1$lwr))
      graphics::polygon(c(c1$x, rev(c1$x)), c(c1$lwr, rev(c1$upr)), border = NA,
                        col = grDevices::adjustcolor(col, alpha.f = 0.2))
    graphics::lines(c1$x, c1$fit, col = col, lwd = 2)
    k <- kn[kn$group == g, , drop = FALSE]
    tk <- k[k$type == "true", , drop = FALSE]
    if (nrow(tk)) {
      graphics::abline(v = tk$knot, col = col, lty = 3, lwd = 1.5)
      graphics::points(tk$knot, rep(usr[4L], nrow(tk)), pch = 25, col = col, bg = col, xpd = TRUE, cex = 0.9)
    }
    sk <- k[k$type == "scan", , drop = FALSE]
    # dark and a little larger than the curve's points, so that a grid
    # choice the refinement moved only slightly still shows beside its knot
    graphics::points(sk$knot, sk$fit, pch = 4, col = "grey15", lwd = 2, cex = 1.2)
    fk <- k[k$type == "final", , drop = FALSE]
    graphics::points(fk$knot, fk$fit, pch = 21, cex = 1.3, lwd = 1.2, col = "grey10", bg = col)
  }
}

response_name <- function(x) {
  f <- x$formula
  if (inherits(f, "formula") && length(f) == 3L) paste(deparse(f[[2L]]), collapse = " ") else "response"
}
