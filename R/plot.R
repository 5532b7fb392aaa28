# plot() for "quelmo_scan" and "quelmo_fit" objects (base graphics).
#
# Both methods lay their panels out page by page: an optional criteria panel
# across the top of the first page, a grid of covariate panels below it and
# a strip of its own at the bottom for the legend, so that the legend never
# covers data and the titles keep their room however many covariates there
# are. A page holds at most `per_page` covariates; more covariates go on
# further pages (with an interactive device R asks before each new page, as
# plot.lm does).

# Colours: the two criteria and the two groups, each pair colour-blind safe
# and distinct from the other, so that a page with the criteria path and the
# fitted curves never uses one colour for two meanings.
plot_colours <- c(bic = "grey10", aic = "#009E73", truth = "grey20", points = "grey50")
group_colours <- c(group0 = "#0072B2", group1 = "#D55E00")

# ---------------------------------------------------------------------------
# Argument checks

# `which` against the panel kinds of a method; "should be one of" as
# match.arg() says it, but naming the argument and the offending values.
check_which <- function(which, choices) {
  if (!is.character(which) || length(which) == 0L || anyNA(which))
    stop_arg("`which` must be a character vector, one or more of %s", quote_list(choices))
  bad <- setdiff(which, choices)
  if (length(bad))
    stop_arg("`which` should be one of %s; %s is not", quote_list(choices), quote_list(bad))
  choices[choices %in% which]
}

quote_list <- function(v) paste0("\"", v, "\"", collapse = ", ")

check_log <- function(log) {
  if (!is.null(log) && !(is.logical(log) && length(log) == 1L && !is.na(log)))
    stop_arg("`log` must be NULL, TRUE or FALSE")
  log
}

check_flag <- function(v, name) {
  if (!(is.logical(v) && length(v) == 1L && !is.na(v))) stop_arg("`%s` must be TRUE or FALSE", name)
  v
}

# The covariates to draw as indices into `names`: NULL for all, or names,
# or whole-number positions.
check_covariates <- function(covariates, names) {
  if (is.null(covariates)) return(seq_along(names))
  if (is.character(covariates)) {
    bad <- setdiff(covariates, names)
    if (length(bad))
      stop_arg("`covariates` names %s, not covariates of the model (%s)",
               quote_list(bad), paste(names, collapse = ", "))
    return(unique(match(covariates, names)))
  }
  if (is.numeric(covariates) && !anyNA(covariates) && all(covariates == round(covariates))) {
    bad <- covariates[covariates < 1 | covariates > length(names)]
    if (length(bad))
      stop_arg("`covariates` has positions %s, but the model has %d covariates",
               paste(bad, collapse = ", "), length(names))
    return(unique(as.integer(covariates)))
  }
  stop_arg("`covariates` must be covariate names or positions")
}

# The true knots as list(group0 = list(<cov> = knots), group1 = ...) with one
# numeric vector per covariate (numeric(0) where there are none).
#
# Accepted: NULL, or a list of two named group0/group1 (or by the group
# values `levels`, or unnamed in group order), each NULL or a list of
# numeric vectors named by covariate (missing covariates have no true
# knots) or unnamed in covariate order.
check_truth <- function(truth, covariates, levels = c("0", "1")) {
  if (is.null(truth)) return(NULL)
  if (!is.list(truth) || is.data.frame(truth))
    stop_arg("`truth` must be a list of the true knots of each group, as list(group0 = list(%s = ...), group1 = ...)",
             covariates[1L])
  nm <- names(truth)
  groups <- c("group0", "group1")
  if (is.null(nm)) {
    if (length(truth) != 2L)
      stop_arg("`truth` has %d unnamed elements; it needs one per group (2), or names group0 and group1",
               length(truth))
    nm <- groups
  } else {
    by_level <- match(nm, as.character(levels))
    by_group <- match(nm, groups)
    pos <- ifelse(is.na(by_group), by_level, by_group)
    if (anyNA(pos) || anyDuplicated(pos))
      stop_arg("`truth` has elements named %s; name them group0 and group1%s",
               quote_list(nm[is.na(pos) | duplicated(pos)]),
               if (identical(as.character(levels), c("0", "1"))) "" else
                 sprintf(" or by the group values (%s)", quote_list(levels)))
    nm <- groups[pos]
  }
  out <- list(group0 = NULL, group1 = NULL)
  empty <- stats::setNames(rep(list(numeric(0)), length(covariates)), covariates)
  for (i in seq_along(truth)) {
    g <- truth[[i]]
    label <- sprintf("truth$%s", nm[i])
    if (is.null(g)) {
      out[[nm[i]]] <- empty
      next
    }
    if (is.numeric(g) && length(covariates) == 1L) g <- list(g)
    if (!is.list(g) || is.data.frame(g))
      stop_arg("`%s` must be a list of knot vectors, one per covariate", label)
    k <- empty
    if (is.null(names(g))) {
      if (length(g) != length(covariates))
        stop_arg("`%s` has %d unnamed elements but there are %d covariates; name them by covariate",
                 label, length(g), length(covariates))
      names(g) <- covariates
    }
    bad <- setdiff(names(g), covariates)
    if (length(bad))
      stop_arg("`%s` names %s, not covariates of the model (%s)", label, quote_list(bad),
               paste(covariates, collapse = ", "))
    for (cov in names(g)) {
      v <- g[[cov]]
      if (is.null(v)) next
      if (!is.numeric(v) || !is.null(dim(v)) || !all_finite(v))
        stop_arg("`%s$%s` must be a vector of finite numbers", label, cov)
      k[[cov]] <- sort(as.double(v))
    }
    out[[nm[i]]] <- k
  }
  for (grp in groups) if (is.null(out[[grp]])) out[[grp]] <- empty
  out
}

# ---------------------------------------------------------------------------
# Page layout

# Columns of the covariate grid for n panels: one row up to three, then two
# rows (and at most four columns, so 8 panels fill two rows of four).
grid_columns <- function(n) if (n <= 3L) n else ceiling(n / 2)

# Split panel indices into pages of at most `per_page`, as even as possible
# (9 covariates at 8 a page give pages of 5 and 4, not 8 and 1).
split_pages <- function(idx, per_page) {
  if (length(idx) == 0L) return(list())
  npage <- ceiling(length(idx) / per_page)
  unname(split(idx, ceiling(seq_along(idx) / ceiling(length(idx) / npage))))
}

# One page's layout: `top` panel across the top (or none), a grid of
# `rows` x `cols` panels, and a legend strip of `strip` lines at the bottom.
# Panels are numbered top first, then the grid by rows, the strip last.
page_layout <- function(top, rows, cols, strip, top_height = 0.85) {
  m <- matrix(0L, 0L, max(cols, 1L))
  heights <- numeric(0)
  n <- 0L
  if (top) {
    m <- rbind(m, 1L)
    heights <- c(heights, top_height)
    n <- 1L
  }
  if (rows > 0L) {
    grid <- matrix(n + seq_len(rows * cols), rows, cols, byrow = TRUE)
    m <- rbind(m, grid)
    heights <- c(heights, rep(1, rows))
    n <- n + rows * cols
  }
  # The strip has a fixed height (lines of text at the panels' size); the
  # rows above share the rest.
  graphics::layout(rbind(m, n + 1L), heights = c(heights, graphics::lcm(max(strip, 0.1) * graphics::par("csi") * 2.54)))
  n
}

# Text size for a page of `rows` x `cols` panels under a criteria panel
# (`top`, of relative height `top_height`): full size while a panel is at
# least about 3.2 inches high and 4 inches wide, smaller on smaller panels so
# that margins and titles keep their share, but no smaller than 0.6.
page_cex <- function(rows, cols, top, top_height = 1) {
  din <- grDevices::dev.size("in")
  h <- din[2L] / max(rows + if (top) top_height else 0, 1)
  w <- din[1L] / max(cols, 1L)
  min(1, max(0.6, min(h / 3.2, w / 4)))
}

# The legend strip: an empty plot with the legend centred in it, in one row
# when it fits, otherwise in as many columns as fit. Its text has the
# panels' size (legend() takes `cex` relative to the page's).
draw_legend_strip <- function(args) {
  graphics::par(mar = c(0, 0, 0, 0))
  graphics::plot.new()
  n <- length(args$legend)
  # Trailing spaces keep the columns apart.
  args$legend <- paste0(args$legend, "    ")
  for (ncol in c(n, ceiling(n / 2), ceiling(n / 3), 1L)) {
    size <- do.call(graphics::legend, c(list(x = "center", ncol = ncol, plot = FALSE, bty = "n"), args))
    if (size$rect$w <= 1) break
  }
  do.call(graphics::legend, c(list(x = "center", ncol = ncol, bty = "n", xpd = NA), args))
}

# The number of legend rows the strip will need, for its height.
legend_rows <- function(cex, labels) {
  # Before the page is laid out no plot is open for strwidth(); half the
  # line height is a fair mean character width for the default fonts.
  width <- sum(nchar(labels) * 0.5 + 6) * graphics::par("csi") * cex
  avail <- grDevices::dev.size("in")[1L] * 0.95
  if (width <= avail) 1L else if (width / 2 <= avail) 2L else 3L
}

# Pages are drawn with dev.hold()/dev.flush() around each one and, on an
# interactive device with several pages, with devAskNewPage(TRUE).
with_pages <- function(npage, ask, draw) {
  old <- graphics::par(no.readonly = TRUE)
  if (ask && npage > 1L) {
    old_ask <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old_ask), add = TRUE)
  }
  on.exit(graphics::par(old), add = TRUE)
  for (p in seq_len(npage)) {
    grDevices::dev.hold()
    tryCatch(draw(p), finally = grDevices::dev.flush())
  }
}

# ---------------------------------------------------------------------------
# The criteria panel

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

# BIC and AIC against the cut-off, the lowest of each ringed. With a fitted
# model (`used` = its criterion, `refined` = the criteria of its final,
# refined knots) the criterion used is named and the refined value drawn as
# a horizontal line. The legend stands in the top margin, above the data.
plot_criteria <- function(x, log, used = NULL, refined = NULL, cex = 1) {
  path <- criteria_path(x, log)
  ax <- attr(path, "axis")
  r <- ax$range
  pad <- ax$pad
  vals <- c(path$bic, path$aic, refined)
  yr <- if (any(is.finite(vals))) range(vals[is.finite(vals)]) else c(0, 1)

  labels <- sprintf("%s%s: lowest %s at cut-off %s", c("BIC", "AIC"),
                    ifelse(c("bic", "aic") %in% used, " (used)", ""),
                    format_criterion(c(x$bic$value, x$aic$value)),
                    format_cutoff(c(x$bic$cutoff, x$aic$cutoff), 3))
  lty <- c(1, 1)
  pch <- c(19, 19)
  cols <- plot_colours[c("bic", "aic")]
  if (!is.null(refined) && !is.null(used)) {
    labels <- c(labels, sprintf("scan's %s of the refined knots (locations fixed): %s", toupper(used),
                                format_criterion(refined[[used]])))
    lty <- c(lty, 2)
    pch <- c(pch, NA)
    cols <- c(cols, plot_colours[[used]])
  }
  graphics::par(mar = c(3.4, 4.6, 1.6 + length(labels), 1.1))
  graphics::plot(NA, xlim = c(r[1L] - pad, r[2L] + pad), ylim = yr, xaxt = "n",
                 xlab = if (ax$log) "score cut-off (log scale)" else "score cut-off", ylab = "")
  graphics::title(ylab = "criterion", line = 3.4)
  graphics::title(main = "Information criteria over the cut-offs", adj = 0, line = 0.4 + length(labels))
  at <- pretty(r)
  at <- at[at >= r[1L] - pad & at <= r[2L] + pad]
  labs <- if (ax$log) paste0("1e", at) else format(at)
  # Leave out tick labels that would run into the "none" label at the edge.
  cw <- graphics::par("cex") * graphics::par("cex.axis")
  gap <- at - (r[1L] - pad) - 0.5 * (graphics::strwidth("none", cex = cw) + graphics::strwidth(labs, cex = cw))
  keep <- gap > graphics::strwidth("m", cex = cw)
  graphics::axis(1, at = at[keep], labels = labs[keep])
  graphics::axis(1, at = r[1L] - pad, labels = "none", tick = TRUE, col.axis = "grey30", font = 3)
  for (crit_name in c("bic", "aic")) {
    v <- path[[crit_name]]
    col <- plot_colours[[crit_name]]
    graphics::lines(path$position, v, type = "o", pch = 20, cex = 0.7, col = col)
    b <- x[[crit_name]]$row
    graphics::points(path$position[b], v[b], pch = 21, cex = 2, lwd = 2, col = col, bg = "white")
    graphics::points(path$position[b], v[b], pch = 19, cex = 0.8, col = col)
  }
  if (!is.null(refined) && !is.null(used))
    graphics::abline(h = refined[[used]], lty = 2, col = plot_colours[[used]])
  usr <- graphics::par("usr")
  graphics::legend(usr[1L], usr[4L], legend = labels, col = cols, lty = lty, pch = pch, bty = "n",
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
    strip <- if (n) legend_rows(cex, legend$legend) * 1.3 + 0.6 else 0
    page_layout(top, rows, cols, strip, top_height = if (rows == 1L) 0.8 else 1)
    graphics::par(cex = cex, mgp = c(2.1, 0.6, 0), tcl = -0.35, las = 1)
    if (top) plot_criteria(x, log, cex = cex)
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
  list(legend = c("knots of the lowest BIC", "knots of the lowest AIC", if (has_truth) "true knots"),
       col = plot_colours[c("bic", "aic", if (has_truth) "truth")],
       lty = c(1, 2, if (has_truth) 3), lwd = c(1.5, 1.5, if (has_truth) 2),
       pch = c(17, 25, if (has_truth) NA), pt.bg = plot_colours[["aic"]], seg.len = 2.5)
}

# Response against each covariate in `idx`: group 0 in the first row, group
# 1 in the second, with the knots of the lowest BIC (solid, marked on the
# lower edge), of the lowest AIC (dashed, marked on the upper edge) and, when
# given, the true knots (dotted). Knots chosen by both criteria share a line;
# the edge markers still show each criterion's choice.
plot_groups <- function(x, idx, truth) {
  for (g in 0:1) {
    grp <- paste0("group", g)
    y <- x$data[[paste0("y", g)]]
    xx <- x$data[[paste0("x", g)]]
    for (j in idx) {
      cov <- x$covariates[j]
      graphics::par(mar = c(3.6, 4.1, 2.2, 0.8))
      graphics::plot(xx[, j], y, pch = 16, cex = 0.6, col = plot_colours[["points"]],
                     xlab = cov, ylab = "response", main = sprintf("group %d: %s", g, cov))
      tk <- if (!is.null(truth)) truth[[grp]][[cov]]
      if (length(tk)) graphics::abline(v = tk, col = plot_colours[["truth"]], lty = 3, lwd = 2)
      kb <- x$bic$knots[[grp]][[j]]
      ka <- x$aic$knots[[grp]][[j]]
      usr <- graphics::par("usr")
      graphics::abline(v = ka, col = plot_colours[["aic"]], lty = 2, lwd = 1.5)
      graphics::abline(v = kb, col = plot_colours[["bic"]], lty = 1, lwd = 1.5)
      graphics::points(kb, rep(usr[3L], length(kb)), pch = 17, col = plot_colours[["bic"]], xpd = TRUE)
      graphics::points(ka, rep(usr[4L], length(ka)), pch = 25, col = plot_colours[["aic"]],
                       bg = plot_colours[["aic"]], xpd = TRUE)
    }
  }
}

# ---------------------------------------------------------------------------
# plot.quelmo_fit: the criteria path and the fitted curves

plot.quelmo_fit <- function(x, which = c("criteria", "curves"), covariates = NULL, truth = NULL,
                            level = 0.95, log = NULL, ask = dev.interactive(), knot_intervals = FALSE, ...) {
  check_object(x, "fit")
  knot_iv <- plot_knot_intervals(x, knot_intervals, level)
  which <- check_which(which, c("criteria", "curves"))
  idx <- check_covariates(covariates, x$covariates)
  log <- check_log(log)
  ask <- check_flag(ask, "ask")
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 || level >= 1)
    stop_arg("`level` must be a single number between 0 and 1")
  truth <- check_truth(truth, x$covariates, fit_levels(x))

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
    if (top) path <<- plot_criteria(x, log, used = x$criterion,
                                    refined = if (isTRUE(x$refinement$refined)) x$refinement$criteria, cex = cex)
    for (j in pages[[p]]) {
      plot_curve(x, curves, x$covariates[j])
      if (!is.null(knot_iv)) draw_knot_intervals(knot_iv, x$covariates[j], group_colours)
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
  if (is.null(path) && "criteria" %in% which) path <- criteria_path(x, log)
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

# The fitted mean of group g (0 or 1) at the covariate rows of matrix m (on
# the scale of the model's covariates, as x$data holds them), with its
# confidence interval when `interval` is "confidence". The rows go through
# the model's own hinge design and predict() of its lm, so that transformed
# covariates (log(z)) and a group given as a vector need no data frame of
# the original variables.
fit_predict <- function(x, g, m, interval, level) {
  colnames(m) <- x$covariates
  d <- hinge_design(m, rep(g + 1L, nrow(m)), x$knots, x$groups)
  # The lm's variables carry syntactic names ("Originnon.USA" for the
  # group "non-USA"), which the design's labels need not be.
  vars <- attr(stats::terms(x$lm), "term.labels")
  nd <- data.frame(row.names = seq_len(nrow(m)))
  nd[[vars[1L]]] <- d$matrices[[1L]]
  nd[[vars[2L]]] <- d$matrices[[2L]]
  p <- stats::predict(x$lm, newdata = nd, interval = interval, level = level)
  if (is.null(dim(p))) return(data.frame(fit = as.numeric(p)))
  as.data.frame(p)[c("fit", "lwr", "upr")]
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
    xx <- x$data[[paste0("x", g)]]
    y <- x$data[[paste0("y", g)]]
    if (!length(y)) next
    med <- apply(xx, 2L, stats::median)
    res <- y - fit_predict(x, g, xx, "none", level)$fit
    for (j in idx) {
      cov <- x$covariates[j]
      final <- x$knots[[grp]][[cov]]
      scan <- if (isTRUE(x$refinement$refined)) setdiff(x$refinement$scan_knots[[grp]][[cov]], final) else numeric(0)
      true <- if (!is.null(truth)) truth[[grp]][[cov]] else numeric(0)
      r <- range(xx[, j])
      inside <- function(k) k[k >= r[1L] & k <= r[2L]]
      grid <- sort(unique(c(seq(r[1L], r[2L], length.out = 101L), inside(c(final, scan, true)))))
      at <- sort(unique(c(grid, xx[, j])))
      m <- matrix(med, length(at), length(med), byrow = TRUE)
      m[, j] <- at
      pr <- fit_predict(x, g, m, "confidence", level)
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
        kf <- fit_predict(x, g, mk, "none", level)$fit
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
  leg <- list(legend = c(lab, sprintf("%g%% confidence band", 100 * level), "partial residuals", "chosen knots"),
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
