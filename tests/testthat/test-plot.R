# plot() for scans and fitted models: pages and panels on a pdf device, the
# data the fitted-model plot returns, and the argument checks.

# Two groups with p covariates on [0, 10]; group 0 bends at 4 in the first
# covariate, group 1 at 7.
plot_data <- function(p, n = c(70L, 60L), seed = 1L) {
  withr::with_seed(seed, {
    mk <- function(n, g) {
      z <- matrix(round(stats::runif(n * p, 0, 10), 2), n, p, dimnames = list(NULL, paste0("z", seq_len(p))))
      mu <- 1 + z %*% rep(0.5, p) + (1 + g) * pmax(z[, 1] - 4 - 3 * g, 0)
      data.frame(group = g, y = drop(mu) + stats::rnorm(n, sd = 0.5), z)
    }
    rbind(mk(n[1L], 0), mk(n[2L], 1))
  })
}

plot_scan <- function(d) {
  covs <- setdiff(names(d), c("group", "y"))
  g0 <- d[d$group == 0, ]
  g1 <- d[d$group == 1, ]
  x0 <- as.matrix(g0[covs])
  x1 <- as.matrix(g1[covs])
  k0 <- candidate_knots(x0, n = 3)
  k1 <- candidate_knots(x1, n = 3)
  select_knots(g0$y, x0, g1$y, x1, k0, score_knots(g0$y, x0, k0), k1, score_knots(g1$y, x1, k1))
}

# Pages a plot call draws into a pdf file; the call must leave the device's
# graphical parameters and its new-page prompt as it found them.
pdf_pages <- function(expr) {
  file <- tempfile(fileext = ".pdf")
  on.exit(unlink(file))
  grDevices::pdf(file, width = 10, height = 8)
  dev <- grDevices::dev.cur()
  before <- list(graphics::par("mar", "mfrow", "cex"), grDevices::devAskNewPage())
  tryCatch({
    force(expr)
    expect_identical(list(graphics::par("mar", "mfrow", "cex"), grDevices::devAskNewPage()), before)
  }, finally = grDevices::dev.off(dev))
  txt <- readLines(file, warn = FALSE)
  sum(grepl("/Type /Page\\b(?!s)", txt, perl = TRUE, useBytes = TRUE))
}

test_that("the scan plot pages four covariates at a time and restores the device", {
  cases <- list(list(p = 1, pages = 1L), list(p = 2, pages = 1L), list(p = 5, pages = 2L), list(p = 9, pages = 3L))
  for (case in cases) {
    scan <- plot_scan(plot_data(case$p))
    truth <- list(group0 = list(z1 = 4), group1 = list(z1 = 7))
    expect_identical(pdf_pages(expect_identical(plot(scan, truth = truth, ask = TRUE), scan)), case$pages,
                     label = sprintf("pages for %d covariates", case$p))
    expect_identical(pdf_pages(plot(scan, which = "criteria")), 1L)
  }
  # the covariates chosen decide the pages; the criteria panel heads the first
  expect_identical(pdf_pages(plot(scan, which = "data", covariates = c("z9", "z1"))), 1L)
  expect_identical(pdf_pages(plot(scan, which = "data", covariates = 1:5)), 2L)
})

test_that("bad plot arguments stop with messages naming them", {
  scan <- plot_scan(plot_data(2))
  cases <- list(
    list(list(which = "fitted"), "`which` should be one of \"criteria\", \"data\"; \"fitted\" is not"),
    list(list(which = 1), "`which` must be a character vector"),
    list(list(truth = "4"), "`truth` must be a list with one element per group, named by the group values \\(0, 1\\) or group0/group1"),
    list(list(truth = list(4)), "`truth` must be a list with one element per group"),
    list(list(truth = list(grp0 = list(z1 = 4))), "the names of `truth` \\(grp0\\) must be the group values \\(0, 1\\) or group0, group1"),
    list(list(truth = list(group0 = list(z1 = 4), `0` = list())), "the names of `truth` \\(group0, 0\\) must be the group values"),
    list(list(truth = list(group0 = list(z3 = 4, z1 = 2))), "the names of `truth\\$group0` \\(z3, z1\\) do not match the covariates of the model \\(z1, z2\\)"),
    list(list(truth = list(group1 = list(z1 = "7"))), "`truth\\$group1\\$z1` must be a numeric vector"),
    list(list(truth = list(group1 = list(z1 = NA_real_))), "`truth\\$group1\\$z1` contains missing, NaN or infinite values"),
    list(list(truth = list(group1 = list(7))), "`truth\\$group1` has 1 unnamed elements but there are 2 covariates"),
    list(list(truth = list(group1 = 7)), "`truth\\$group1` must be a list with one numeric vector per covariate \\(z1, z2\\)"),
    list(list(covariates = c("z1", "x", "w")), "`covariates` names \"x\", \"w\", not covariates of the model \\(z1, z2\\)"),
    list(list(covariates = 3), "`covariates` has positions 3, but the model has 2 covariates"),
    list(list(covariates = 1.5), "`covariates` must be covariate names or positions"),
    list(list(log = "yes"), "`log` must be NULL, TRUE or FALSE"),
    list(list(ask = NA), "`ask` must be TRUE or FALSE")
  )
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({ grDevices::dev.off(); unlink(file) }, add = TRUE)
  for (case in cases)
    expect_error(do.call(plot, c(list(scan), case[[1L]])), case[[2L]], label = deparse(case[[1L]]))
  # accepted spellings of the true knots: by group number, unnamed, partial
  plot(scan, which = "data", truth = list(`0` = list(z1 = 4), `1` = list(z1 = 7)))
  plot(scan, which = "data", truth = list(list(4, numeric(0)), NULL))
  plot(scan, which = "data", truth = list(group1 = list(z1 = 7)))
  # a single covariate takes a bare vector of knots
  plot(plot_scan(plot_data(1)), truth = list(group0 = 4, group1 = 7))
})

plot_fit <- function(p, ...) {
  f <- stats::as.formula(paste("y ~", paste0("z", seq_len(p), collapse = " + ")))
  select_knots(f, data = plot_data(p), group = group, candidates = 3, ...)
}

# The fitted mean of group value `gv` through predict(), at covariate `cov`
# = v with the other covariates at the group's medians in `d`.
curve_by_predict <- function(fit, d, gv, cov, v, interval = "none", level = 0.95) {
  covs <- fit$scan$covariates
  med <- vapply(d[d$group == gv, covs, drop = FALSE], stats::median, 0)
  nd <- as.data.frame(as.list(med))[rep(1L, length(v)), , drop = FALSE]
  nd[[cov]] <- v
  nd$group <- gv
  stats::predict(fit, newdata = nd, interval = interval, level = level)
}

test_that("the fitted-model plot returns curves, bands and partial residuals as predict() gives them", {
  fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({ grDevices::dev.off(); unlink(file) }, add = TRUE)
  pd <- plot(fit, truth = attr(knotdemo, "true_knots"), level = 0.9)
  expect_named(pd, c("curves", "residuals", "knots", "intervals", "criteria"))
  kn <- pd$knots
  # refinement moves knots off the candidate grid; the grid choice is marked as "scan"
  expect_setequal(unique(kn$type), c("final", "true", if (fit$refinement$refined) "scan"))
  final <- kn[kn$type == "final", ]
  expect_equal(nrow(final), sum(lengths(unlist(fit$knots, recursive = FALSE))))
  for (i in seq_len(nrow(kn))) {
    k <- kn[i, ]
    p <- curve_by_predict(fit, knotdemo, k$group, k$covariate, k$knot, "confidence", 0.9)
    expect_equal(k$fit, unname(p[1, "fit"]))
    # the curve passes through every knot, band included
    cu <- pd$curves[pd$curves$covariate == k$covariate & pd$curves$group == k$group & pd$curves$x == k$knot, ]
    expect_equal(unname(unlist(cu[c("fit", "lwr", "upr")])), unname(p[1, ]))
  }
  expect_identical(kn$knot[kn$type == "true" & kn$group == 0 & kn$covariate == "z2"], 6)

  # partial residual = the model's residual + the curve at the observation
  res <- stats::residuals(fit)
  for (g in 0:1) {
    rows <- which(knotdemo$group == g)
    for (cov in c("z1", "z2")) {
      r <- pd$residuals[pd$residuals$group == g & pd$residuals$covariate == cov, ]
      expect_equal(r$x, knotdemo[[cov]][rows])
      expect_equal(r$residual, unname(res[rows]))
      expect_equal(r$partial, unname(res[rows]) + unname(curve_by_predict(fit, knotdemo, g, cov, r$x)))
    }
  }
  # panels not drawn return NULL; a selection of covariates returns only them
  only <- plot(fit, which = "curves", covariates = 2)
  expect_null(only$criteria)
  expect_identical(unique(c(only$curves$covariate, only$residuals$covariate, only$knots$covariate)), "z2")
  expect_null(plot(fit, which = "criteria")$curves)
})

# The value of `expr`, drawn on a pdf device; with `text = TRUE` also the
# strings the plot wrote (uncompressed, the pieces of each kerned string
# joined), as list(value, text).
with_pdf <- function(expr, text = FALSE) {
  file <- tempfile(fileext = ".pdf")
  on.exit(unlink(file))
  grDevices::pdf(file, width = 10, height = 8, compress = FALSE)
  value <- tryCatch(expr, finally = grDevices::dev.off())
  if (!text) return(value)
  lines <- grep("T[jJ]$", readLines(file, warn = FALSE), value = TRUE)
  parts <- regmatches(lines, gregexpr("\\(([^()\\\\]|\\\\.)*\\)", lines))
  list(value = value, text = vapply(parts, function(p) paste(substring(p, 2L, nchar(p) - 1L), collapse = ""), ""))
}

test_that("the criterion panel shows the fitted model's own criterion at each number of knots", {
  # the model without knots is the linear model with separate slopes in
  # each group and one variance: an independent value for the count 0
  linear <- stats::lm(y ~ factor(group) * (z1 + z2), data = knotdemo)
  cases <- list(list(criterion = "bic", refine = TRUE, of = stats::BIC),
                list(criterion = "aic", refine = TRUE, of = stats::AIC),
                list(criterion = "bic", refine = FALSE, of = stats::BIC))
  for (case in cases) {
    label <- sprintf("%s, refine = %s", case$criterion, case$refine)
    fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group, criterion = case$criterion,
                        refine = case$refine)
    drawn <- with_pdf(plot(fit), text = TRUE)
    cc <- drawn$value$criteria
    own <- case$of(fit)
    expect_identical(sum(cc$chosen), 1L, label = label)
    expect_equal(cc$value[cc$chosen], own, label = label)
    expect_identical(cc$knots[cc$chosen], sum(lengths(unlist(fit$knots, recursive = FALSE))), label = label)
    expect_true(all(cc$value >= own), label = label)
    expect_false(anyDuplicated(cc$knots) > 0L, label = label)
    # the scan's values are single precision
    expect_equal(cc$value[cc$knots == 0L], case$of(linear), tolerance = 1e-6, label = label)
    # one value of the criterion for the fitted model, and none of the
    # scan's own words
    crit <- toupper(case$criterion)
    shown <- unlist(regmatches(drawn$text, gregexpr(paste0("\\b", crit, " [0-9]+[.][0-9]+"), drawn$text)))
    expect_identical(unique(shown), paste(crit, sprintf("%.3f", own)), label = label)
    expect_false(any(grepl("scan row|cut-off|single precision", drawn$text)), label = label)
    expect_true(any(grepl("number of knots", drawn$text, fixed = TRUE)), label = label)
  }
  # the scan keeps its own curve along the cut-offs
  expect_true(any(grepl("cut-off", with_pdf(plot(fit$scan), text = TRUE)$text, fixed = TRUE)))
})

test_that("knot intervals are drawn with open ends at the panel's edge, never as numbers", {
  fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
  iv <- confint(fit, parm = "knots")
  iv$conf.low[1L] <- -Inf
  iv$conf.high[nrow(iv)] <- Inf
  drawn <- with_pdf(plot(fit, which = "curves", knot_intervals = iv), text = TRUE)
  pi <- drawn$value$intervals
  expect_identical(nrow(pi), nrow(iv))
  key <- function(g, cov, k) paste(g, cov, signif(k, 10))
  m <- match(key(pi$group, pi$covariate, pi$estimate),
             key(match(as.character(iv$group), names(knots(fit))) - 1L, iv$covariate, iv$estimate))
  expect_false(anyNA(m))
  expect_identical(pi$low, iv$conf.low[m])
  expect_identical(pi$high, iv$conf.high[m])
  for (i in seq_len(nrow(pi)))
    expect_equal(pi$fit[i], unname(curve_by_predict(fit, knotdemo, pi$group[i], pi$covariate[i], pi$estimate[i])))
  expect_false(any(grepl("Inf", drawn$text, fixed = TRUE)))
  # without intervals there are none
  expect_null(with_pdf(plot(fit, which = "curves"))$intervals)
})

test_that("the fitted-model plot marks the scan's knots where refinement moved them", {
  fit <- plot_fit(2, refine = FALSE)
  # a stand-in for a refined fit: the scan's choice differs from the final knots
  fit$refinement$refined <- TRUE
  fit$refinement$criteria <- c(bic = fit$scan$bic$value - 1, aic = fit$scan$aic$value - 1)
  fit$refinement$scan_knots$group0$z1 <- c(fit$knots$group0$z1, 8.5)
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({ grDevices::dev.off(); unlink(file) }, add = TRUE)
  kn <- plot(fit)$knots
  expect_identical(kn[kn$type == "scan", c("covariate", "group", "knot")],
                   data.frame(covariate = "z1", group = 0L, knot = 8.5), ignore_attr = TRUE)
})

test_that("the fitted-model plot fits 1 to 8 covariates on a page and pages beyond", {
  cases <- list(list(p = 1, pages = 1L), list(p = 2, pages = 1L), list(p = 5, pages = 1L), list(p = 9, pages = 2L))
  for (case in cases) {
    fit <- plot_fit(case$p, refine = FALSE)
    expect_identical(pdf_pages(plot(fit, truth = list(group0 = list(z1 = 4), group1 = list(z1 = 7)), ask = TRUE)),
                     case$pages, label = sprintf("pages for %d covariates", case$p))
  }
  expect_identical(pdf_pages(pd <- plot(fit, which = "curves", covariates = c("z9", "z2"))), 1L)
  expect_setequal(unique(pd$curves$covariate), c("z9", "z2"))
})

test_that("transformed covariates and group values as names of the true knots", {
  d <- knotdemo
  d$arm <- factor(ifelse(d$group == 0, "control", "treated"))
  fit <- select_knots(y ~ log1p(z1) + z2, data = d, group = arm, candidates = 4, refine = FALSE)
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({ grDevices::dev.off(); unlink(file) }, add = TRUE)
  pd <- plot(fit, truth = list(treated = list(`log1p(z1)` = log1p(7)), control = list(z2 = 6)))
  kn <- pd$knots[pd$knots$type == "final" & pd$knots$covariate == "log1p(z1)", ]
  med <- vapply(d[d$arm == "control", c("z1", "z2")], stats::median, 0)
  k <- kn[kn$group == 0, ]
  nd <- data.frame(z1 = expm1(k$knot), z2 = med[["z2"]], arm = "control")
  expect_equal(k$fit, unname(stats::predict(fit, newdata = nd)))
  expect_identical(pd$knots$knot[pd$knots$type == "true" & pd$knots$group == 1], log1p(7))
  expect_error(plot(fit, truth = list(placebo = list(z2 = 6))),
               "the names of `truth` \\(placebo\\) must be the group values \\(control, treated\\) or group0, group1")
})

test_that("bad arguments of the fitted-model plot stop with messages naming them", {
  fit <- plot_fit(2, refine = FALSE)
  cases <- list(
    list(list(which = "data"), "`which` should be one of \"criteria\", \"curves\"; \"data\" is not"),
    list(list(covariates = "z3"), "`covariates` names \"z3\", not covariates of the model \\(z1, z2\\)"),
    list(list(covariates = 0), "`covariates` has positions 0, but the model has 2 covariates"),
    list(list(level = 1), "`level` must be a single number between 0 and 1"),
    list(list(level = c(0.9, 0.95)), "`level` must be a single number between 0 and 1"),
    list(list(truth = list(group2 = list(z1 = 4))), "the names of `truth` \\(group2\\) must be the group values \\(0, 1\\)"),
    list(list(knot_intervals = "yes"), "`knot_intervals` must be TRUE, FALSE or a result of confint")
  )
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({ grDevices::dev.off(); unlink(file) }, add = TRUE)
  for (case in cases)
    expect_error(do.call(plot, c(list(fit), case[[1L]])), case[[2L]], label = deparse(case[[1L]]))
})

test_that("plot and the other methods work for any group values", {
  # Group values that are no syntactic names: the lm's variables get
  # syntactic names, the labels keep the values.
  levels <- list(c("USA", "non-USA"), c("arm a", "arm b"), c("\u00c4rger", "\u00fcber-x"))
  d <- knotdemo[c(1:80, 201:280), ]
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({ grDevices::dev.off(); unlink(file) }, add = TRUE)
  for (lv in levels) {
    d$origin <- factor(ifelse(d$group == 0, lv[1], lv[2]), levels = lv)
    fit <- select_knots(y ~ z1 + z2, data = d, group = origin, candidates = 4)
    pd <- plot(fit)
    kn <- pd$knots[pd$knots$type == "final", ]
    expect_gt(nrow(pd$curves), 0)
    for (g in 0:1) {
      k <- kn[kn$group == g & kn$covariate == "z1", ]
      if (!nrow(k)) next
      med <- vapply(d[d$origin == lv[g + 1L], c("z1", "z2")], stats::median, 0)
      nd <- data.frame(z1 = k$knot, z2 = med[["z2"]], origin = lv[g + 1L])
      expect_equal(k$fit, unname(stats::predict(fit, newdata = nd)), info = lv[g + 1L])
    }
    expect_identical(names(knots(fit)), lv)
    expect_output(print(fit), lv[2], fixed = TRUE)
    expect_output(print(summary(fit)), lv[2], fixed = TRUE)
    term_group <- match(sub(":.*", "", generics::tidy(fit)$term[-1L]), paste0("origin", lv))
    expect_false(anyNA(term_group))
    expect_setequal(term_group, 1:2)
    s <- suppressWarnings(knot_stability(fit, B = 2, seed = 1))
    expect_output(print(s), lv[2], fixed = TRUE)
    expect_silent(plot(s))
  }
})

# The built data of the layers of a ggplot whose geom is `geom` (and, with
# `where`, whose own data satisfy it), with each row's covariate (from its
# facet) alongside.
built_layers <- function(p, b, geom, where = NULL) {
  keep <- vapply(seq_along(p$layers), function(i) {
    l <- p$layers[[i]]
    inherits(l$geom, geom) && (is.null(where) || (is.data.frame(l$data) && isTRUE(where(l$data))))
  }, NA)
  lapply(which(keep), function(i) {
    d <- b$data[[i]]
    lay <- b$layout$layout
    if ("covariate" %in% names(lay)) d$covariate <- as.character(lay$covariate[match(d$PANEL, lay$PANEL)])
    d
  })
}

test_that("autoplot() draws the curves, bands, knots and criterion of plot()", {
  skip_if_not_installed("ggplot2")
  fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
  expect_true(is.function(utils::getS3method("autoplot", "quelmo_fit", envir = asNamespace("ggplot2"))))
  iv <- confint(fit, parm = "knots")
  iv$conf.high[nrow(iv)] <- Inf
  p <- ggplot2::autoplot(fit, truth = attr(knotdemo, "true_knots"), knot_intervals = iv, level = 0.9)
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 900, height = 600)
  on.exit({ grDevices::dev.off(); unlink(file) }, add = TRUE)
  expect_silent(print(p))
  b <- ggplot2::ggplot_build(p)
  group_of <- function(col, palette) match(toupper(substr(col, 1L, 7L)), toupper(substr(palette, 1L, 7L))) - 1L

  # each group's curve in its colour, equal to predict() at every point
  lines <- built_layers(p, b, "GeomLine")
  curve <- lines[[length(lines)]]
  curve$g <- group_of(curve$colour, group_colours)
  expect_setequal(unique(curve$g), 0:1)
  bands <- built_layers(p, b, "GeomRibbon")[[1L]]
  bands$g <- group_of(bands$fill, group_colours)
  for (g in 0:1) for (cov in c("z1", "z2")) {
    cu <- curve[curve$g == g & curve$covariate == cov, ]
    expect_gt(nrow(cu), 100L)
    expect_equal(cu$y, unname(curve_by_predict(fit, knotdemo, g, cov, cu$x)))
    ba <- bands[bands$g == g & bands$covariate == cov, ]
    pr <- curve_by_predict(fit, knotdemo, g, cov, ba$x, "confidence", 0.9)
    expect_equal(cbind(ba$ymin, ba$ymax), unname(pr[, c("lwr", "upr")]))
  }
  # the chosen knots on the curves
  fk <- built_layers(p, b, "GeomPoint", function(d) identical(unique(d$type), "final"))[[1L]]
  fk$g <- group_of(fk$fill, group_colours)
  expect_equal(nrow(fk), sum(lengths(unlist(fit$knots, recursive = FALSE))))
  for (i in seq_len(nrow(fk))) {
    expect_true(any(abs(fit$knots[[fk$g[i] + 1L]][[fk$covariate[i]]] - fk$x[i]) < 1e-12))
    expect_equal(fk$y[i], unname(curve_by_predict(fit, knotdemo, fk$g[i], fk$covariate[i], fk$x[i])))
  }
  # the knots' intervals: the open end at the panel's edge, with an arrow
  rect <- built_layers(p, b, "GeomRect")[[1L]]
  expect_setequal(c(rect$xmin, rect$xmax), c(iv$conf.low, iv$conf.high))
  expect_true(any(vapply(p$layers, function(l) !is.null(l$geom_params$arrow), NA)))
  true <- built_layers(p, b, "GeomVline")[[1L]]
  expect_setequal(true$xintercept, unlist(attr(knotdemo, "true_knots")))

  # the criterion panel: plot()'s values, the chosen one BIC(fit)
  pc <- ggplot2::autoplot(fit, which = "criteria")
  expect_silent(print(pc))
  bc <- ggplot2::ggplot_build(pc)
  cc <- criteria_by_count(fit)
  expect_equal(bc$data[[2L]][c("x", "y")], data.frame(x = as.double(cc$knots), y = cc$value), ignore_attr = TRUE)
  expect_equal(bc$data[[3L]]$y, stats::BIC(fit))
  expect_match(bc$data[[5L]]$label, sprintf("BIC %.3f", stats::BIC(fit)), fixed = TRUE)

  # the scan: each group's responses in its colour, its knots as lines
  ps <- ggplot2::autoplot(fit$scan, truth = attr(knotdemo, "true_knots"))
  expect_silent(print(ps))
  bs <- ggplot2::ggplot_build(ps)
  pts <- bs$data[[1L]]
  expect_identical(nrow(pts), 2L * nrow(knotdemo))
  expect_setequal(pts$fill, point_fill(1:2))
  kl <- bs$data[[2L]]
  sk <- fit$scan
  expect_setequal(kl$xintercept, unlist(c(sk$bic$knots, sk$aic$knots, attr(knotdemo, "true_knots"))))
  expect_silent(print(ggplot2::autoplot(fit$scan, which = "criteria")))

  expect_error(ggplot2::autoplot(fit, which = "data"), "`which` should be one of \"curves\", \"criteria\"")
  expect_error(ggplot2::autoplot(fit, covariates = "z3"), "`covariates` names \"z3\"")
})
