# Stored results of two builds of quelmo, compared; the checks each formula
# call makes, counted; and the formula call timed.
#
#   Rscript bench/r/engine-compare.R save FILE      results of this build
#   Rscript bench/r/engine-compare.R compare FILE   this build against FILE
#   Rscript bench/r/engine-compare.R count          checks per formula call
#   Rscript bench/r/engine-compare.R time [--reps=N]  the formula call's time
#                 (seconds: median, min and max of N calls at 1e4 rows per
#                 group, of 3 N on knotdemo)
#
# quelmo must be installed where R finds it (R_LIBS). The problems are
# generated here on the fly (knotdemo and 50 random ones, drawn from a fixed
# seed), so that nothing large is kept in the repository: `save` writes the
# results of one build to FILE (an .rds outside the tree), `compare` runs
# the build at hand on the same problems and reports every difference.
#
# Compared exactly (identical()): the scans' criteria tables, candidates,
# scores and chosen knots, the final knots and the scan's criteria of the
# refined knots, and the matrix interface's results (candidate_knots(),
# score_knots(), refine_knots(), select_knots.default()). Compared with
# all.equal(): the fitted values, predictions, logLik, AIC and BIC, which
# rest on lm()'s rounding.

args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args)) args[1L] else "compare"
file <- if (length(args) > 1L && !startsWith(args[2L], "--")) args[2L] else NULL
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}

suppressPackageStartupMessages(library(quelmo))
ns <- asNamespace("quelmo")
data(knotdemo, package = "quelmo", envir = environment())

# One random problem: 1-3 covariates, 25-300 rows per group, 0-2 bends per
# covariate and group, settings drawn among the formula method's options.
random_problem <- function(i) {
  set.seed(1000L + i)
  ncov <- sample(1:3, 1L)
  n <- sample(25:300, 2L, replace = TRUE)
  d <- data.frame(g = rep(c("a", "b"), n))
  y <- numeric(sum(n))
  for (j in seq_len(ncov)) {
    x <- round(runif(sum(n), 0, 10), sample(1:3, 1L))
    d[[paste0("z", j)]] <- x
    for (g in c("a", "b")) {
      r <- d$g == g
      y[r] <- y[r] + rnorm(1) * x[r]
      for (b in seq_len(sample(0:2, 1L))) y[r] <- y[r] + rnorm(1, sd = 1.5) * pmax(x[r] - runif(1, 2, 8), 0)
    }
  }
  d$y <- y + rnorm(sum(n), sd = runif(1, 0.2, 1))
  list(data = d,
       criterion = sample(c("bic", "aic"), 1L),
       refine = runif(1) < 0.8,
       score = sample(c("stepwise", "stepwise", "single", "local"), 1L),
       candidates = if (runif(1) < 0.25) sample(5:12, 1L))
}

formula_fit <- function(p) {
  select_knots(y ~ ., data = p$data, group = g, criterion = p$criterion, refine = p$refine,
               score = p$score, candidates = p$candidates)
}

# What is kept of a fit: the scan's part exactly, the lm's part to compare
# with all.equal().
fit_record <- function(fit, newdata) {
  get <- function(expr) tryCatch(expr, error = function(e) NULL)
  # a fit holds its scan (fit$scan) in later versions; earlier ones were one
  scan <- if (inherits(fit$scan, "quelmo_scan")) fit$scan else fit
  list(exact = list(criteria = get(scan$criteria), bic = get(scan$bic$knots), aic = get(scan$aic$knots),
                    candidates = get(scan$candidates), knots = get(fit$knots),
                    scan_knots = get(fit$refinement$scan_knots),
                    refined_criteria = get(fit$refinement$criteria)),
       close = list(fitted = unname(fitted(fit)), logLik = as.numeric(logLik(fit)),
                    df = attr(logLik(fit), "df"), AIC = AIC(fit), BIC = BIC(fit),
                    predict = unname(predict(fit, newdata = newdata))))
}

# The matrix interface on one group pair of a problem.
matrix_record <- function(p) {
  d <- p$data
  covs <- setdiff(names(d), c("g", "y"))
  x0 <- as.matrix(d[d$g == "a", covs, drop = FALSE])
  x1 <- as.matrix(d[d$g == "b", covs, drop = FALSE])
  y0 <- d$y[d$g == "a"]
  y1 <- d$y[d$g == "b"]
  k0 <- candidate_knots(x0)
  k1 <- candidate_knots(x1, n = 9)
  s0 <- score_knots(y0, x0, k0, rule = "single")
  s1 <- score_knots(y1, x1, rev(k1), rule = "local")
  scan <- suppressWarnings(select_knots(y0, x0, y1, x1, k0, s0, k1, s1[names(k1)]))
  r0 <- refine_knots(y0, x0, scan$bic$knots$group0)
  list(k0 = k0, k1 = k1, s0 = s0, s1 = s1, criteria = scan$criteria, bic = scan$bic$knots,
       aic = scan$aic$knots, refined = r0)
}

problems <- function() {
  c(list(knotdemo = list(data = knotdemo, formula = TRUE)),
    stats::setNames(lapply(1:50, random_problem), sprintf("random%02d", 1:50)))
}

run_all <- function() {
  out <- list()
  for (nm in names(problems <- problems())) {
    p <- problems[[nm]]
    out[[nm]] <- tryCatch(suppressWarnings({
      if (isTRUE(p$formula)) {
        fit <- select_knots(y ~ z1 + z2, data = p$data, group = group)
        list(fit = fit_record(fit, p$data[c(1, 50, 300), ]))
      } else {
        fit <- formula_fit(p)
        list(fit = fit_record(fit, p$data[c(1, 7, 20), ]), matrix = matrix_record(p))
      }
    }), error = function(e) list(error = conditionMessage(e)))
  }
  out
}

if (mode == "save") {
  saveRDS(run_all(), file)
  cat("saved", file, "\n")
} else if (mode == "compare") {
  old <- readRDS(file)
  new <- run_all()
  differ <- 0L
  for (nm in names(old)) {
    a <- old[[nm]]
    b <- new[[nm]]
    notes <- character(0)
    if (!is.null(a$error) || !is.null(b$error)) {
      if (!identical(a$error, b$error)) notes <- "errors differ"
    } else {
      for (f in names(a$fit$exact))
        if (!identical(a$fit$exact[[f]], b$fit$exact[[f]])) notes <- c(notes, paste0(f, " (not identical)"))
      for (f in names(a$fit$close)) {
        ae <- all.equal(a$fit$close[[f]], b$fit$close[[f]])
        if (!isTRUE(ae)) notes <- c(notes, paste0(f, ": ", paste(ae, collapse = "; ")))
      }
      for (f in names(a$matrix))
        if (!identical(a$matrix[[f]], b$matrix[[f]])) notes <- c(notes, paste0("matrix ", f, " (not identical)"))
    }
    if (length(notes)) {
      differ <- differ + 1L
      cat(nm, ": ", paste(notes, collapse = ", "), "\n", sep = "")
    }
  }
  cat(sprintf("%d problems, %d with differences\n", length(old), differ))
} else if (mode == "count") {
  # How often one default formula call on knotdemo checks its inputs: the
  # covariate tables and responses for NA/Inf, the tolerance, constant
  # covariates, and how often the per-covariate lists are normalised.
  watched <- c("as_covariates", "as_response", "model_response", "model_covariates", "check_tol",
               "check_within_groups", "check_knot_ranges", "match_knots", "in_column_order",
               "as_per_covariate", "candidate_table", "check_scores", "by_group",
               "per_covariate", "per_group", "check_pipeline_inputs", "check_candidates",
               "fill_table", "select_knots.default", "score_knots", "candidate_knots",
               "refine_knots", "candidates_engine", "scores_engine", "scan_engine",
               "evaluate_knots", "run_selic")
  watched <- watched[vapply(watched, exists, NA, envir = ns, inherits = FALSE)]
  counter <- new.env()
  for (f in watched) {
    counter[[f]] <- 0L
    suppressMessages(trace(f, tracer = bquote(assign(.(f), get(.(f), envir = .(counter)) + 1L,
                                                     envir = .(counter))),
                           where = ns, print = FALSE))
  }
  invisible(select_knots(y ~ z1 + z2, data = knotdemo, group = group))
  for (f in watched) suppressMessages(untrace(f, where = ns))
  print(data.frame(calls = unlist(mget(watched, envir = counter)), row.names = watched))
} else if (mode == "time") {
  reps <- as.integer(opt("reps", "7"))
  big <- local({
    set.seed(7L)
    n <- 1e4
    d <- data.frame(g = rep(0:1, each = n), z1 = runif(2 * n, 0, 10), z2 = runif(2 * n, 0, 10))
    d$y <- 0.5 * d$g + 0.3 * d$z1 + pmax(d$z1 - 4 - d$g, 0) + 0.8 * d$z2 -
      pmax(d$z2 - 6, 0) + rnorm(2 * n, sd = 0.5)
    d
  })
  median_s <- function(f, reps) {
    f()
    t <- vapply(seq_len(reps), function(i) {
      t0 <- bench::hires_time()
      f()
      as.numeric(bench::hires_time() - t0)
    }, 0)
    c(median = stats::median(t), min = min(t), max = max(t))
  }
  r1 <- median_s(function() select_knots(y ~ z1 + z2, data = knotdemo, group = group), 3L * reps)
  r2 <- median_s(function() select_knots(y ~ z1 + z2, data = big, group = g), reps)
  tab <- rbind(`knotdemo (n = 360)` = r1, `1e4 rows per group` = r2)
  print(round(tab, 4))
}
