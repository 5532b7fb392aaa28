# plot() for "quelmo_fit": the criterion panel and each covariate's fitted
# curves with their bands and knots (the page layout is in plot_layout.R).
# The data of every panel come from curve_data() and criteria_by_count(),
# which autoplot() (autoplot.R) draws too, so that the two cannot differ.

plot.quelmo_fit <- function(x, which = c("criteria", "curves"), covariates = NULL, truth = NULL,
                            level = 0.95, ask = dev.interactive(), knot_intervals = FALSE, ...) {
  check_object(x, "fit")
  which <- check_which(which, c("criteria", "curves"))
  covs <- curve_covariates(x)
  idx <- match(covs[check_covariates(covariates, covs)], x$scan$covariates)
  ask <- check_flag(ask, "ask")
  check_level(level, "level")
  truth <- check_truth(truth, covs, fit_levels(x))

  curves <- if ("curves" %in% which) fit_curve_data(x, idx, level, truth, knot_intervals)
  crit <- if ("criteria" %in% which) criteria_by_count(x)
  pages <- if (!is.null(curves)) split_pages(idx, 8L) else list(integer(0))
  legend <- if (!is.null(curves)) curve_legend(x, curves, level)
  with_pages(length(pages), ask, function(p) {
    n <- length(pages[[p]])
    cols <- if (n) grid_columns(n) else 0L
    rows <- if (n) ceiling(n / cols) else 0L
    top <- !is.null(crit) && p == 1L
    top_height <- if (rows > 1L) 0.9 else 0.8
    cex <- page_cex(rows, cols, top, top_height)
    strip <- if (n) legend_strip_lines(cex, legend) else 0
    page_layout(top, rows, cols, strip, top_height = top_height, cex = cex)
    graphics::par(cex = cex, mgp = c(2.1, 0.6, 0), tcl = -0.35, las = 1)
    if (top) plot_count_criteria(crit)
    for (j in pages[[p]]) plot_curve(x, curves, x$scan$covariates[j])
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
  invisible(list(curves = curves$curves, residuals = curves$residuals, knots = curves$knots,
                 intervals = curves$intervals, criteria = crit))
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

# ---------------------------------------------------------------------------
# The criterion that chose the fit

# The fitted model's criterion (its BIC(), or AIC() for criterion = "aic")
# at each total number of knots of both groups: the lowest value found among
# the candidate knot sets with that many knots. With refinement the final
# choice records these values (its `by_count`), every knot placed by least
# squares and its location counted as a parameter, as BIC(fit) counts it.
# Without refinement the knots stay on the candidate grid, no location is
# estimated, and the criterion of each of the scan's knot sets is the same
# quantity as BIC(fit); the chosen count then takes the fit's own value
# (which the scan holds in lower precision).
#
# Returns data.frame(knots, value, chosen) with attributes "criterion"
# ("bic" or "aic") and "placed" (whether the knots were placed by least
# squares).
criteria_by_count <- function(x) {
  crit <- fit_criterion(x)
  own <- if (crit == "aic") stats::AIC(x) else stats::BIC(x)
  by <- x$refinement$choice$by_count
  placed <- !is.null(by)
  if (placed) {
    out <- data.frame(knots = as.integer(by$knots), value = as.double(by$value), chosen = as.logical(by$chosen))
    out <- out[order(out$knots), , drop = FALSE]
  } else {
    sc <- x$scan$criteria
    total <- as.integer(sc$knots0 + sc$knots1)
    low <- tapply(sc[[crit]], total, min)
    chosen <- sum(lengths(x$knots$group0)) + sum(lengths(x$knots$group1))
    out <- data.frame(knots = as.integer(names(low)), value = as.double(low))
    if (!chosen %in% out$knots) out <- rbind(out, data.frame(knots = chosen, value = own))
    out <- out[order(out$knots), , drop = FALSE]
    out$chosen <- out$knots == chosen
    out$value[out$chosen] <- own
  }
  rownames(out) <- NULL
  attr(out, "criterion") <- crit
  attr(out, "placed") <- placed
  out
}

# The words of the criterion panel, shared by plot() and autoplot().
criteria_text <- function(cc) {
  lab <- toupper(attr(cc, "criterion"))
  how <- if (isTRUE(attr(cc, "placed")))
    "knots placed by least squares, each location counted as a parameter"
  else "knots at their candidate positions (not refined)"
  ch <- cc[cc$chosen, , drop = FALSE]
  list(title = sprintf("%s of the fitted model by number of knots", lab),
       subtitle = sprintf("Lowest %s at each number of knots (both groups); %s. Numbers: difference from the chosen fit.",
                          lab, how),
       chosen = sprintf("chosen: %d knot%s, %s %s", ch$knots, if (ch$knots == 1L) "" else "s", lab,
                        format_criterion(ch$value)),
       delta = sprintf("%+.1f", cc$value - ch$value[1L]),
       x = "number of knots (both groups)", y = lab)
}

# Integer ticks for an axis of knot counts.
count_breaks <- function(k) {
  at <- pretty(range(k), n = min(8L, max(diff(range(k)), 1L)))
  at[at == round(at) & at >= min(k) & at <= max(k)]
}

# The criterion panel: one point per number of knots, the chosen count
# ringed and labelled with its value, every other count labelled with its
# difference from the chosen one (a statistician reads BIC differences: 2
# to 6 positive, above 10 very strong evidence). The labels sit on the side
# of a point away from the line: to the upper right of the counts below the
# chosen one, where the path falls, to the upper left above it.
plot_count_criteria <- function(cc) {
  txt <- criteria_text(cc)
  col <- plot_colours[[attr(cc, "criterion")]]
  ch <- cc[cc$chosen, , drop = FALSE]
  graphics::par(mar = c(3.4, 4.6, 1, 1.1))
  # the titles' lines, wrapped to the panel's width, set the top margin
  sub_cex <- 0.85
  sub <- wrap_to_width(txt$subtitle, sub_cex,
                       graphics::par("fin")[1L] - sum(graphics::par("mai")[c(2L, 4L)]))
  nsub <- length(strsplit(sub, "\n", fixed = TRUE)[[1L]])
  graphics::par(mar = c(3.4, 4.6, 1.7 + nsub * sub_cex, 1.1))
  graphics::plot.new()
  # room for a line of labels above the highest point and below the lowest,
  # in the panel's own height
  v <- cc$value[is.finite(cc$value)]
  yr <- if (length(v)) range(v) else c(0, 1)
  if (diff(yr) == 0) yr <- yr + c(-1, 1)
  f <- min(0.3, 1.5 * graphics::par("csi") / graphics::par("pin")[2L])
  yr <- yr + c(-1, 1) * f * diff(yr) / (1 - 2 * f)
  xr <- range(cc$knots) + c(-0.5, 0.5)
  graphics::plot.window(xlim = xr, ylim = yr)
  graphics::box()
  graphics::axis(2)
  graphics::axis(1, at = count_breaks(cc$knots))
  graphics::title(xlab = txt$x)
  graphics::title(ylab = txt$y, line = 3.4)
  graphics::title(main = txt$title, adj = 0, line = 0.5 + nsub * sub_cex)
  graphics::mtext(sub, side = 3, line = 0.3, adj = 0, cex = sub_cex * graphics::par("cex"), col = "grey20",
                  padj = 0)
  graphics::lines(cc$knots, cc$value, type = "o", pch = 19, cex = 0.8, col = col)
  graphics::points(ch$knots, ch$value, pch = 21, cex = 2.2, lwd = 2, col = col)
  other <- !cc$chosen & is.finite(cc$value)
  below <- other & cc$knots < ch$knots[1L]
  above <- other & cc$knots > ch$knots[1L]
  if (any(below))
    graphics::text(cc$knots[below], cc$value[below], txt$delta[below], adj = c(-0.25, -0.4), cex = 0.8, col = "grey25")
  if (any(above))
    graphics::text(cc$knots[above], cc$value[above], txt$delta[above], adj = c(1.25, -0.4), cex = 0.8, col = "grey25")
  # the chosen value below its point, where no other point can be (it is
  # the lowest), aligned inwards at the ends of the axis
  pos <- (ch$knots - xr[1L]) / diff(xr)
  graphics::text(ch$knots, ch$value - 1.2 * graphics::strheight("M"), txt$chosen,
                 adj = c(if (pos < 0.3) 0 else if (pos > 0.7) 1 else 0.5, 1), cex = 0.9, font = 2, col = col)
}

# ---------------------------------------------------------------------------
# The fitted curves

# The curve panels' data, with the knots' intervals when `knot_intervals`
# asks for them (TRUE, or a result of confint(x, "knots")): what plot() and
# autoplot() draw.
fit_curve_data <- function(x, idx, level, truth, knot_intervals) {
  curve_data(x, idx, level, truth, plot_knot_intervals(x, knot_intervals, level))
}

# The curves of each group and covariate in `idx`, the other covariates held
# at the group's medians: a grid over the group's range of the covariate plus
# every knot in it (so the curve bends exactly at the knots), the confidence
# band of the fitted mean at `level`, the partial residuals (residual + the
# curve at the observation's covariate value), the knots to mark and, when
# `iv` holds the knots' intervals (plot_knot_intervals()), each interval at
# the height of the curve at its knot.
curve_data <- function(x, idx, level, truth, iv = NULL) {
  curves <- residuals <- knots <- intervals <- list()
  for (g in 0:1) {
    grp <- paste0("group", g)
    xx <- x$scan$data[[paste0("x", g)]]
    y <- x$scan$data[[paste0("y", g)]]
    if (!length(y)) next
    med <- apply(xx, 2L, stats::median)
    at_knots <- function(j, kv) {
      mk <- matrix(med, length(kv), length(med), byrow = TRUE)
      mk[, j] <- kv
      group_mean(x, g, mk, "none", level)$fit
    }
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
      # a knot both groups share is one mark (type "shared", with the first
      # group's row), not one on each group's curve
      shared <- cov %in% fit_shared(x)
      kn <- list(final = if (!shared) final, shared = if (shared && g == 0L) final, scan = scan, true = true)
      kn <- kn[lengths(kn) > 0L]
      if (length(kn)) {
        kv <- unlist(kn, use.names = FALSE)
        knots[[length(knots) + 1L]] <-
          data.frame(covariate = cov, group = g, knot = kv, type = rep(names(kn), lengths(kn)),
                     fit = at_knots(j, kv), stringsAsFactors = FALSE)
      }
      if (!is.null(iv)) {
        ki <- iv[iv$covariate == cov & !is.na(iv$.g) & iv$.g == g + 1L & is.finite(iv$estimate), , drop = FALSE]
        if (nrow(ki))
          intervals[[length(intervals) + 1L]] <-
            data.frame(covariate = cov, group = g, estimate = ki$estimate, low = ki$conf.low, high = ki$conf.high,
                       fit = at_knots(j, ki$estimate), shared = shared, stringsAsFactors = FALSE)
      }
    }
  }
  bind <- function(l, empty) if (length(l)) do.call(rbind, l) else empty
  list(curves = bind(curves, data.frame(covariate = character(0), group = integer(0), x = numeric(0),
                                        fit = numeric(0), lwr = numeric(0), upr = numeric(0))),
       residuals = bind(residuals, NULL),
       knots = bind(knots, data.frame(covariate = character(0), group = integer(0), knot = numeric(0),
                                      type = character(0), fit = numeric(0), stringsAsFactors = FALSE)),
       intervals = if (!is.null(iv))
         bind(intervals, data.frame(covariate = character(0), group = integer(0), estimate = numeric(0),
                                    low = numeric(0), high = numeric(0), fit = numeric(0), shared = logical(0))))
}

# The names of the curve panels' marks, shared by plot() and autoplot().
mark_labels <- function(level) {
  c(band = paste(format_percent(level, digits = 6), "confidence band"), residuals = "partial residuals",
    final = "chosen knots", shared = "chosen knots shared by both groups",
    scan = "chosen candidate knots, before refinement", true = "true knots",
    interval = paste(format_percent(level, digits = 6), "interval of each knot"))
}

curve_legend <- function(x, curves, level) {
  ml <- mark_labels(level)
  types <- unique(curves$knots$type)
  band <- grDevices::adjustcolor("grey40", alpha.f = 0.25)
  items <- list(
    list(legend = group_labels(x)[1L], col = group_colours[[1L]], lty = 1, lwd = 2.5, pch = NA, pt.cex = 1, pt.bg = NA),
    list(legend = group_labels(x)[2L], col = group_colours[[2L]], lty = 1, lwd = 2.5, pch = NA, pt.cex = 1, pt.bg = NA),
    list(legend = ml[["band"]], col = band, lty = NA, lwd = NA, pch = 15, pt.cex = 2, pt.bg = NA),
    list(legend = ml[["residuals"]], col = "grey25", lty = NA, lwd = NA, pch = 21, pt.cex = 0.8,
         pt.bg = grDevices::adjustcolor("grey50", alpha.f = 0.55)),
    if ("final" %in% types)
      list(legend = ml[["final"]], col = "grey10", lty = NA, lwd = NA, pch = 21, pt.cex = 1.3, pt.bg = "grey60"),
    if ("shared" %in% types)
      list(legend = ml[["shared"]], col = "grey15", lty = 2, lwd = 1.2, pch = 23, pt.cex = 1.3, pt.bg = "grey60"),
    if ("scan" %in% types)
      list(legend = ml[["scan"]], col = "grey10", lty = NA, lwd = 2, pch = 4, pt.cex = 1, pt.bg = NA),
    if (!is.null(curves$intervals))
      list(legend = ml[["interval"]], col = "grey35", lty = 1, lwd = 3.5, pch = NA, pt.cex = 1, pt.bg = NA),
    if ("true" %in% types)
      list(legend = ml[["true"]], col = "grey10", lty = 3, lwd = 1.5, pch = NA, pt.cex = 1, pt.bg = NA))
  items <- items[lengths(items) > 0L]
  leg <- lapply(stats::setNames(nm = names(items[[1L]])), function(f) unlist(lapply(items, `[[`, f)))
  leg$seg.len <- 2
  leg
}

# One covariate's panel: both groups' partial residuals, bands, curves and
# knots. The curves have a white casing so that they stay on top of the
# points; the y range covers residuals and bands alike, and, with the
# knots' intervals, a strip at the foot of the panel for their bars.
plot_curve <- function(x, data, cov) {
  cu <- data$curves[data$curves$covariate == cov, , drop = FALSE]
  re <- data$residuals[data$residuals$covariate == cov, , drop = FALSE]
  kn <- data$knots[data$knots$covariate == cov, , drop = FALSE]
  ki <- data$intervals[data$intervals$covariate == cov, , drop = FALSE]
  yv <- c(re$partial, cu$lwr, cu$upr, cu$fit)
  yr <- range(yv[is.finite(yv)])
  if (!is.null(data$intervals)) yr[1L] <- yr[1L] - interval_room * diff(yr) / (1 - interval_room)
  xv <- c(cu$x, re$x, ki$low, ki$high)
  graphics::par(mar = c(3.6, 4.1, 2.2, 0.8))
  cls <- fit_classes(x)[[cov]]
  graphics::plot(NA, xlim = range(xv[is.finite(xv)]), ylim = yr, xlab = cov,
                 ylab = paste("partial", response_name(x)), main = cov, xaxt = if (!is.null(cls)) "n" else "s")
  if (!is.null(cls)) class_axis(cls)
  usr <- graphics::par("usr")
  if (!is.null(ki)) for (g in 0:1) interval_bands(ki[ki$group == g, , drop = FALSE], g, usr)
  for (g in 0:1) {
    r <- re[re$group == g, , drop = FALSE]
    graphics::points(r$x, r$partial, pch = 21, cex = 0.55, lwd = 0.6, col = point_edge(g + 1L), bg = point_fill(g + 1L))
  }
  for (g in 0:1) {
    col <- group_colours[[g + 1L]]
    c1 <- cu[cu$group == g, , drop = FALSE]
    if (!nrow(c1)) next
    if (!is.null(c1$lwr))
      graphics::polygon(c(c1$x, rev(c1$x)), c(c1$lwr, rev(c1$upr)), border = NA,
                        col = grDevices::adjustcolor(col, alpha.f = 0.22))
    graphics::lines(c1$x, c1$fit, col = "white", lwd = 4.5)
    graphics::lines(c1$x, c1$fit, col = col, lwd = 2.5)
  }
  for (g in 0:1) {
    col <- group_colours[[g + 1L]]
    k <- kn[kn$group == g, , drop = FALSE]
    tk <- k[k$type == "true", , drop = FALSE]
    if (nrow(tk)) {
      graphics::abline(v = tk$knot, col = col, lty = 3, lwd = 1.5)
      graphics::points(tk$knot, rep(usr[4L], nrow(tk)), pch = 25, col = col, bg = col, xpd = TRUE, cex = 0.9)
    }
    if (!is.null(ki)) interval_bars(ki[ki$group == g, , drop = FALSE], g, usr)
    sk <- k[k$type == "scan", , drop = FALSE]
    # dark and a little larger than the curve's points, so that a grid
    # choice the refinement moved only slightly still shows beside its knot
    graphics::points(sk$knot, sk$fit, pch = 4, col = "grey15", lwd = 2, cex = 1.2)
    fk <- k[k$type == "final", , drop = FALSE]
    graphics::points(fk$knot, fk$fit, pch = 21, cex = 1.3, lwd = 1.2, col = "grey10", bg = col)
  }
  # a knot both groups share: one line across the panel and one mark at its
  # top edge
  sh <- kn[kn$type == "shared", , drop = FALSE]
  if (nrow(sh)) {
    graphics::abline(v = sh$knot, col = "grey15", lty = 2, lwd = 1.2)
    graphics::points(sh$knot, rep(usr[4L], nrow(sh)), pch = 23, cex = 1.4, lwd = 1.2, col = "grey10", bg = "grey60",
                     xpd = TRUE)
  }
}

# The share of a curve panel's height kept free at its foot for the bars
# of the knots' intervals, one row per group.
interval_room <- 0.1

# Where an interval's ends are drawn: a finite end where it is, an end the
# data leave open (infinite) at the panel's edge.
interval_ends <- function(ki, usr) {
  cbind(ifelse(is.finite(ki$low), ki$low, usr[1L]), ifelse(is.finite(ki$high), ki$high, usr[2L]))
}

# Each knot's interval as a faint band across the panel, so that the bar at
# the foot reads against the curve and points above it.
interval_bands <- function(ki, g, usr) {
  ki <- ki[!is.na(ki$low) & !is.na(ki$high), , drop = FALSE]
  if (!nrow(ki)) return(invisible())
  e <- interval_ends(ki, usr)
  graphics::rect(e[, 1L], usr[3L], e[, 2L], usr[4L], border = NA,
                 col = grDevices::adjustcolor(interval_colour(ki, g), alpha.f = 0.1))
}

# The colour of each interval: its group's (g 0 or 1, one or one per row),
# or grey for a knot both groups share (drawn once, in the first group's
# row).
interval_colour <- function(ki, g) {
  shared <- if (is.null(ki$shared)) rep(FALSE, nrow(ki)) else ki$shared
  unname(ifelse(shared, "grey35", group_colours[g + 1L]))
}

# Each knot's interval as a bar at the foot of the panel (group 0 below,
# group 1 above it), with caps at its ends and a tick at the knot. An open
# end runs to the panel's edge as an arrow, never to a number.
interval_bars <- function(ki, g, usr) {
  ki <- ki[!is.na(ki$low) & !is.na(ki$high), , drop = FALSE]
  if (!nrow(ki)) return(invisible())
  h <- usr[4L] - usr[3L]
  y <- usr[3L] + h * interval_room * (0.3 + 0.45 * g)
  cap <- h * interval_room * 0.15
  col <- darken(interval_colour(ki, g), 0.15)
  e <- interval_ends(ki, usr)
  graphics::segments(e[, 1L], y, e[, 2L], y, col = col, lwd = 3.5, lend = 1)
  lo <- is.finite(ki$low)
  hi <- is.finite(ki$high)
  graphics::segments(c(ki$low[lo], ki$high[hi]), y - cap, c(ki$low[lo], ki$high[hi]), y + cap,
                     col = c(col[lo], col[hi]), lwd = 2)
  graphics::segments(ki$estimate, y - 1.6 * cap, ki$estimate, y + 1.6 * cap, col = "grey10", lwd = 2)
  for (i in which(!lo)) graphics::arrows(ki$estimate[i], y, usr[1L], y, length = 0.07, col = col[i], lwd = 2)
  for (i in which(!hi)) graphics::arrows(ki$estimate[i], y, usr[2L], y, length = 0.07, col = col[i], lwd = 2)
}

response_name <- function(x) {
  f <- x$formula
  if (inherits(f, "formula") && length(f) == 3L) paste(deparse(f[[2L]]), collapse = " ") else "response"
}
