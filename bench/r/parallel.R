# The scan in chunks: sequential overhead, speed-up on several workers,
# memory of the workers and how fast an interrupt stops a long scan.
#
#   Rscript bench/r/parallel.R [--quick] [--out=DIR] [--workers=2,4,6]
#                              [--backends=multisession,multisession-nodelay,multicore]
#                              [--parts=sequential,parallel,interrupt]
#
# quelmo must be installed where R finds it (R_LIBS); the worker sessions
# inherit R_LIBS. Writes DIR/r_parallel.csv (one row per workload, backend
# and number of workers), DIR/r_parallel_times.csv (every run),
# DIR/r_sequential.csv (the chunked path under plan(sequential)),
# DIR/r_interrupt.csv and DIR/r_workers_memory.csv.
#
# What is timed: select_knots() (the matrix interface) with chunks = 1, one
# call in this process, against select_knots() with the default chunking
# under the plan, paired in each repetition (one call, then the plan's run).
# The multisession workers are started by plan() and kept for all runs (a
# plan's workers persist); the time to start them is given separately, as
# "first", the first scan after plan() (medium: with the time of plan()
# itself, i.e. counting the start-up of the workers). multicore
# forks a worker per chunk, so its start-up is inside every run.
# "multisession-nodelay" is multisession with options(socketOptions =
# "no-delay") set before plan() makes the connections (R's socket
# connections otherwise hold back small writes; see ?select_knots). Medium,
# whose default is one call, is also timed with one chunk per worker forced
# ("medium-forced").

here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1L])) else "bench/r"
})
source(file.path(here, "workload.R"))
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
out_dir <- opt("out", ".")
workers_list <- as.integer(strsplit(opt("workers", "2,4,6"), ",")[[1L]])
parts <- strsplit(opt("parts", "sequential,parallel,interrupt"), ",")[[1L]]
backends <- strsplit(opt("backends", "multisession,multisession-nodelay,multicore"), ",")[[1L]]
suppressPackageStartupMessages(library(quelmo))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

reps <- list(medium = if (quick) 5L else 11L, large = if (quick) 2L else 3L)

scan <- function(w, chunks = NULL) {
  select_knots(w$g0$y, w$g0$x, w$g1$y, w$g1$x, w$g0$knots, w$g0$score, w$g1$knots, w$g1$score,
               cutoff = w$cutoff, tol = w$tol, chunks = chunks)
}
same <- function(a, b) {
  a$call <- b$call <- NULL
  identical(a, b)
}
elapsed <- function(expr) {
  gc(FALSE)
  t0 <- now()
  force(expr)
  now() - t0
}

# Peak resident memory (VmHWM) of the calling process, in MB.
peak_rss_mb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", s, value = TRUE))) / 1024
}

work <- lapply(c(medium = "medium", large = "large"), function(nm) do.call(make_workload, shapes[[nm]]))
ref <- lapply(work, scan, chunks = 1)

## The chunked path under plan(sequential)
seq_rows <- list()
if ("sequential" %in% parts) {
  future::plan(future::sequential)
  for (nm in names(work)) {
    w <- work[[nm]]
    # medium's default is one call; force the chunks a longer scan of its
    # shape would get
    ch <- if (nm == "medium") 4L else NULL
    res <- scan(w, ch)
    if (!same(res, ref[[nm]])) stop(nm, ": the sequential chunked scan differs from one call")
    t <- matrix(NA_real_, reps[[nm]], 2L, dimnames = list(NULL, c("one", "chunked")))
    for (r in seq_len(reps[[nm]])) {
      t[r, "one"] <- elapsed(scan(w, 1L))
      t[r, "chunked"] <- elapsed(scan(w, ch))
    }
    ncut <- length(w$cutoff)
    chunks <- if (is.null(ch)) {
      cost <- quelmo:::scan_cost(w$n, w$n, w$ncov,
                                 quelmo:::chosen_counts(w$g0$score, w$cutoff),
                                 quelmo:::chosen_counts(w$g1$score, w$cutoff))
      quelmo:::chunk_count(NULL, cost)
    } else ch
    seq_rows[[nm]] <- data.frame(workload = nm, chunks = chunks, reps = nrow(t),
                                 one_s = median(t[, "one"]), chunked_s = median(t[, "chunked"]),
                                 overhead = median(t[, "chunked"] / t[, "one"]) - 1)
    cat(sprintf("sequential %-6s %2d chunks: one call %.3f s, chunked %.3f s, overhead %+.1f %%\n",
                nm, chunks, seq_rows[[nm]]$one_s, seq_rows[[nm]]$chunked_s, 100 * seq_rows[[nm]]$overhead))
    flush.console()
  }
  write.csv(do.call(rbind, seq_rows), file.path(out_dir, "r_sequential.csv"), row.names = FALSE)
}

## Several workers
rows <- list()
times <- list()
mem <- list()
res <- NULL
if ("parallel" %in% parts) {
  for (backend in backends) for (nw in workers_list) {
    if (backend == "multicore" && !future::supportsMulticore()) next
    strategy <- switch(backend, multisession = , "multisession-nodelay" = future::multisession,
                       multicore = future::multicore)
    old_opt <- options(socketOptions = if (backend == "multisession-nodelay") "no-delay" else getOption("socketOptions"))
    # plan() starts multisession workers; the first scan (medium) may still
    # wait for them. Both count as start-up.
    setup <- elapsed(future::plan(strategy, workers = nw))
    first <- list()
    for (nm in names(work)) {
      res <- NULL
      first[[nm]] <- elapsed(res <- scan(work[[nm]]))
      if (!same(res, ref[[nm]])) stop(nm, ": the ", backend, " scan differs from one call")
    }
    for (nm in c(names(work), "medium-forced")) {
      forced <- nm == "medium-forced"
      w <- work[[if (forced) "medium" else nm]]
      ch <- if (forced) nw else NULL
      if (forced && !same(scan(w, ch), ref$medium)) stop("medium: the forced chunks under ", backend, " differ from one call")
      t <- matrix(NA_real_, reps[[if (forced) "medium" else nm]], 2L, dimnames = list(NULL, c("one", "plan")))
      for (r in seq_len(nrow(t))) {
        t[r, "one"] <- elapsed(scan(w, 1L))
        t[r, "plan"] <- elapsed(scan(w, ch))
      }
      cost <- quelmo:::scan_cost(w$n, w$n, w$ncov, quelmo:::chosen_counts(w$g0$score, w$cutoff),
                                 quelmo:::chosen_counts(w$g1$score, w$cutoff))
      k <- if (forced) nw else quelmo:::chunk_count(NULL, cost)
      if (forced) first[[nm]] <- NA_real_
      row <- data.frame(workload = nm, backend = backend, workers = nw, chunks = k, reps = nrow(t),
                        one_s = median(t[, "one"]), plan_s = median(t[, "plan"]),
                        speedup = median(t[, "one"] / t[, "plan"]),
                        setup_s = setup, first_s = first[[nm]],
                        speedup_first = median(t[, "one"]) / (first[[nm]] + if (nm == "medium") setup else 0))
      rows[[length(rows) + 1L]] <- row
      times[[length(times) + 1L]] <- data.frame(workload = nm, backend = backend, workers = nw,
                                                rep = seq_len(nrow(t)), t)
      cat(sprintf("%-12s %d workers %-6s %2d chunks: one call %.3f s, plan %.3f s, speed-up %.2f (plan() %.3f s, first run %.3f s: %.2f)\n",
                  backend, nw, nm, k, row$one_s, row$plan_s, row$speedup, setup, row$first_s, row$speedup_first))
      flush.console()
    }
    # Peak memory of each worker: a chunk of the large scan on every worker,
    # then its VmHWM (for multisession the worker's lifetime peak, for
    # multicore a forked child's, which counts the pages it shares with this
    # session).
    w <- work$large
    all_args <- fortran_args(w)
    probe <- future.apply::future_lapply(seq_len(nw), function(i, a) {
      quelmo:::scan_chunk(seq_len(length(a[[20L]])), a)
      c(pid = Sys.getpid(), peak_mb = peak_rss_mb())
    }, a = all_args, future.seed = FALSE, future.chunk.size = 1L,
       future.globals = list(peak_rss_mb = peak_rss_mb))
    probe <- do.call(rbind, probe)
    mem[[length(mem) + 1L]] <- data.frame(backend = backend, workers = nw, distinct_workers = length(unique(probe[, "pid"])),
                                          worker_peak_mb_max = max(probe[, "peak_mb"]),
                                          worker_peak_mb_median = median(probe[, "peak_mb"]),
                                          main_peak_mb = peak_rss_mb())
    cat(sprintf("%-12s %d workers: peak RSS per worker %.0f MB (max), this session %.0f MB\n",
                backend, nw, max(probe[, "peak_mb"]), peak_rss_mb()))
    future::plan(future::sequential)
    options(old_opt)
  }
  res <- do.call(rbind, rows)
  write.csv(res, file.path(out_dir, "r_parallel.csv"), row.names = FALSE)
  write.csv(do.call(rbind, times), file.path(out_dir, "r_parallel_times.csv"), row.names = FALSE)
  write.csv(do.call(rbind, mem), file.path(out_dir, "r_workers_memory.csv"), row.names = FALSE)
}

## Interrupts: a large scan under plan(sequential) in a child R session gets
## SIGINT after `after` seconds; the time from the signal to the end of the
## process is how long the interrupt took to act.
interrupt_once <- function(chunks, after = 2) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(sprintf("source(%s)", deparse(file.path(here, "workload.R"))),
               "suppressPackageStartupMessages(library(quelmo))",
               "w <- do.call(make_workload, shapes$large)",
               "cat('start\\n')",
               sprintf("s <- select_knots(w$g0$y, w$g0$x, w$g1$y, w$g1$x, w$g0$knots, w$g0$score, w$g1$knots, w$g1$score, cutoff = w$cutoff, chunks = %s)",
                       deparse(chunks)),
               "cat('finished\\n')"), script)
  out <- tempfile()
  on.exit(unlink(out), add = TRUE)
  pid_file <- tempfile()
  on.exit(unlink(pid_file), add = TRUE)
  system2("bash", c("-c", shQuote(sprintf("Rscript %s >%s 2>&1 & echo $! >%s; wait", script, out, pid_file))),
          wait = FALSE)
  while (!file.exists(out) || !any(grepl("start", readLines(out, warn = FALSE)))) Sys.sleep(0.05)
  pid <- as.integer(readLines(pid_file))
  Sys.sleep(after)
  t0 <- now()
  tools::pskill(pid, tools::SIGINT)
  # ended: gone, or a zombie waiting to be reaped
  alive <- function() {
    st <- suppressWarnings(tryCatch(readLines(file.path("/proc", pid, "stat"), warn = FALSE),
                                    error = function(e) ""))
    length(st) == 1L && nzchar(st) && strsplit(sub(".*\\) ", "", st), " ")[[1L]][1L] != "Z"
  }
  while (alive()) Sys.sleep(0.005)
  stopped <- now() - t0
  data.frame(chunks = if (is.null(chunks)) "default" else as.character(chunks), signal_after_s = after,
             stopped_after_s = stopped, finished = any(grepl("finished", readLines(out, warn = FALSE))))
}
if ("interrupt" %in% parts) {
  intr <- rbind(interrupt_once(NULL), interrupt_once(NULL, 3.3), interrupt_once(1L))
  write.csv(intr, file.path(out_dir, "r_interrupt.csv"), row.names = FALSE)
  cat("\nInterrupts (SIGINT to a sequential large scan)\n")
  print(intr, row.names = FALSE)
}

if (length(seq_rows)) {
  cat("\nSequential chunked path\n")
  print(do.call(rbind, seq_rows), row.names = FALSE, digits = 4)
}
if (length(rows)) {
  cat("\nSpeed-up over one call (medians of paired ratios)\n")
  print(res, row.names = FALSE, digits = 3)
  cat("\nWorker memory\n")
  print(do.call(rbind, mem), row.names = FALSE, digits = 4)
}