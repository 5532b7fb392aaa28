# plot() for "quelmo_scan" and "quelmo_fit" objects (base graphics).
#
# Both methods lay their panels out page by page: an optional criteria panel
# across the top of the first page, a grid of covariate panels below it and
# a strip of its own at the bottom for the legend, so that the legend never
# covers data and the titles keep their room however many covariates there
# are. A page holds at most `per_page` covariates; more covariates go on
# further pages (with an interactive device R asks before each new page, as
# plot.lm does).

# Colours, all from the Okabe-Ito palette, which stays distinct for the
# common forms of colour blindness and in grey. Each group has one colour in
# every plot of the package (`group_colours[[g]]` for group g = 1, 2: the
# fitted curves, the scan's data, the stability plot), and the criteria have
# colours of their own, so that a page never uses one colour for two
# meanings.
group_colours <- c(group0 = "#0072B2", group1 = "#D55E00")

plot_colours <- c(bic = "#000000", aic = "#009E73", truth = "grey25")

# Data points: filled circles in the group's colour, half transparent so
# that dense clouds still show their density, with an outline of the same
# hue darkened, so that a point stands out on a white, a grey or a dark
# background alike.
# (For groups g = 1, 2, a vector of them.)
point_fill <- function(g) unname(grDevices::adjustcolor(group_colours[g], alpha.f = 0.55))

point_edge <- function(g) unname(grDevices::adjustcolor(darken(group_colours[g]), alpha.f = 0.85))

darken <- function(col, by = 0.45) {
  v <- grDevices::col2rgb(col) / 255 * (1 - by)
  grDevices::rgb(v[1L, ], v[2L, ], v[3L, ])
}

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
# knots) or unnamed in covariate order: the one rule of per_group() and
# per_covariate(), as for candidates and scores.
check_truth <- function(truth, covariates, levels = c("0", "1")) {
  if (is.null(truth)) return(NULL)
  truth <- per_group(truth, "truth", as.character(levels), partial = TRUE)
  empty <- stats::setNames(rep(list(numeric(0)), length(covariates)), covariates)
  for (grp in names(truth)) {
    if (is.null(truth[[grp]])) {
      truth[grp] <- list(empty)
      next
    }
    k <- per_covariate(truth[[grp]], covariates, sprintf("`truth$%s`", grp),
                       element = function(j) sprintf("`truth$%s$%s`", grp, covariates[j]),
                       against = "do not match the covariates of the model", finite = TRUE, partial = TRUE)
    truth[grp] <- list(lapply(k, sort))
  }
  truth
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
# `rows` x `cols` panels, and a legend strip of `strip` lines of text at
# size `cex` at the bottom. Panels are numbered top first, then the grid by
# rows, the strip last.
page_layout <- function(top, rows, cols, strip, top_height = 0.85, cex = 1) {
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
  # The strip has a fixed height (lines of text at the panels' size: the
  # height of a line at size 1 is csi / cex, whatever an earlier layout left
  # cex at); the rows above share the rest.
  line <- graphics::par("csi") / graphics::par("cex") * cex
  graphics::layout(rbind(m, n + 1L), heights = c(heights, graphics::lcm(max(strip, 0.1) * line * 2.54)))
  n
}

# Text size for a page of `rows` x `cols` panels under a criteria panel
# (`top`, of relative height `top_height`): full size while a panel is at
# least about 3.2 inches high and 4 inches wide, smaller on smaller panels so
# that margins and titles keep their share, and smaller on a page narrower
# than 6.5 inches, whose titles and legend would otherwise wrap into many
# lines; but no smaller than 0.6.
page_cex <- function(rows, cols, top, top_height = 1) {
  din <- grDevices::dev.size("in")
  h <- din[2L] / max(rows + if (top) top_height else 0, 1)
  w <- din[1L] / max(cols, 1L)
  min(1, max(0.6, min(h / 3.2, w / 4, din[1L] / 6.5)))
}

# The legend strip. Its entries flow from left to right in rows, each as
# wide as its own symbol and text, a new row begun where the next entry
# would pass the device's width, every row centred. legend() would make
# each column as wide as the widest entry, which a long group name turns
# into one entry a row. The strip's height is known before the page is laid
# out: legend_flow() measures in inches, which needs no plot. The entries
# are those of legend(): legend, col, lty, lwd, pch, pt.cex, pt.bg, seg.len.
legend_text_cex <- 0.9

# Each entry's row and its left edge and width in inches, for text of
# absolute size `cex` (as par("cex") gives it).
legend_flow <- function(args, cex, width = grDevices::dev.size("in")[1L] * 0.96) {
  # strwidth() multiplies its `cex` by the current par("cex")
  rel <- cex * legend_text_cex / graphics::par("cex")
  ch <- graphics::strwidth("0", units = "inches", cex = rel)
  seg <- if (is.null(args$seg.len)) 2 else args$seg.len
  w <- (seg + 1) * ch + graphics::strwidth(args$legend, units = "inches", cex = rel) + 2.5 * ch
  row <- integer(length(w))
  left <- numeric(length(w))
  r <- 1L
  at <- 0
  for (i in seq_along(w)) {
    if (at > 0 && at + w[i] > width) {
      r <- r + 1L
      at <- 0
    }
    row[i] <- r
    left[i] <- at
    at <- at + w[i]
  }
  # centre each row
  used <- tapply(left + w, row, max)
  left <- left + (width - used[row]) / 2 + (grDevices::dev.size("in")[1L] - width) / 2
  list(row = row, left = left, width = w, char = ch, seg = seg, rows = r)
}

# The number of legend rows the strip will need, for its height.
legend_rows <- function(cex, args) legend_flow(args, cex)$rows

# The strip's height in lines of text at the page's size.
legend_strip_lines <- function(cex, args) legend_rows(cex, args) * 1.35 * legend_text_cex + 0.7

draw_legend_strip <- function(args) {
  graphics::par(mar = c(0, 0, 0, 0))
  graphics::plot.new()
  cex <- graphics::par("cex")
  fl <- legend_flow(args, cex)
  # user coordinates in inches from the strip's left and top edges; the
  # strip spans the device's width
  pin <- graphics::par("pin")
  graphics::plot.window(xlim = c(0, pin[1L]), ylim = c(pin[2L], 0), xaxs = "i", yaxs = "i")
  line <- graphics::par("csi") * legend_text_cex * 1.35
  top <- (pin[2L] - fl$rows * line) / 2
  get <- function(f, i, default) if (is.null(args[[f]])) default else rep_len(args[[f]], length(args$legend))[i]
  for (i in seq_along(args$legend)) {
    y <- top + (fl$row[i] - 0.5) * line
    x0 <- fl$left[i] + 0.5 * fl$char
    x1 <- x0 + fl$seg * fl$char
    lty <- get("lty", i, NA)
    pch <- get("pch", i, NA)
    col <- get("col", i, "black")
    if (!is.na(lty)) graphics::segments(x0, y, x1, y, lty = lty, lwd = get("lwd", i, 1), col = col, lend = 1)
    if (!is.na(pch)) {
      lwd <- get("lwd", i, 1)
      graphics::points((x0 + x1) / 2, y, pch = pch, col = col, bg = get("pt.bg", i, NA),
                       cex = get("pt.cex", i, 1), lwd = if (is.na(lty) && !is.na(lwd)) lwd else 1)
    }
    graphics::text(x1 + 0.6 * fl$char, y, args$legend[i], adj = c(0, 0.5), cex = legend_text_cex, xpd = NA)
  }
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

# `text` broken into lines that fit `width` inches at size `cex` (relative
# to par("cex"), as for text(); by default the width of the current
# plotting region), for the titles and notes of panels that may be narrow.
wrap_to_width <- function(text, cex = 1, width = graphics::par("pin")[1L]) {
  need <- graphics::strwidth(text, units = "inches", cex = cex)
  if (need <= width) return(text)
  paste(strwrap(text, width = max(10L, floor(nchar(text) * width / need))), collapse = "\n")
}
