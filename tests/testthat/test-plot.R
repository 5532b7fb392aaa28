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
    list(list(truth = "4"), "`truth` must be a list of the true knots of each group"),
    list(list(truth = list(4)), "`truth` has 1 unnamed elements; it needs one per group"),
    list(list(truth = list(grp0 = list(z1 = 4))), "`truth` has elements named \"grp0\"; name them group0 and group1"),
    list(list(truth = list(group0 = list(z1 = 4), `0` = list())), "`truth` has elements named \"0\""),
    list(list(truth = list(group0 = list(z3 = 4, z1 = 2))), "`truth\\$group0` names \"z3\", not covariates of the model \\(z1, z2\\)"),
    list(list(truth = list(group1 = list(z1 = "7"))), "`truth\\$group1\\$z1` must be a vector of finite numbers"),
    list(list(truth = list(group1 = list(z1 = NA_real_))), "`truth\\$group1\\$z1` must be a vector of finite numbers"),
    list(list(truth = list(group1 = list(7))), "`truth\\$group1` has 1 unnamed elements but there are 2 covariates"),
    list(list(truth = list(group1 = 7)), "`truth\\$group1` must be a list of knot vectors"),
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
