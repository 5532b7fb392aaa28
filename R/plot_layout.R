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
