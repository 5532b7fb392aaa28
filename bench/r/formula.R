# The cost of the formula interface, part by part, next to the scan itself.
#
#   Rscript bench/r/formula.R [--reps=N] [--out=DIR]
#
# quelmo must be installed where R finds it (R_LIBS). For knotdemo and for
# simulated data (n = 400, 2000 and 20000 per group, 2 and 4 covariates, one
# bend per covariate and group) it times the parts of
# select_knots(y ~ ., data, group = g):
#
#   frame   the formula method's own work up to the pipeline: argument
#           checks, model.frame(), the response, covariate matrix and
#           groups, the split into the two groups' data
#   score   the candidate knots and their scores (the default stepwise rule)
#   scan    select_knots.default(): the checks and the .Fortran("selic") scan
#   refine  refine_knots() on both groups and the scan's evaluation of the
#           refined knot set
#   object  the lm() refit on the hinge design and the "quelmo_fit" object
#   total   the whole select_knots() call
#
# The frame part is timed through the formula method itself, with the
# pipeline replaced by a stub that hands back its inputs; the other parts are
# the package's own functions called on exactly the inputs the method gives
# them. Prints medians in milliseconds and each part's share of the sum of
# the parts; with --out writes DIR/r_formula.csv.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}
reps_opt <- opt("reps", "")
out_dir <- opt("out", "")

suppressPackageStartupMessages(library(quelmo))
ns <- asNamespace("quelmo")

simulate_data <- function(n, ncov, seed = 1L) {
  set.seed(seed)
  d <- data.frame(g = rep(0:1, each = n))
  y <- 0.5 * d$g
  for (j in seq_len(ncov)) {
    x <- runif(2 * n, 0, 10)
    d[[paste0("x", j)]] <- x
    y <- y + 0.3 * x + (1 + 0.5 * d$g) * pmax(x - (3 + j + d$g), 0)
  }
  d$y <- y + rnorm(2 * n, sd = 0.5)
  d
}

# Median wall time in milliseconds of `reps` calls of f().
median_ms <- function(f, reps) {
  f()  # warm-up
  t <- vapply(seq_len(reps), function(i) {
    t0 <- bench::hires_time()
    f()
    as.numeric(bench::hires_time() - t0)
  }, 0)
  1000 * stats::median(t)
}

# The arguments a namespace function receives in one select_knots() call
# (the function is swapped for a recorder, then restored). With `stop`, the
# call ends there.
capture <- function(fun, call, env, stop = FALSE) {
  original <- get(fun, envir = ns)
  on.exit(utils::assignInNamespace(fun, original, ns = "quelmo"))
  seen <- NULL
  utils::assignInNamespace(fun, function(...) {
    seen <<- list(...)
    if (stop) stop_captured() else original(...)
  }, ns = "quelmo")
  tryCatch(eval(call, env), captured = function(e) NULL)
  seen
}
stop_captured <- function() stop(structure(class = c("captured", "condition"), list(message = "", call = NULL)))

time_case <- function(label, data, formula, group, reps) {
  env <- new.env()
  env$d <- data
  call <- bquote(select_knots(.(formula), data = d, group = .(as.name(group))))
  p_in <- capture("quelmo_pipeline", call, env)
  fit_in <- capture("new_quelmo_fit", call, env)
  y0 <- p_in[[1L]]; x0 <- p_in[[2L]]; y1 <- p_in[[3L]]; x1 <- p_in[[4L]]
  tol <- p_in$tol
  # the pipeline's own candidates and scores (its engine functions)
  candidates <- function() if (is.list(p_in$candidates)) p_in$candidates else
    list(group0 = ns$candidates_engine(x0, p_in$candidates), group1 = ns$candidates_engine(x1, p_in$candidates))
  cand <- candidates()
  sc <- ns$resolve_scores(ns$score_rules[1L], y0, x0, y1, x1, cand, tol)
  scan <- select_knots(y0, x0, y1, x1, cand$group0, sc$group0, cand$group1, sc$group1, tol = tol)
  sk <- scan$bic$knots

  # the frame part: the formula method with a pipeline that stops at once
  original <- ns$quelmo_pipeline
  utils::assignInNamespace("quelmo_pipeline", function(...) stop_captured(), ns = "quelmo")
  frame <- median_ms(function() tryCatch(eval(call, env), captured = function(e) NULL), reps)
  utils::assignInNamespace("quelmo_pipeline", original, ns = "quelmo")

  parts <- c(
    frame = frame,
    score = median_ms(function() {
      cd <- candidates()
      ns$resolve_scores(ns$score_rules[1L], y0, x0, y1, x1, cd, tol)
    }, reps),
    scan = median_ms(function()
      select_knots(y0, x0, y1, x1, cand$group0, sc$group0, cand$group1, sc$group1, tol = tol), reps),
    refine = median_ms(function() {
      k0 <- lapply(refine_knots(y0, x0, sk$group0, tol = tol), as.double)
      k1 <- lapply(refine_knots(y1, x1, sk$group1, tol = tol), as.double)
      ns$evaluate_knots(y0, x0, y1, x1, k0, k1, tol = tol)
    }, reps),
    object = median_ms(function() do.call(ns$new_quelmo_fit, fit_in, quote = TRUE), reps)
  )
  total <- median_ms(function() eval(call, env), reps)
  data.frame(case = label, n = length(y0) + length(y1), ncov = ncol(x0),
             knots = sum(lengths(sk$group0)) + sum(lengths(sk$group1)),
             as.list(round(parts, 2)), total = round(total, 2),
             as.list(stats::setNames(round(100 * parts / sum(parts), 1), paste0(names(parts), "_pct"))),
             check.names = FALSE)
}

cases <- list(list("knotdemo", knotdemo, y ~ z1 + z2, "group"))
for (n in c(400L, 2000L, 20000L)) for (p in c(2L, 4L))
  cases[[length(cases) + 1L]] <- list(sprintf("sim n=%d p=%d", n, p), simulate_data(n, p), y ~ ., "g")

rows <- lapply(cases, function(cs) {
  n <- nrow(cs[[2L]])
  reps <- if (nzchar(reps_opt)) as.integer(reps_opt) else if (n <= 1000L) 21L else if (n <= 5000L) 9L else 3L
  time_case(cs[[1L]], cs[[2L]], cs[[3L]], cs[[4L]], reps)
})
tab <- do.call(rbind, rows)
cat("Formula interface, median ms per part (n: both groups; knots: the scan's BIC choice)\n\n")
print(tab[c("case", "n", "ncov", "knots", "frame", "score", "scan", "refine", "object", "total")], row.names = FALSE)
cat("\nShares of the sum of the parts, %\n\n")
print(tab[c("case", grep("_pct$", names(tab), value = TRUE))], row.names = FALSE)
if (nzchar(out_dir)) {
  dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
  utils::write.csv(tab, file.path(out_dir, "r_formula.csv"), row.names = FALSE)
}
