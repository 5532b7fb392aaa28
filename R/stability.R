# knot_stability(): how firmly the data pick each knot, by rerunning the
# whole knot selection on bootstrap resamples.
#
# Each replicate draws the rows of each group with replacement (n_g of n_g,
# groups kept apart, so both keep their sizes) and runs quelmo_pipeline()
# with the fit's own settings. The candidate knots are held fixed at the
# fit's: where the replicates' knots fall is read on one grid of
# candidates, which quantile candidates recomputed on each resample would
# move with the resample. The scores, the cut-offs (when the fit used the
# default ones) and the final choice of the knots are recomputed, because
# they are part of what the data decide.
#
# Every part of the result is about the replicates' final knots, compared
# with the fit's final knots and count, the ones the fit reports. The
# scan's choice on the candidate grid is an intermediate step of the
# selection: with the final choice on, the fit's knots can sit elsewhere
# and be fewer or more, so counting the replicates' scan choices against
# the fit's scan choice described a knot set the fit does not have.
#
# Replicates run through future.apply::future_lapply() under the caller's
# future plan. Its per-element random-number streams (L'Ecuyer-CMRG, derived
# from the caller's seed, `future.seed`) make a seeded result the same under
# every plan and every chunking; each replicate also records the stream it
# started from, so any one of them can be redrawn by hand. A replicate that
# fails is kept as a failure rather than ending the run: with small groups a
# resample can, for instance, leave a covariate constant.

knot_stability <- function(fit, ...) UseMethod("knot_stability")

# Any other object: refused in the caller's terms (a list that merely looks
# like a fit is not resampled).
knot_stability.default <- function(fit, ...)
  stop_arg("`fit` must be a result of select_knots() (a \"quelmo_fit\" or a \"quelmo_scan\"), not %s",
           if (is.null(fit)) "NULL" else paste0("an object of class \"", class(fit)[1L], "\""))

# A fitted model: its own pipeline settings (a `score` rule or `criterion`
# may replace the fit's), compared with its final knots.
knot_stability.quelmo_fit <- function(fit, B = 200, score = NULL, criterion = NULL, seed = TRUE,
                                      chunk_size = NULL, ...) {
  call <- match.call()
  chkDots(...)
  check_object(fit, "fit", "fit")
  args <- check_stability_args(B, seed, chunk_size, score, criterion)
  run_stability(fit_stability_job(fit, score, criterion), args$B, seed, chunk_size, call)
}

# A scan of the matrix interface (or a fit's scan, fit$scan): its candidates
# held fixed, its scores recomputed by a `score` rule, since a scan of given
# scores carries nothing to recompute them with.
knot_stability.quelmo_scan <- function(fit, B = 200, score = NULL, criterion = NULL, seed = TRUE,
                                       chunk_size = NULL, ...) {
  call <- match.call()
  chkDots(...)
  check_object(fit, "scan", "fit")
  args <- check_stability_args(B, seed, chunk_size, score, criterion)
  run_stability(scan_stability_job(fit, score, criterion), args$B, seed, chunk_size, call)
}

# The arguments both methods share, checked in the caller's terms.
check_stability_args <- function(B, seed, chunk_size, score, criterion) {
  B <- check_count(B, "B", what = " replicates")
  check_seed(seed)
  if (!is.null(chunk_size) && !is_count(chunk_size))
    stop_arg("`chunk_size` must be NULL or a single whole number, 1 or more")
  if (!is.null(criterion)) {
    if (!is.character(criterion) || length(criterion) != 1L || !criterion %in% c("bic", "aic"))
      stop_arg("`criterion` must be NULL (the fit's), \"bic\" or \"aic\"")
  }
  if (!is.null(score) && !is.function(score) && !(is.character(score) && length(score) == 1L))
    stop_arg("`score` must be NULL (the fit's), a score rule name or a function(y, x, knots, tol)")
  # An unknown rule name would only show after every replicate had failed.
  if (is.character(score) && !score %in% score_rules)
    stop_arg("`score` must be NULL (the fit's), one of %s, or a function(y, x, knots, tol)",
             paste0("\"", score_rules, "\"", collapse = ", "))
  if (is.function(score)) check_score_function(score)
  list(B = B)
}

# The replicates and their summary, for a job of fit_stability_job() or
# scan_stability_job().
run_stability <- function(job, B, seed, chunk_size, call) {
  # The replicates draw from their own L'Ecuyer-CMRG streams, which
  # future.apply derives by switching the session's generator. The caller's
  # generator kinds are restored afterwards, and with a given seed the
  # caller's stream too (or its absence, in a session that has drawn no
  # random number yet): a seeded run takes nothing from the caller's
  # stream. With seed = TRUE the streams are drawn from the caller's
  # stream, which moves on as any draw would.
  restore_rng <- keep_rng(restore_stream = !isTRUE(seed))
  on.exit(restore_rng(), add = TRUE)
  reps <- run_replicates(job, B, seed, chunk_size)
  stability_result(reps, job, B, call)
}

# The session's random-number state, to be put back by the function
# returned: RNGkind() always, and .Random.seed (or its absence) when
# `restore_stream`. RNGkind() is set back before the seed, since setting a
# kind reseeds the generator.
keep_rng <- function(restore_stream) {
  kind <- RNGkind()
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  seed <- if (had) get(".Random.seed", envir = globalenv(), inherits = FALSE)
  function() {
    if (!identical(RNGkind(), kind)) {
      if (restore_stream || !had) {
        suppressWarnings(RNGkind(kind[1L], kind[2L], kind[3L]))
      } else {
        # keep the stream where the run left it, in the caller's kind:
        # reseed the caller's generator from the current stream
        s <- sample.int(.Machine$integer.max, 1L)
        suppressWarnings(RNGkind(kind[1L], kind[2L], kind[3L]))
        suppressWarnings(set.seed(s, kind = kind[1L], normal.kind = kind[2L], sample.kind = kind[3L]))
      }
    }
    if (restore_stream) {
      if (had) assign(".Random.seed", seed, envir = globalenv())
      else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
        rm(".Random.seed", envir = globalenv())
    }
  }
}

# Runs the B replicates through future_lapply(), by default in one block of
# consecutive replicates per worker (future.scheduling = 1), else in blocks
# of `chunk_size`, with one progress signal per replicate. What each future
# carries is kept small, because with replicates of a few milliseconds its
# launch is a large part of the time: the worker function is a small closure
# that reaches the package through its namespace (shipping the package's own
# functions would send them and everything they call), and the data and
# settings go as arguments. A score rule of the user's lives in the
# closure's environment, where future looks for what the rule needs (the
# packages it calls, which it then attaches on the workers, and its own
# globals); it does not look inside arguments.
run_replicates <- function(job, B, seed, chunk_size) {
  p <- progressr::progressor(steps = B)
  sched <- if (is.null(chunk_size)) list(future.scheduling = 1) else list(future.chunk.size = chunk_size)
  score_rule <- job$settings$score
  # After an interrupt, workers that were not interrupted themselves would
  # go on through their whole block of replicates for a result nobody
  # collects; each replicate first looks for this file, which the interrupt
  # creates, and a worker on this machine skips the rest of its block.
  cancel <- tempfile("quelmo-cancel-")
  worker <- function(b, data, settings, progress, cancel) {
    if (file.exists(cancel)) return(NULL)
    settings["score"] <- list(score_rule)
    getNamespace("quelmo")$stability_replicate(b, data, settings, progress)
  }
  environment(worker) <- list2env(list(score_rule = score_rule), parent = baseenv())
  with_plan_reset(
    do.call(future.apply::future_lapply,
            c(list(X = seq_len(B), FUN = worker, data = job$data,
                   settings = job$settings[setdiff(names(job$settings), "score")],
                   progress = p, cancel = cancel, future.seed = seed,
                   future.label = "quelmo-stability-%d"),
              sched)),
    cancel = cancel)
}

# What a replicate needs: the data and the pipeline settings, with the
# candidates held at the fit's, and what the result reports against (the
# fit's knots, group labels, covariate names and classes).
#
# Everything is compared with the fit's final knots, the ones it reports
# and predicts with: with the final choice on, these can differ from the
# scan's grid choice (fit$refinement$scan_knots) in their places and in
# their number, so the scan's choice is kept for reference only. Counting by
# the other criterion than the fit's compares with the knots that the fit's
# selection gives by that criterion on the fit's own data (one more run of
# the pipeline, with the replicates' settings).
fit_stability_job <- function(fit, score, criterion) {
  settings <- fit$settings
  if (!is.null(score)) settings$score <- score
  if (!is.null(criterion)) settings$criterion <- criterion
  if (is.list(settings$score) && !is.function(settings$score))
    stop_arg(paste("`fit` was scored with given scores, which cannot be recomputed on a resample:",
                   "pass `score`, a score rule name or a function(y, x, knots, tol)"))
  crit <- settings$criterion
  if (identical(fit_criterion(fit), crit)) {
    knots <- fit_knot_list(fit)
    scan_knots <- fit$refinement$scan_knots
  } else {
    d <- fit$scan$data
    ref <- tryCatch(quelmo_pipeline(d$y0, d$x0, d$y1, d$x1, candidates = settings$candidates,
                                    score = settings$score, criterion = crit, cutoff = settings$cutoff,
                                    tol = settings$tol, refine = settings$refine, chunks = settings$chunks,
                                    linear = settings$linear, w0 = d$w0, w1 = d$w1,
                                    variance = stability_variance(settings), share = rerun_share(settings, colnames(d$x0))),
                    error = function(e)
                      stop(sprintf("the knot selection by %s failed on the fit's data: %s", toupper(crit),
                                   conditionMessage(e)), call. = FALSE))
    knots <- ref$knots
    scan_knots <- ref$scan_knots
  }
  stability_job(fit$scan, settings, levels = fit_group_levels(fit), var = fit$groups$var,
                scan_knots = scan_knots, knots = knots, source = "fit")
}

# A scan carries no settings, and its scores were handed in by the user,
# so only a `score` rule can recompute them. Its own cut-offs are kept only
# when its call named some; the default (every distinct score) must follow
# the resample's scores. Without refinement its final knots are its choice.
scan_stability_job <- function(scan, score, criterion) {
  if (is.null(score))
    stop_arg(paste("`fit` is a scan whose scores were given by hand, and these cannot be",
                   "recomputed on a resample: pass `score`, a score rule name or a",
                   "function(y, x, knots, tol) returning one score vector per covariate"))
  cut <- if (!is.null(scan$call) && !is.null(scan$call$cutoff)) scan$criteria$cutoff[-1L]
  crit <- if (is.null(criterion)) "bic" else criterion
  settings <- list(candidates = list(group0 = scan$candidates$group0$knots,
                                     group1 = scan$candidates$group1$knots),
                   score = score, criterion = crit, cutoff = cut, tol = scan$tol,
                   refine = FALSE, chunks = NULL)
  stability_job(scan, settings, levels = c("0", "1"), var = NULL, scan_knots = scan[[crit]]$knots,
                knots = scan[[crit]]$knots, source = "scan")
}

# The variance model of the fit's settings ("shared" for a scan's job and
# for fits made before there was a choice).
stability_variance <- function(settings) if (is.null(settings$variance)) "shared" else settings$variance

stability_job <- function(scan, settings, levels, var, scan_knots, knots, source) {
  # Groups are named "<variable> = <value>" when the fit knows the variable.
  sorted <- function(k) lapply(k, function(g) lapply(g, function(v) sort(as.double(v))))
  list(data = scan$data[intersect(c("y0", "x0", "y1", "x1", "w0", "w1"), names(scan$data))], settings = settings,
       covariates = setdiff(scan$covariates, settings$linear),
       levels = levels, labels = group_title(var, levels), scan_knots = sorted(scan_knots),
       knots = sorted(knots), classes = fit_classes(scan), source = source)
}

# One replicate, run on a worker: resample each group, rerun the pipeline,
# and report its final knots (the scan's choice when refinement is off).
# Errors become a failed record; warnings are collected and muffled, so
# that B replicates do not repeat one warning B times. Interrupts are not
# caught.
stability_replicate <- function(b, data, settings, progress) {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  warns <- character(0)
  out <- tryCatch(withCallingHandlers({
    i0 <- sample.int(length(data$y0), length(data$y0), replace = TRUE)
    i1 <- sample.int(length(data$y1), length(data$y1), replace = TRUE)
    res <- quelmo_pipeline(data$y0[i0], data$x0[i0, , drop = FALSE],
                           data$y1[i1], data$x1[i1, , drop = FALSE],
                           candidates = settings$candidates, score = settings$score,
                           criterion = settings$criterion, cutoff = settings$cutoff,
                           tol = settings$tol, refine = settings$refine, chunks = settings$chunks,
                           linear = settings$linear, w0 = data$w0[i0], w1 = data$w1[i1],
                           variance = stability_variance(settings), share = rerun_share(settings, colnames(data$x0)))
    list(ok = TRUE, knots = lapply(res$knots, function(g) lapply(g, function(k) sort(as.double(k)))))
  }, warning = function(w) {
    # a scan that failed chose nothing: the replicate failed
    if (inherits(w, "quelmo_scan_failure")) stop(conditionMessage(w), call. = FALSE)
    warns <<- c(warns, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) list(ok = FALSE, message = conditionMessage(e)))
  if (!is.null(progress)) progress()
  out$seed <- seed
  out$warnings <- warns
  out
}

# For each knot in t, the position of the nearest of the sorted points
# `centres` (a knot halfway between two goes to the lower): the cells of the
# candidate grid, or the stretch of the axis closer to one of the fit's
# knots than to its others.
nearest_of <- function(t, centres) {
  if (!length(centres)) return(rep(NA_integer_, length(t)))
  mids <- (centres[-1L] + centres[-length(centres)]) / 2
  findInterval(t, mids, left.open = TRUE) + 1L
}

# What the successful replicates' final knots say about the fit's final
# knots, per group and covariate, as long data frames:
#   counts      the distribution of the number of knots; the fit's marked
#   placement   per knot of the fit, the share of replicates with a knot in
#               its stretch (nearer to it than to the fit's other knots in
#               that covariate; with one knot, anywhere) and where the one
#               nearest to it lies (median, middle 95 %)
#   frequencies per candidate, the share of replicates with a knot nearer to
#               it than to any other candidate: where the knots go, at the
#               grid's resolution (a replicate's knot is always inside one
#               cell, refined or not; without refinement it is the
#               candidate itself)
#   agreement   the share with the fit's count, and with the fit's set: its
#               count and every knot in the cell of the fit's
stability_result <- function(reps, job, B, call) {
  ok <- vapply(reps, function(r) isTRUE(r$ok), logical(1))
  n_ok <- sum(ok)
  failed <- which(!ok)
  if (n_ok == 0L)
    stop(sprintf("all %d replicates failed; the first failure: %s", B, reps[[1L]]$message), call. = FALSE)
  if (length(failed))
    warning(sprintf("%d of %d replicates failed and were left out; the first failure (replicate %d): %s",
                    length(failed), B, failed[1L], reps[[failed[1L]]]$message), call. = FALSE)
  warned <- which(lengths(lapply(reps, `[[`, "warnings")) > 0L)
  if (length(warned))
    warning(sprintf("%d of %d replicates gave warnings; the first (replicate %d): %s",
                    length(warned), B, warned[1L], reps[[warned[1L]]]$warnings[1L]), call. = FALSE)

  good <- reps[ok]
  covs <- job$covariates
  cand <- job$settings$candidates
  gl <- function(g, n = 1L) factor(rep(job$levels[g], n), levels = job$levels)
  freq <- counts <- agree <- place <- kept <- list()
  ranges <- list()
  for (g in 1:2) {
    grp <- c("group0", "group1")[g]
    xg <- job$data[[c("x0", "x1")[g]]]
    ranges[[grp]] <- stats::setNames(lapply(seq_along(covs), function(j) range(xg[, j])), covs)
    for (j in seq_along(covs)) {
      k <- as.double(cand[[grp]][[j]])
      fk <- job$knots[[grp]][[j]]
      rk <- lapply(good, function(r) r$knots[[grp]][[j]])
      nk <- lengths(rk)
      cells <- lapply(rk, nearest_of, k)
      fit_cells <- nearest_of(fk, k)
      nsel <- tabulate(unlist(lapply(cells, unique)), nbins = length(k))
      freq[[length(freq) + 1L]] <- data.frame(group = gl(g, length(k)), covariate = rep(covs[j], length(k)),
                                              knot = k, selected = nsel, frequency = nsel / n_ok,
                                              fit = seq_along(k) %in% fit_cells)
      tab <- tabulate(nk + 1L, nbins = max(length(k), nk, length(fk)) + 1L)
      counts[[length(counts) + 1L]] <- data.frame(group = gl(g), covariate = covs[j],
                                                  knots = seq_along(tab) - 1L, replicates = tab,
                                                  proportion = tab / n_ok, fit = seq_along(tab) - 1L == length(fk))
      same <- vapply(cells, function(v) identical(v, fit_cells), NA)
      agree[[length(agree) + 1L]] <- data.frame(group = gl(g), covariate = covs[j], fit_knots = length(fk),
                                                same_count = mean(nk == length(fk)), same_set = mean(same))
      for (l in seq_along(fk)) {
        # each replicate's knot nearest to the fit's knot l, among its knots
        # in l's stretch
        near <- unlist(lapply(rk, function(r) {
          r <- r[nearest_of(r, fk) == l]
          if (length(r)) r[which.min(abs(r - fk[l]))]
        }))
        q <- if (length(near)) stats::quantile(near, c(0.5, 0.025, 0.975), names = FALSE) else rep(NA_real_, 3L)
        place[[length(place) + 1L]] <- data.frame(group = gl(g), covariate = covs[j], knot = l, estimate = fk[l],
                                                  frequency = length(near) / n_ok, median = q[1L],
                                                  lower = q[2L], upper = q[3L])
      }
      kept[[length(kept) + 1L]] <- data.frame(replicate = rep(which(ok), nk), group = gl(g, sum(nk)),
                                              covariate = rep(covs[j], sum(nk)),
                                              knot = as.double(unlist(rk)))
    }
  }
  bind <- function(l, empty = NULL) {
    out <- if (length(l)) do.call(rbind, l) else empty
    rownames(out) <- NULL
    out
  }
  no_place <- data.frame(group = gl(1L, 0L), covariate = character(0), knot = integer(0), estimate = numeric(0),
                         frequency = numeric(0), median = numeric(0), lower = numeric(0), upper = numeric(0))
  seeds <- do.call(rbind, lapply(reps, function(r) if (is.null(r$seed)) rep(NA_integer_, 7L) else r$seed))
  structure(list(placement = bind(place, no_place), counts = bind(counts), frequencies = bind(freq),
                 agreement = bind(agree), replicates = bind(kept),
                 B = B, successful = n_ok,
                 failures = data.frame(replicate = failed,
                                       message = vapply(reps[failed], `[[`, "", "message")),
                 criterion = job$settings$criterion, refine = isTRUE(job$settings$refine), source = job$source,
                 covariates = covs, classes = job$classes, groups = job$levels, group_labels = job$labels,
                 knots = job$knots, scan_knots = job$scan_knots,
                 candidates = cand, ranges = ranges, seeds = seeds, call = call),
            class = "quelmo_stability")
}

# The print: one block per group and covariate, every line about the
# fit's final knots and count, each kind of line explained once above.
print.quelmo_stability <- function(x, digits = max(3L, getOption("digits") - 3L), min_frequency = 0.1, ...) {
  check_object(x, "stability")
  who <- if (identical(x$source, "scan")) "scan" else "fit"
  crit <- toupper(x$criterion)
  pct <- function(v) format_percent(v)
  cat(sprintf("Knot stability over %d bootstrap resamples within groups (%d successful%s)\n",
              x$B, x$successful, if (nrow(x$failures)) sprintf(", %d failed", nrow(x$failures)) else ""))
  how <- if (x$refine) {
    sprintf("the lowest %s among candidate knot sets, each with its knots placed by least squares", crit)
  } else sprintf("the %s scan's choice", crit)
  cat(strwrap(sprintf("Each resample's knots are chosen as the %s's were (%s), from the %s's candidate knots.",
                      who, how, who)), sep = "\n")
  key <- rbind(
    c("number of knots", sprintf("share of the resamples with each number of knots (* the %s's)", who)),
    c("knot t", sprintf(paste("share with a knot nearer to t than to the %s's other knots, and where the",
                              "nearest such knot lies: median (middle 95%%)"), who)),
    c("near candidates", sprintf("candidates nearest to the resamples' knots, in %s of them or more (* nearest to a knot of the %s)",
                                 format_percent(min_frequency, digits = 3), who)),
    c(sprintf("the %s's set", who), sprintf("share with the %s's number of knots, each nearest the same candidate as the %s's",
                                          who, who)))
  w <- max(nchar(key[, 1L]))
  cat("Per group and covariate:\n")
  for (i in seq_len(nrow(key)))
    cat(strwrap(key[i, 2L], width = max(40L, getOption("width") - 2L),
                initial = sprintf("  %-*s  ", w, key[i, 1L]), prefix = strrep(" ", w + 4L)), sep = "\n")
  by <- function(tab, g, cov) tab[as.integer(tab$group) == g & tab$covariate == cov, , drop = FALSE]
  for (g in seq_along(x$groups)) {
    grp <- c("group0", "group1")[g]
    for (cov in x$covariates) {
      cls <- x$classes[[cov]]
      fk <- x$knots[[grp]][[cov]]
      val <- function(v) format_knot_values(v, cls, digits)
      cat(sprintf("\n%s, %s: %s\n", x$group_labels[g], cov,
                  if (length(fk)) sprintf("the %s's knot%s %s", who, if (length(fk) > 1L) "s" else "",
                                          paste(val(fk), collapse = ", "))
                  else sprintf("no knot in the %s", who)))
      n <- by(x$counts, g, cov)
      n <- n[n$replicates > 0 | n$fit, ]
      cat(sprintf("  %-*s  %s\n", w, "number of knots",
                  paste0(n$knots, ifelse(n$fit, "*", ""), " ", pct(n$proportion), collapse = ", ")))
      pl <- by(x$placement, g, cov)
      for (l in seq_len(nrow(pl))) {
        where <- if (is.na(pl$median[l])) "" else
          sprintf("; at %s (%s to %s)", val(pl$median[l]), val(pl$lower[l]), val(pl$upper[l]))
        cat(sprintf("  %-*s  %s%s\n", w, paste("knot", val(pl$estimate[l])), pct(pl$frequency[l]), where))
      }
      f <- by(x$frequencies, g, cov)
      f <- f[f$frequency >= min_frequency, ]
      f <- f[order(-f$frequency, f$knot), ]
      cat(sprintf("  %-*s  %s\n", w, "near candidates",
                  if (nrow(f)) paste0(val(f$knot), ifelse(f$fit, "*", ""), " ", pct(f$frequency), collapse = ", ")
                  else "none"))
      a <- by(x$agreement, g, cov)
      cat(sprintf("  %-*s  %s\n", w, sprintf("the %s's set", who), pct(a$same_set)))
    }
  }
  invisible(x)
}

# Per covariate one row of panels: for each group, the share of resamples
# with a knot nearest each candidate as needles in the group's colour over
# the covariate's axis, the fit's own final knots as lines and the
# resamples' knots as a rug; then the distribution of the number of knots
# of both groups, the fit's counts marked. At most `per_page` covariates per
# page.
plot.quelmo_stability <- function(x, covariates = x$covariates, per_page = 3, ask = NULL, ...) {
  check_object(x, "stability")
  if (!is.character(covariates) || !all(covariates %in% x$covariates))
    stop_arg("`covariates` must name covariates of `x` (%s)", paste(x$covariates, collapse = ", "))
  per_page <- check_count(per_page, "per_page")
  pages <- split(covariates, ceiling(seq_along(covariates) / per_page))
  if (is.null(ask)) ask <- length(pages) > 1L && grDevices::dev.interactive()
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  if (ask) {
    old_ask <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old_ask), add = TRUE)
  }
  who <- if (identical(x$source, "scan")) "scan" else "fit"
  gcol <- unname(group_colours[c("group0", "group1")])
  final <- "grey10"
  rug_col <- grDevices::adjustcolor("grey20", 0.4)
  for (page in pages) {
    graphics::par(mfrow = c(length(page), 3L), mar = c(4.1, 4.1, 2.6, 1.1), mgp = c(2.4, 0.8, 0))
    for (cov in page) {
      cls <- x$classes[[cov]]
      for (g in seq_along(x$groups)) {
        grp <- c("group0", "group1")[g]
        f <- x$frequencies[as.integer(x$frequencies$group) == g & x$frequencies$covariate == cov, ]
        fk <- x$knots[[grp]][[cov]]
        xr <- range(c(x$ranges[[grp]][[cov]], f$knot, fk))
        graphics::plot(f$knot, f$frequency, type = "h", lwd = 3, lend = 1, xlim = xr, ylim = c(0, 1),
                       col = gcol[g], xlab = cov, ylab = "share of resamples",
                       main = sprintf("%s, %s", x$group_labels[g], cov), xaxt = if (is.null(cls)) "s" else "n")
        # a date or time covariate's axis in its class
        if (!is.null(cls)) class_axis(cls)
        # Every candidate gets a tick on the axis, so a never-chosen one shows.
        graphics::points(f$knot, rep(0, nrow(f)), pch = 3, cex = 0.6, col = "grey35")
        if (length(fk)) graphics::abline(v = fk, lty = 2, lwd = 1.5, col = final)
        r <- x$replicates[as.integer(x$replicates$group) == g & x$replicates$covariate == cov, "knot"]
        if (length(r)) graphics::rug(r, col = rug_col, ticksize = 0.04)
        if (g == 1L && cov == page[1L])
          graphics::legend("topright", bty = "n", cex = 0.8,
                           legend = c("knots nearest the candidate (+)", sprintf("the %s's knots", who),
                                      "the resamples' knots"),
                           col = c(gcol[g], final, "grey20"), lty = c(1, 2, 1), lwd = c(3, 1.5, 1))
      }
      n <- x$counts[x$counts$covariate == cov, ]
      top <- max(c(n$knots[n$replicates > 0], n$knots[n$fit]))
      m <- sapply(seq_along(x$groups), function(g) n$proportion[as.integer(n$group) == g][seq_len(top + 1L)])
      m <- matrix(m, nrow = top + 1L, dimnames = list(0:top, x$group_labels))
      m[is.na(m)] <- 0
      mids <- graphics::barplot(t(m), beside = TRUE, ylim = c(0, 1.08), col = gcol, border = NA,
                                xlab = sprintf("number of knots in %s", cov), ylab = "share of resamples",
                                main = sprintf("number of knots in %s", cov))
      # The fit's own counts: a marker above the matching bar.
      for (g in seq_along(x$groups)) {
        k <- n$knots[as.integer(n$group) == g & n$fit]
        graphics::points(mids[g, k + 1L], m[k + 1L, g] + 0.05, pch = 25, bg = final, col = final)
      }
      graphics::legend("topright", bty = "n", cex = 0.8, fill = c(gcol, NA), border = NA,
                       legend = c(x$group_labels, sprintf("the %s's count", who)),
                       pch = c(NA, NA, 25), col = c(NA, NA, final), pt.bg = final)
    }
  }
  invisible(x)
}
