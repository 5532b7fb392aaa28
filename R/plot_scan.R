# plot() for "quelmo_scan": the criteria along the cut-offs and the data
# with the chosen knots (the page layout is in plot_layout.R).

# Where each row of the criteria table stands on the cut-off axis: the model
# without knots and cut-offs of -Inf at the left edge, cut-offs of +Inf at
# the right edge. Cut-offs that span several orders of magnitude (p-values,
# typically) get a log axis.
criteria_path <- function(x, log) {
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
  path <- data.frame(row = seq_len(nrow(crit)), cutoff = cut, position = pos, bic = crit$bic, aic = crit$aic,
                     lowest_bic = seq_len(nrow(crit)) == x$bic$row,
                     lowest_aic = seq_len(nrow(crit)) == x$aic$row)
  attr(path, "axis") <- list(log = log, range = r, pad = pad)
  path
}

# The ticks of the cut-off axis: pretty values inside its range (as powers
# of ten on a log axis), and "none" at the left edge for the model without
# knots.
cutoff_breaks <- function(ax) {
  r <- ax$range
  at <- pretty(r)
  at <- at[at >= r[1L] - ax$pad & at <= r[2L] + ax$pad]
  list(at = at, labels = if (ax$log) paste0("1e", at) else format(at), none = r[1L] - ax$pad)
}

# BIC and AIC against the cut-off, the lowest of each ringed. The legend
# stands in the top margin, above the data.
plot_criteria <- function(x, log) {
  path <- criteria_path(x, log)
  ax <- attr(path, "axis")
  r <- ax$range
  pad <- ax$pad
  vals <- c(path$bic, path$aic)
  yr <- if (any(is.finite(vals))) range(vals[is.finite(vals)]) else c(0, 1)

  labels <- sprintf("%s: lowest %s at cut-off %s", c("BIC", "AIC"),
                    format_criterion(c(x$bic$value, x$aic$value)),
                    format_cutoff(c(x$bic$cutoff, x$aic$cutoff), 3))
  cols <- plot_colours[c("bic", "aic")]
  graphics::par(mar = c(3.4, 4.6, 1.6 + length(labels), 1.1))
  graphics::plot(NA, xlim = c(r[1L] - pad, r[2L] + pad), ylim = yr, xaxt = "n",
                 xlab = if (ax$log) "score cut-off (log scale)" else "score cut-off", ylab = "")
  graphics::title(ylab = "criterion", line = 3.4)
  graphics::title(main = "Information criteria over the cut-offs", adj = 0, line = 0.4 + length(labels))
  br <- cutoff_breaks(ax)
  # Leave out tick labels that would run into the "none" label at the edge.
  cw <- graphics::par("cex") * graphics::par("cex.axis")
  gap <- br$at - br$none - 0.5 * (graphics::strwidth("none", cex = cw) + graphics::strwidth(br$labels, cex = cw))
  keep <- gap > graphics::strwidth("m", cex = cw)
  graphics::axis(1, at = br$at[keep], labels = br$labels[keep])
  graphics::axis(1, at = br$none, labels = "none", tick = TRUE, col.axis = "grey30", font = 3)
  for (crit_name in c("bic", "aic")) {
    v <- path[[crit_name]]
    col <- plot_colours[[crit_name]]
    graphics::lines(path$position, v, type = "o", pch = 20, cex = 0.7, col = col)
    b <- x[[crit_name]]$row
    graphics::points(path$position[b], v[b], pch = 21, cex = 2, lwd = 2, col = col, bg = "white")
    graphics::points(path$position[b], v[b], pch = 19, cex = 0.8, col = col)
  }
  usr <- graphics::par("usr")
  graphics::legend(usr[1L], usr[4L], legend = labels, col = cols, lty = 1, pch = 19, bty = "n",
                   xjust = 0, yjust = 0, xpd = NA, cex = 0.9, y.intersp = 0.9, seg.len = 1.6)
  path
}

# ---------------------------------------------------------------------------
# plot.quelmo_scan: the criteria and each group's response by covariate

plot.quelmo_scan <- function(x, which = c("criteria", "data"), truth = NULL, log = NULL,
                             covariates = NULL, ask = dev.interactive(), ...) {
  check_object(x, "scan")
  which <- check_which(which, c("criteria", "data"))
  log <- check_log(log)
  ask <- check_flag(ask, "ask")
  idx <- check_covariates(covariates, x$covariates)
  truth <- check_truth(truth, x$covariates)
  # Two panels (one per group) per covariate, four covariates a page: group
  # 0 in the upper row, group 1 in the lower; a single covariate's two panels
  # stand side by side.
  pages <- if ("data" %in% which) split_pages(idx, 4L) else list(integer(0))
  legend <- scan_legend(truth)
  with_pages(length(pages), ask, function(p) {
    n <- length(pages[[p]])
    rows <- if (n == 0L) 0L else if (n == 1L) 1L else 2L
    cols <- if (n == 1L) 2L else n
    top <- "criteria" %in% which && p == 1L
    cex <- page_cex(rows, cols, top)
    strip <- if (n) legend_strip_lines(cex, legend) else 0
    page_layout(top, rows, cols, strip, top_height = if (rows == 1L) 0.8 else 1, cex = cex)
    graphics::par(cex = cex, mgp = c(2.1, 0.6, 0), tcl = -0.35, las = 1)
    if (top) plot_criteria(x, log)
    if (n) {
      plot_groups(x, pages[[p]], truth)
      draw_legend_strip(legend)
    } else {
      graphics::par(mar = c(0, 0, 0, 0))
      graphics::plot.new()
    }
  })
  invisible(x)
}

scan_legend <- function(truth) {
  has_truth <- !is.null(truth)
  list(legend = c(paste("responses of", group_title(NULL, 0:1)), "knots of the lowest BIC", "knots of the lowest AIC",
                  if (has_truth) "true knots"),
       col = c(point_edge(1L), point_edge(2L), plot_colours[c("bic", "aic", if (has_truth) "truth")]),
       pt.bg = c(point_fill(1L), point_fill(2L), NA, plot_colours[["aic"]], NA),
       lty = c(NA, NA, 1, 2, if (has_truth) 3), lwd = c(NA, NA, 1.5, 1.5, if (has_truth) 2),
       pch = c(21, 21, 17, 25, if (has_truth) NA), pt.cex = c(1, 1, 1, 1, 1), seg.len = 2.5)
}

# The scan's data and knots for the covariates `idx`, as plot() and
# autoplot() draw them: the responses against each covariate by group, and
# the knots of the lowest BIC and AIC and the true knots (type "bic",
# "aic", "true").
scan_data <- function(x, idx, truth) {
  points <- knots <- list()
  for (g in 0:1) {
    grp <- paste0("group", g)
    y <- x$data[[paste0("y", g)]]
    xx <- x$data[[paste0("x", g)]]
    for (j in idx) {
      cov <- x$covariates[j]
      points[[length(points) + 1L]] <- data.frame(group = g, covariate = cov, x = xx[, j], y = y,
                                                  stringsAsFactors = FALSE)
      kn <- list(bic = x$bic$knots[[grp]][[j]], aic = x$aic$knots[[grp]][[j]],
                 true = if (!is.null(truth)) truth[[grp]][[cov]])
      kn <- kn[lengths(kn) > 0L]
      if (length(kn))
        knots[[length(knots) + 1L]] <- data.frame(group = g, covariate = cov, knot = unlist(kn, use.names = FALSE),
                                                  type = rep(names(kn), lengths(kn)), stringsAsFactors = FALSE)
    }
  }
  list(points = do.call(rbind, points),
       knots = if (length(knots)) do.call(rbind, knots) else
         data.frame(group = integer(0), covariate = character(0), knot = numeric(0), type = character(0)))
}

# Response against each covariate in `idx`: group 0 in the first row, group
# 1 in the second, each in its group's colour, with the knots of the lowest
# BIC (solid, marked on the lower edge), of the lowest AIC (dashed, marked
# on the upper edge) and, when given, the true knots (dotted). Knots chosen
# by both criteria share a line; the edge markers still show each
# criterion's choice.
plot_groups <- function(x, idx, truth) {
  d <- scan_data(x, idx, truth)
  for (g in 0:1) {
    for (j in idx) {
      cov <- x$covariates[j]
      pt <- d$points[d$points$group == g & d$points$covariate == cov, , drop = FALSE]
      kn <- d$knots[d$knots$group == g & d$knots$covariate == cov, , drop = FALSE]
      graphics::par(mar = c(3.6, 4.1, 2.2, 0.8))
      cls <- fit_classes(x)[[cov]]
      graphics::plot(pt$x, pt$y, pch = 21, cex = 0.6, lwd = 0.6, col = point_edge(g + 1L), bg = point_fill(g + 1L),
                     xlab = cov, ylab = "response", main = paste0(group_title(NULL, g), ": ", cov),
                     xaxt = if (is.null(cls)) "s" else "n")
      # a date or time covariate (the scan of a fit knows their classes)
      if (!is.null(cls)) class_axis(cls)
      tk <- kn$knot[kn$type == "true"]
      if (length(tk)) graphics::abline(v = tk, col = plot_colours[["truth"]], lty = 3, lwd = 2)
      kb <- kn$knot[kn$type == "bic"]
      ka <- kn$knot[kn$type == "aic"]
      usr <- graphics::par("usr")
      graphics::abline(v = ka, col = plot_colours[["aic"]], lty = 2, lwd = 1.5)
      graphics::abline(v = kb, col = plot_colours[["bic"]], lty = 1, lwd = 1.5)
      graphics::points(kb, rep(usr[3L], length(kb)), pch = 17, col = plot_colours[["bic"]], xpd = TRUE)
      graphics::points(ka, rep(usr[4L], length(ka)), pch = 25, col = plot_colours[["aic"]],
                       bg = plot_colours[["aic"]], xpd = TRUE)
    }
  }
}
