# knot_stability(): how firmly the data pick each knot, by rerunning the
# whole knot selection on bootstrap resamples.
#
# Each replicate draws the rows of each group with replacement (n_g of n_g,
# groups kept apart, so both keep their sizes) and runs quelmo_pipeline()
# with the fit's own settings. The candidate knots are held fixed at the
# fit's: a candidate's selection frequency only means something when every
# replicate chooses from the same grid, and recomputing quantile candidates
# on each resample would move the grid with the resample. The scores, the
# cut-offs (when the fit used the default ones) and the refinement are
# recomputed, because they are part of what the data decide.
#
# Replicates run through future.apply::future_lapply() under the caller's
# future plan. Its per-element random-number streams (L'Ecuyer-CMRG, derived
# from the caller's seed, `future.seed`) make a seeded result the same under
# every plan and every chunking; each replicate also records the stream it
# started from, so any one of them can be redrawn by hand. A replicate that
# fails is kept as a failure rather than ending the run: with small groups a
# resample can, for instance,
# leave a covariate constant.

knot_stability <- function(fit, ...) UseMethod("knot_stability")

# Any other object: refused in the caller's terms (a list that merely looks
# like a fit is not resampled).
knot_stability.default <- function(fit, ...)
  stop_arg("`fit` must be a result of select_knots() (a \"quelmo_fit\" or a \"quelmo_scan\"), not %s",
           if (is.null(fit)) "NULL" else paste0("an object of class \"", class(fit)[1L], "\""))

# A fitted model: its own pipeline settings (a `score` rule or `criterion`
# may replace the fit's), compared with its final knots and its scan's
# choice.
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
# A fit carries its settings. The fit's scan choice is what the replicates'
# frequencies compare with; its final (possibly refined) knots are shown
# beside them. Counting by the other criterion than the fit's compares with
# that criterion's choice in the fit's scan, which was not refined.
fit_stability_job <- function(fit, score, criterion) {
  settings <- fit$settings
  if (!is.null(score)) settings$score <- score
  if (!is.null(criterion)) settings$criterion <- criterion
  if (is.list(settings$score) && !is.function(settings$score))
    stop_arg(paste("`fit` was scored with given scores, which cannot be recomputed on a resample:",
                   "pass `score`, a score rule name or a function(y, x, knots, tol)"))
  crit <- settings$criterion
  own <- identical(fit_criterion(fit), crit)
  scan_knots <- if (own) fit$refinement$scan_knots else fit$scan[[crit]]$knots
  stability_job(fit$scan, settings, levels = fit_group_levels(fit), var = fit$groups$var,
                scan_knots = scan_knots, knots = if (own) fit$knots else scan_knots)
}

# A scan carries no settings, and its scores were handed in by the user,
# so only a `score` rule can recompute them. Its own cut-offs are kept only
# when its call named some; the default (every distinct score) must follow
# the resample's scores.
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
                knots = scan[[crit]]$knots)
}

stability_job <- function(scan, settings, levels, var, scan_knots, knots) {
  # Groups are named "<variable> = <value>" when the fit knows the variable.
  list(data = scan$data[c("y0", "x0", "y1", "x1")], settings = settings, covariates = scan$covariates,
       levels = levels, labels = group_title(var, levels), scan_knots = scan_knots, knots = knots,
       classes = fit_classes(scan))
}

# One replicate, run on a worker: resample each group, rerun the pipeline,
# and report the scan's choice as positions in the fixed candidate lists
# (exact matches: the scan returns the candidate values themselves), with
# the refined knots when refinement is on. Errors become a failed record;
# warnings are collected and muffled, so that B replicates do not repeat
# one warning B times. Interrupts are not caught.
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
                           tol = settings$tol, refine = settings$refine, chunks = settings$chunks)
    cand <- settings$candidates
    sel <- list(group0 = Map(function(k, c) match(k, c), res$scan_knots$group0, cand$group0),
                group1 = Map(function(k, c) match(k, c), res$scan_knots$group1, cand$group1))
    list(ok = TRUE, selected = sel, knots = if (isTRUE(res$refined)) res$knots)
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

# Frequencies, knot-count distributions and the refined knots of the
# successful replicates, as long data frames.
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
  # Refined knots exist when the pipeline moved them (refinement asked for
  # and carried out); otherwise the scan's choice is final.
  refine <- any(vapply(good, function(r) !is.null(r$knots), logical(1)))
  covs <- job$covariates
  cand <- job$settings$candidates
  gl <- function(g) factor(job$levels[g], levels = job$levels)
  freq <- counts <- agree <- refined <- list()
  ranges <- list()
  for (g in 1:2) {
    grp <- c("group0", "group1")[g]
    xg <- job$data[[c("x0", "x1")[g]]]
    ranges[[grp]] <- stats::setNames(lapply(seq_along(covs), function(j) range(xg[, j])), covs)
    for (j in seq_along(covs)) {
      k <- as.double(cand[[grp]][[j]])
      idx <- lapply(good, function(r) r$selected[[grp]][[j]])
      nsel <- tabulate(unlist(idx), nbins = length(k))
      fit_k <- job$scan_knots[[grp]][[j]]
      freq[[length(freq) + 1L]] <- data.frame(group = rep(gl(g), length(k)),
                                              covariate = rep(covs[j], length(k)), knot = k,
                                              selected = nsel, frequency = nsel / n_ok,
                                              fit = k %in% fit_k)
      nk <- lengths(idx)
      # The number of knots is the final one, as the fit reports it: with
      # the final choice on (the pipeline's refine), a replicate's own final
      # knots (none when it kept none), which can differ in number from its
      # scan's grid choice; otherwise the scan's choice.
      nfinal <- if (isTRUE(job$settings$refine))
        vapply(good, function(r) length(r$knots[[grp]][[j]]), integer(1)) else nk
      fit_n <- if (isTRUE(job$settings$refine)) length(job$knots[[grp]][[j]]) else length(fit_k)
      tab <- tabulate(nfinal + 1L, nbins = max(length(k), nfinal, fit_n) + 1L)
      counts[[length(counts) + 1L]] <- data.frame(group = gl(g), covariate = covs[j],
                                                  knots = seq_along(tab) - 1L, replicates = tab,
                                                  proportion = tab / n_ok, fit = seq_along(tab) - 1L == fit_n)
      fit_idx <- sort(match(fit_k, k))
      # A replicate chose the fit's set when it chose as many candidates, all
      # of them in the set: counted for all replicates at once, which is
      # exact when no replicate lists a candidate twice or a missing one
      # (a scan's choice never does); otherwise by comparing sorted sets.
      flat <- unlist(idx)
      owner <- rep.int(seq_along(idx), nk)
      if (!anyNA(flat) && !anyDuplicated(owner * (length(k) + 1) + flat)) {
        inside <- tabulate(owner[flat %in% fit_idx], nbins = length(idx))
        same <- nk == length(fit_idx) & inside == length(fit_idx)
      } else {
        same <- vapply(idx, function(v) identical(sort(v), fit_idx), logical(1))
      }
      agree[[length(agree) + 1L]] <- data.frame(group = gl(g), covariate = covs[j], fit_knots = length(fit_k),
                                                same_set = mean(same))
      if (refine) {
        rk <- lapply(good, function(r) r$knots[[grp]][[j]])
        refined[[length(refined) + 1L]] <- data.frame(replicate = rep(which(ok), lengths(rk)),
                                                      group = rep(gl(g), sum(lengths(rk))),
                                                      covariate = rep(covs[j], sum(lengths(rk))),
                                                      knot = as.double(unlist(rk)))
      }
    }
  }
  bind <- function(l) { out <- do.call(rbind, l); rownames(out) <- NULL; out }
  seeds <- do.call(rbind, lapply(reps, function(r) if (is.null(r$seed)) rep(NA_integer_, 7L) else r$seed))
  structure(list(frequencies = bind(freq), counts = bind(counts), agreement = bind(agree),
                 refined = if (length(refined)) bind(refined),
                 B = B, successful = n_ok,
                 failures = data.frame(replicate = failed,
                                       message = vapply(reps[failed], `[[`, "", "message")),
                 criterion = job$settings$criterion, refine = refine,
                 covariates = covs, classes = job$classes, groups = job$levels, group_labels = job$labels,
                 knots = job$knots, scan_knots = job$scan_knots,
                 candidates = cand, ranges = ranges, seeds = seeds, call = call),
            class = "quelmo_stability")
}

print.quelmo_stability <- function(x, digits = max(3L, getOption("digits") - 3L), min_frequency = 0.1, ...) {
  check_object(x, "stability")
  cat(sprintf("Knot stability over %d bootstrap resamples within groups (%d successful%s)\n",
              x$B, x$successful, if (nrow(x$failures)) sprintf(", %d failed", nrow(x$failures)) else ""))
  cat(sprintf("Selection by the %s scan on the fit's candidate knots%s\n", toupper(x$criterion),
              if (x$refine) "; refined knots kept" else ""))
  cat(sprintf("Candidates chosen in at least %s of the resamples (* chosen by the fit):\n",
              format_percent(min_frequency, digits = 3)))
  pct <- function(v) format_percent(v)
  w <- max(nchar(x$covariates))
  for (g in seq_along(x$groups)) {
    cat(sprintf("\n%s:\n", x$group_labels[g]))
    for (cov in x$covariates) {
      f <- x$frequencies[as.integer(x$frequencies$group) == g & x$frequencies$covariate == cov, ]
      f <- f[f$frequency >= min_frequency, ]
      f <- f[order(-f$frequency, f$knot), ]
      sel <- if (nrow(f)) paste0(format_knot_values(f$knot, x$classes[[cov]], digits), ifelse(f$fit, "*", ""),
                                 " ", pct(f$frequency), collapse = ", ") else "none"
      n <- x$counts[as.integer(x$counts$group) == g & x$counts$covariate == cov & x$counts$replicates > 0, ]
      a <- x$agreement[as.integer(x$agreement$group) == g & x$agreement$covariate == cov, ]
      cat(sprintf("  %-*s  %s\n", w, cov, sel))
      cat(sprintf("  %-*s  number of knots: %s; the fit's set (%d) in %s\n", w, "",
                  paste(n$knots, pct(n$proportion), collapse = ", "), a$fit_knots, pct(a$same_set)))
    }
  }
  invisible(x)
}

# Per covariate one row of panels: the selection frequency of each
# candidate in group 0 and group 1 as needles over the covariate's axis
# (the fit's scan choice in colour, its final knots as dashed lines, the
# replicates' refined knots as a rug), and the distribution of the number
# of knots in both groups. At most `per_page` covariates per page.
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
  col <- list(needle = "grey35", fit = "#D55E00", final = "#0072B2", rug = grDevices::adjustcolor("grey20", 0.35),
           groups = c("grey35", "#56B4E9"))
  for (page in pages) {
    graphics::par(mfrow = c(length(page), 3L), mar = c(4.1, 4.1, 2.6, 1.1), mgp = c(2.4, 0.8, 0))
    for (cov in page) {
      for (g in seq_along(x$groups)) {
        grp <- c("group0", "group1")[g]
        f <- x$frequencies[as.integer(x$frequencies$group) == g & x$frequencies$covariate == cov, ]
        xr <- range(c(x$ranges[[grp]][[cov]], f$knot))
        cls <- x$classes[[cov]]
        graphics::plot(f$knot, f$frequency, type = "h", lwd = 3, lend = 1, xlim = xr, ylim = c(0, 1),
                       col = ifelse(f$fit, col[["fit"]], col[["needle"]]), xlab = cov,
                       ylab = "selection frequency", main = sprintf("%s: knots in %s", x$group_labels[g], cov),
                       xaxt = if (is.null(cls)) "s" else "n")
        # a date or time covariate's axis in its class
        if (!is.null(cls)) class_axis(cls)
        graphics::points(f$knot[f$fit], f$frequency[f$fit], pch = 19, col = col[["fit"]])
        # Every candidate gets a tick on the axis, so a never-chosen one shows.
        graphics::points(f$knot, rep(0, nrow(f)), pch = 3, cex = 0.6, col = col[["needle"]])
        final <- x$knots[[grp]][[cov]]
        if (x$refine && length(final)) graphics::abline(v = final, lty = 2, col = col[["final"]])
        if (!is.null(x$refined)) {
          r <- x$refined[as.integer(x$refined$group) == g & x$refined$covariate == cov, "knot"]
          if (length(r)) graphics::rug(r, col = col[["rug"]], ticksize = 0.04)
        }
        if (g == 1L && cov == page[1L])
          graphics::legend("topright", bty = "n", cex = 0.8,
                           legend = c("candidate knot (+)", "chosen by the fit", if (x$refine) "fit's final knot",
                                      if (!is.null(x$refined)) "refined knots of the resamples"),
                           col = c(col[["needle"]], col[["fit"]], if (x$refine) col[["final"]],
                                   if (!is.null(x$refined)) "grey20"),
                           lty = c(1, 1, if (x$refine) 2, if (!is.null(x$refined)) 1),
                           lwd = c(3, 3, if (x$refine) 1, if (!is.null(x$refined)) 1))
      }
      n <- x$counts[x$counts$covariate == cov, ]
      top <- max(c(n$knots[n$replicates > 0], n$knots[n$fit]))
      m <- sapply(seq_along(x$groups), function(g) n$proportion[as.integer(n$group) == g][seq_len(top + 1L)])
      m <- matrix(m, nrow = top + 1L, dimnames = list(0:top, x$groups))
      mids <- graphics::barplot(t(m), beside = TRUE, ylim = c(0, 1.08), col = col$groups,
                                xlab = sprintf("number of knots in %s", cov), ylab = "share of resamples",
                                main = sprintf("knot counts: %s", cov))
      # The fit's own counts: a marker above the matching bar.
      for (g in seq_along(x$groups)) {
        k <- n$knots[as.integer(n$group) == g & n$fit]
        graphics::points(mids[g, k + 1L], m[k + 1L, g] + 0.05, pch = 25, bg = col[["fit"]], col = col[["fit"]])
      }
      graphics::legend("topright", bty = "n", cex = 0.8, fill = c(col$groups, NA),
                       border = c("black", "black", NA), legend = c(x$group_labels, "the fit's count"),
                       pch = c(NA, NA, 25), col = c(NA, NA, col[["fit"]]), pt.bg = col[["fit"]])
    }
  }
  invisible(x)
}
