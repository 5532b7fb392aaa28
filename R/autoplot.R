# autoplot() for "quelmo_fit" and "quelmo_scan": the panels of plot() as
# ggplot objects, for users of ggplot2. They are built from the data
# functions that plot() draws (curve_data() through fit_curve_data(),
# criteria_by_count(), criteria_path(), scan_data()) and take their
# colours, labels and words from the same helpers, so that the two kinds of
# plot show the same thing.
#
# ggplot2 is only suggested. NAMESPACE registers these methods for
# ggplot2's generic with delayed S3method() directives: R registers them
# when ggplot2's namespace is loaded, at once when it is loaded already, so
# that they are only ever called from ggplot2::autoplot() and every
# ggplot2 function here is called as ggplot2::name().

# ggplot2's aes() from column names, without non-standard evaluation here
# (which R CMD check would report as undefined globals).
gg_aes <- function(...) do.call(ggplot2::aes, lapply(list(...), as.name))

# The two groups as a factor labelled as plot() labels them.
gg_group <- function(g, labels) factor(g, levels = 0:1, labels = labels)

# Bottom legends in one row, or one entry a row when the group names are
# long, so that a legend never covers data or runs off the page.
gg_legend_theme <- function() {
  ggplot2::theme(legend.position = "bottom", legend.box = "vertical", legend.spacing.y = ggplot2::unit(0, "pt"),
                 legend.margin = ggplot2::margin(1, 4, 1, 4))
}

gg_wrap <- function(text, width = 95L) paste(strwrap(text, width), collapse = "\n")

autoplot.quelmo_fit <- function(object, which = c("curves", "criteria"), covariates = NULL, truth = NULL,
                                level = 0.95, knot_intervals = FALSE, ...) {
  check_object(object, "fit", "object")
  which <- match_choice(which, c("curves", "criteria"), "which")
  if (which == "criteria") return(gg_count_criteria(criteria_by_count(object)))
  covs <- curve_covariates(object)
  idx <- match(covs[check_covariates(covariates, covs)], object$scan$covariates)
  check_level(level, "level")
  truth <- check_truth(truth, covs, fit_levels(object))
  d <- fit_curve_data(object, idx, level, truth, knot_intervals)
  gg_curves(object, d, covs[idx], level)
}

# The curve panels: one facet per covariate with free scales, the groups by
# colour; partial residuals, bands, curves (with a white casing), true
# knots, the knots' intervals at the foot of each facet and the knots.
gg_curves <- function(x, d, covs, level) {
  labels <- group_labels(x)
  ml <- mark_labels(level)
  prep <- function(df) {
    df$group <- gg_group(df$group, labels)
    df$covariate <- factor(df$covariate, levels = covs)
    df
  }
  cu <- prep(d$curves)
  re <- prep(d$residuals)
  kn <- prep(d$knots)
  mark <- c(final = ml[["final"]], scan = ml[["scan"]])
  sh <- kn[kn$type == "shared", , drop = FALSE]
  p <- ggplot2::ggplot() +
    ggplot2::geom_point(data = re, mapping = gg_aes(x = "x", y = "partial", fill = "group"), shape = 21,
                        size = 1.5, stroke = 0.35, colour = point_edge(as.integer(re$group))) +
    ggplot2::geom_ribbon(data = cu, mapping = gg_aes(x = "x", ymin = "lwr", ymax = "upr", fill = "group"),
                         alpha = 0.22) +
    ggplot2::geom_line(data = cu, mapping = gg_aes(x = "x", y = "fit", group = "group"), colour = "white",
                       linewidth = 2) +
    ggplot2::geom_line(data = cu, mapping = gg_aes(x = "x", y = "fit", colour = "group"), linewidth = 1)
  tk <- kn[kn$type == "true", , drop = FALSE]
  if (nrow(tk)) {
    tk$mark <- ml[["true"]]
    p <- p + ggplot2::geom_vline(data = tk, mapping = gg_aes(xintercept = "knot", colour = "group", linetype = "mark"),
                                 linewidth = 0.6, show.legend = c(colour = FALSE, linetype = TRUE)) +
      ggplot2::scale_linetype_manual(values = stats::setNames("dotted", ml[["true"]]), name = NULL)
  }
  if (!is.null(d$intervals) && nrow(d$intervals)) p <- p + gg_interval_layers(prep(d$intervals), d, covs)
  # a knot both groups share: one dashed line across the facet
  if (nrow(sh))
    p <- p + ggplot2::geom_vline(data = sh, mapping = gg_aes(xintercept = "knot"), colour = "grey15",
                                 linetype = "dashed", linewidth = 0.5)
  mk <- kn[kn$type %in% names(mark), , drop = FALSE]
  if (nrow(mk)) {
    mk$mark <- factor(mark[mk$type], levels = mark)
    fk <- mk[mk$type == "final", , drop = FALSE]
    sk <- mk[mk$type == "scan", , drop = FALSE]
    if (nrow(sk))
      p <- p + ggplot2::geom_point(data = sk, mapping = gg_aes(x = "knot", y = "fit", shape = "mark"), size = 2.4,
                                   stroke = 1.1, colour = "grey15")
    if (nrow(fk))
      p <- p + ggplot2::geom_point(data = fk, mapping = gg_aes(x = "knot", y = "fit", shape = "mark", fill = "group"),
                                   size = 2.8, stroke = 0.8, colour = "grey10", alpha = 1,
                                   show.legend = c(fill = FALSE, shape = TRUE))
    p <- p + ggplot2::scale_shape_manual(values = stats::setNames(c(21, 4), mark), name = NULL, drop = TRUE,
                                         guide = ggplot2::guide_legend(override.aes = list(fill = "grey60")))
  }
  long <- sum(nchar(labels)) > 40L
  p + ggplot2::facet_wrap(~covariate, scales = "free", ncol = min(grid_columns(length(covs)), 4L)) +
    ggplot2::scale_colour_manual(values = unname(group_colours), labels = labels, name = NULL, drop = FALSE) +
    # the points' fill is half transparent, as in plot(); the bands and the
    # knots set their own alpha
    ggplot2::scale_fill_manual(values = point_fill(1:2), labels = labels, name = NULL, drop = FALSE) +
    ggplot2::guides(colour = ggplot2::guide_legend(ncol = if (long) 1L else 2L, order = 1L),
                    fill = ggplot2::guide_legend(ncol = if (long) 1L else 2L, order = 1L)) +
    ggplot2::labs(x = NULL, y = paste("partial", response_name(x)),
                  caption = gg_wrap(paste0("Each curve holds the other covariates at its group's medians; bands: ",
                                           ml[["band"]], "; points: ", ml[["residuals"]],
                                           if (!is.null(d$intervals)) paste0("; bars at the foot: ", ml[["interval"]]),
                                           if (nrow(sh)) paste0("; dashed: ", ml[["shared"]]),
                                           "."))) +
    gg_legend_theme()
}

# The knots' intervals as in plot(): a faint band across the facet and a
# bar at its foot, one row per group, with caps at the finite ends, a tick
# at the knot and an arrow to the facet's edge for an open (infinite) end.
# The bars stand below the facet's data, at heights set from its range.
gg_interval_layers <- function(iv, d, covs) {
  lo <- tapply(c(d$residuals$partial, d$curves$lwr), c(d$residuals$covariate, d$curves$covariate), min)
  hi <- tapply(c(d$residuals$partial, d$curves$upr), c(d$residuals$covariate, d$curves$covariate), max)
  span <- (hi - lo)[as.character(iv$covariate)]
  g <- as.integer(iv$group) - 1L
  iv$y <- lo[as.character(iv$covariate)] - span * (0.06 + 0.07 * (1 - g))
  iv$cap <- span * 0.02
  iv$y0 <- iv$y - iv$cap
  iv$y1 <- iv$y + iv$cap
  iv$t0 <- iv$y - 1.6 * iv$cap
  iv$t1 <- iv$y + 1.6 * iv$cap
  iv$xmin <- ifelse(is.finite(iv$low), iv$low, -Inf)
  iv$xmax <- ifelse(is.finite(iv$high), iv$high, Inf)
  iv <- iv[!is.na(iv$low) & !is.na(iv$high), , drop = FALSE]
  # (a knot both groups share: grey, in the first group's row)
  shade <- function(df) interval_colour(df, as.integer(df$group) - 1L)
  bar <- darken(shade(iv), 0.15)
  ends <- rbind(data.frame(iv[is.finite(iv$low), c("covariate", "group", "y0", "y1", "shared")], x = iv$low[is.finite(iv$low)]),
                data.frame(iv[is.finite(iv$high), c("covariate", "group", "y0", "y1", "shared")], x = iv$high[is.finite(iv$high)]))
  open_lo <- iv[!is.finite(iv$low), , drop = FALSE]
  open_hi <- iv[!is.finite(iv$high), , drop = FALSE]
  arrow <- ggplot2::arrow(length = ggplot2::unit(0.07, "inches"))
  colour_of <- function(df) darken(shade(df), 0.15)
  out <- list(
    ggplot2::geom_rect(data = iv, mapping = gg_aes(xmin = "xmin", xmax = "xmax"), fill = shade(iv),
                       ymin = -Inf, ymax = Inf, alpha = 0.1, show.legend = FALSE),
    ggplot2::geom_segment(data = iv, mapping = gg_aes(x = "xmin", xend = "xmax", y = "y", yend = "y"),
                          colour = bar, linewidth = 1.2),
    ggplot2::geom_segment(data = iv, mapping = gg_aes(x = "estimate", xend = "estimate", y = "t0", yend = "t1"),
                          colour = "grey10", linewidth = 0.7))
  if (nrow(ends))
    out <- c(out, list(ggplot2::geom_segment(data = ends, mapping = gg_aes(x = "x", xend = "x", y = "y0", yend = "y1"),
                                             colour = colour_of(ends), linewidth = 0.7)))
  if (nrow(open_lo))
    out <- c(out, list(ggplot2::geom_segment(data = open_lo, mapping = gg_aes(x = "estimate", y = "y", yend = "y"),
                                             xend = -Inf, colour = colour_of(open_lo), linewidth = 0.7, arrow = arrow)))
  if (nrow(open_hi))
    out <- c(out, list(ggplot2::geom_segment(data = open_hi, mapping = gg_aes(x = "estimate", y = "y", yend = "y"),
                                             xend = Inf, colour = colour_of(open_hi), linewidth = 0.7, arrow = arrow)))
  out
}

# The criterion panel of plot(): the fitted model's criterion by number of
# knots, the chosen count ringed and labelled with its value, the others
# with their difference from it.
gg_count_criteria <- function(cc) {
  txt <- criteria_text(cc)
  col <- plot_colours[[attr(cc, "criterion")]]
  cc$label <- ifelse(cc$chosen, "", txt$delta)
  ch <- cc[cc$chosen, , drop = FALSE]
  ch$label <- txt$chosen
  ggplot2::ggplot(cc, gg_aes(x = "knots", y = "value")) +
    ggplot2::geom_line(colour = col) +
    ggplot2::geom_point(colour = col, size = 1.8) +
    ggplot2::geom_point(data = ch, shape = 21, size = 5, stroke = 1.1, colour = col) +
    ggplot2::geom_text(mapping = gg_aes(label = "label"), vjust = -0.9, hjust = -0.1, size = 3.2, colour = "grey25") +
    ggplot2::geom_text(data = ch, mapping = gg_aes(label = "label"), vjust = 2.2,
                       hjust = if (ch$knots > mean(range(cc$knots))) 0.9 else 0.1, size = 3.5, fontface = "bold",
                       colour = col) +
    ggplot2::scale_x_continuous(breaks = count_breaks(cc$knots), expand = ggplot2::expansion(add = 0.5)) +
    ggplot2::scale_y_continuous(expand = ggplot2::expansion(mult = 0.14)) +
    ggplot2::labs(title = txt$title, subtitle = gg_wrap(txt$subtitle), x = txt$x, y = txt$y)
}

autoplot.quelmo_scan <- function(object, which = c("data", "criteria"), covariates = NULL, truth = NULL,
                                 log = NULL, ...) {
  check_object(object, "scan", "object")
  which <- match_choice(which, c("data", "criteria"), "which")
  if (which == "criteria") return(gg_scan_criteria(object, check_log(log)))
  idx <- check_covariates(covariates, object$covariates)
  truth <- check_truth(truth, object$covariates)
  gg_scan_data(object, scan_data(object, idx, truth), object$covariates[idx])
}

# The scan's BIC and AIC against its score cut-offs, the lowest of each
# ringed, the model without knots at the left edge ("none").
gg_scan_criteria <- function(x, log) {
  path <- criteria_path(x, log)
  ax <- attr(path, "axis")
  long <- rbind(data.frame(position = path$position, value = path$bic, lowest = path$lowest_bic, criterion = "BIC"),
                data.frame(position = path$position, value = path$aic, lowest = path$lowest_aic, criterion = "AIC"))
  long$criterion <- factor(long$criterion, levels = c("BIC", "AIC"))
  br <- cutoff_breaks(ax)
  # ticks that would run into the "none" label at the edge are left out
  keep <- br$at - br$none > 0.08 * (diff(ax$range) + 2 * ax$pad)
  labels <- sprintf("%s: lowest %s at cut-off %s", c("BIC", "AIC"), format_criterion(c(x$bic$value, x$aic$value)),
                    format_cutoff(c(x$bic$cutoff, x$aic$cutoff), 3))
  ggplot2::ggplot(long, gg_aes(x = "position", y = "value", colour = "criterion")) +
    ggplot2::geom_line() +
    ggplot2::geom_point(size = 1) +
    ggplot2::geom_point(data = long[long$lowest, , drop = FALSE], shape = 21, size = 4, stroke = 1.1) +
    ggplot2::scale_colour_manual(values = unname(plot_colours[c("bic", "aic")]), labels = labels, name = NULL) +
    ggplot2::scale_x_continuous(breaks = c(br$none, br$at[keep]), labels = c("none", br$labels[keep])) +
    ggplot2::labs(title = "Information criteria over the cut-offs",
                  x = if (ax$log) "score cut-off (log scale)" else "score cut-off", y = "criterion") +
    ggplot2::guides(colour = ggplot2::guide_legend(ncol = 1L)) +
    gg_legend_theme()
}

# The scan's data: one facet per group (rows) and covariate (columns), the
# responses in the group's colour, with the knots of the lowest BIC and AIC
# and the true knots as vertical lines.
gg_scan_data <- function(x, d, covs) {
  labels <- group_title(NULL, 0:1)
  pt <- d$points
  pt$group <- gg_group(pt$group, labels)
  pt$covariate <- factor(pt$covariate, levels = covs)
  kn <- d$knots
  kn$group <- gg_group(kn$group, labels)
  kn$covariate <- factor(kn$covariate, levels = covs)
  types <- c(bic = "knots of the lowest BIC", aic = "knots of the lowest AIC", true = "true knots")
  kn$type <- factor(types[kn$type], levels = types)
  ggplot2::ggplot(pt, gg_aes(x = "x", y = "y")) +
    ggplot2::geom_point(mapping = gg_aes(fill = "group"), shape = 21, size = 1.4, stroke = 0.3,
                        colour = point_edge(as.integer(pt$group))) +
    ggplot2::geom_vline(data = kn, mapping = gg_aes(xintercept = "knot", colour = "type", linetype = "type"),
                        linewidth = 0.6) +
    ggplot2::facet_grid(group ~ covariate, scales = "free") +
    ggplot2::scale_fill_manual(values = point_fill(1:2), name = NULL, drop = FALSE) +
    ggplot2::scale_colour_manual(values = stats::setNames(unname(plot_colours[c("bic", "aic", "truth")]), types),
                                 name = NULL, drop = TRUE) +
    ggplot2::scale_linetype_manual(values = stats::setNames(c("solid", "dashed", "dotted"), types), name = NULL,
                                   drop = TRUE) +
    ggplot2::labs(x = NULL, y = "response") +
    gg_legend_theme()
}
