# The scan in chunks of consecutive cut-offs.
#
# One .Fortran("selic") call cannot be interrupted, reports no progress and
# runs on one core. Splitting the cut-offs into consecutive chunks, one call
# each, gives all three, and the pieces merge into exactly the result of the
# single call:
#
# - every call fits the model without knots first (its row 1); that model is
#   the same in every chunk, and the first chunk's is kept;
# - the rows of the other models are those of the cut-offs of the chunk, in
#   order, so they are concatenated;
# - with ascending cut-offs the scan's working tables at a cut-off list
#   exactly the knots whose score is at or below it (each pass rewrites the
#   whole leading run of every column, and the runs never shrink), whatever
#   cut-offs came before; so a chunk's best tables are those the single
#   call holds at the same cut-off.
#
# The single call keeps, for each criterion, the last row reaching the
# minimum, or row 1 when row 1 is NaN (best_row()). Let w be that row over
# the merged criteria. If w = 1, the tables are all zero. Otherwise w lies in
# some chunk c, and within c (its own row 1 and its rows) w is again the last
# row reaching the minimum: row 1 is not below it, and no later row of c
# equals it, or w would not be the last. So chunk c returned w's tables. The
# merge checks this rather than trusting it, and if chunk c's own best is not
# w it rebuilds w's tables from the scores by the rule above.

# Seconds per unit of scan_cost() on the benchmark machine:
# one QR fit of an n x p design costs about n p^2 flops; the benchmark
# workloads, timed as single calls with the reference BLAS, gave
# 6.6e-10 (medium) and 7.5e-10 (large) seconds per n p^2.
scan_seconds_per_unit <- 7.5e-10

# A sequential scan estimated under this many seconds runs as one call.
sequential_seconds <- 0.5

# The largest chunk when the scan is split: an interrupt waits for the chunk
# in progress, and each chunk costs more than its share of one call (its own
# scratch reservation, whose pages are touched afresh, the copies .Fortran
# makes of the data, the model without knots fitted again, and under a
# parallel plan the future that carries it): on the large benchmark scan
# about 1-2 % per chunk of a second (bench/r/parallel.R), so chunks much shorter
# than this would cost more than 3 %, and longer ones would keep Ctrl-C
# waiting.
chunk_seconds <- 1

# Launching one future, in seconds of the session's time: measured 7 ms on
# four multisession workers with options(socketOptions = "no-delay") and
# 17 ms without, on the benchmark machine (bench/r/parallel.R). The futures are
# launched one after the other, so k chunks of a scan of T seconds take
# about k * future_seconds + T / k, least at k = sqrt(T / future_seconds).
future_seconds <- 0.01

# A scan estimated under this many seconds runs as one call under any plan,
# and the plan is not even consulted: the launches would cost about what
# the workers gain (0.15 s on 4 workers: 3 chunks, about 0.08 s).
parallel_min_seconds <- 0.15

# Cost of each model of the scan, in units of n p^2: element 1 the model
# without knots, element i + 1 cut-off i. p_g = ncov + 1 + the knots chosen in
# group g (counts0, counts1 from chosen_counts()).
scan_cost <- function(n0, n1, ncov, counts0, counts1) {
  p0 <- ncov + 1 + c(0, counts0)
  p1 <- ncov + 1 + c(0, counts1)
  n0 * p0 * p0 + n1 * p1 * p1
}

check_chunks <- function(chunks) {
  if (is.null(chunks)) return(NULL)
  if (!is_count(chunks))
    stop_arg("`chunks` must be NULL or a single whole number, 1 or more")
  as.numeric(chunks)
}

# The number of chunks: `chunks` as given (capped at the number of
# cut-offs), or by default from the estimated time `cost` (per model) and,
# only for scans long enough to gain from it, the number of workers of the
# current plan. On w workers a scan that fits in one round of chunks of at
# most chunk_seconds gets the number of chunks that pays for its launches
# (see future_seconds), at most w; a longer one a whole number of rounds of
# w chunks, so that the workers finish together.
chunk_count <- function(chunks, cost) {
  ncutoff <- length(cost) - 1L
  if (ncutoff <= 1L) return(1L)
  if (!is.null(chunks)) return(as.integer(min(chunks, ncutoff)))
  seconds <- sum(cost) * scan_seconds_per_unit
  if (seconds < parallel_min_seconds) return(1L)
  workers <- future::nbrOfWorkers()
  by_time <- ceiling(seconds / chunk_seconds)
  k <- if (workers <= 1) {
    if (seconds < sequential_seconds) 1 else by_time
  } else if (by_time <= workers) {
    min(workers, max(by_time, floor(sqrt(seconds / future_seconds))))
  } else {
    workers * ceiling(by_time / workers)
  }
  as.integer(min(k, ncutoff))
}

# Splits cut-offs 1..m into k consecutive non-empty chunks of balanced cost.
# `cost` holds the model without knots first, which every chunk fits again.
# Chunk j ends at the cut-off where the cumulative cost comes closest to
# j / k of the total, kept far enough from both ends for every chunk to get
# at least one cut-off. Returns a list of index vectors.
split_chunks <- function(cost, k) {
  m <- length(cost) - 1L
  if (k <= 1L || m <= 1L) return(list(seq_len(m)))
  k <- min(k, m)
  cum <- cumsum(cost[-1L])
  total <- cum[m]
  ends <- integer(k)
  ends[k] <- m
  prev <- 0L
  for (j in seq_len(k - 1L)) {
    lo <- prev + 1L
    hi <- m - (k - j)
    e <- lo - 1L + which.min(abs(cum[lo:hi] - total * j / k))
    ends[j] <- e
    prev <- e
  }
  starts <- c(1L, ends[-k] + 1L)
  lapply(seq_len(k), function(j) starts[j]:ends[j])
}

# One chunk: the scan over cut-offs idx of the full argument list `args`
# (selic_args()). Returns the six outputs only, so that little travels back
# from a worker. `p` is a progressr progressor or NULL.
scan_chunk <- function(idx, args, p = NULL) {
  cut <- args$cutoff[idx]
  m <- length(cut)
  args$cutoff <- cut
  args$ncutoff <- m
  args$bic <- double(m + 1L)
  args$aic <- double(m + 1L)
  raw <- run_selic(args)
  if (!is.null(p)) p()
  raw
}

# Runs the chunks under the caller's plan, with one progress signal per
# chunk. Under plan(sequential) they run one after the other right here, as
# that plan would run them, without the futures around them. Otherwise
# through future.apply: one future per chunk (future.chunk.size = 1),
# submitted in order of decreasing cost so that the longest start first.
# What a future carries is kept small, because on a scan of a few hundred
# milliseconds the launches are what limits the speed-up: the worker
# function is a small closure that reaches the routine through quelmo's
# namespace (which loads the package on the worker, so no packages are
# attached and no search for globals is made), the argument list goes as an
# argument, and the scan draws no random numbers (future.seed = FALSE).
run_chunks <- function(args, chunks, cost) {
  p <- progressr::progressor(steps = length(chunks))
  if (inherits(future::plan(), "sequential")) {
    # R looks for a pending interrupt only every so many evaluations, which
    # a few chunk calls never reach; Sys.sleep() looks at once, so Ctrl-C
    # stops the scan as soon as the chunk in progress ends.
    out <- vector("list", length(chunks))
    for (j in seq_along(chunks)) {
      out[[j]] <- scan_chunk(chunks[[j]], args, p)
      Sys.sleep(0)
    }
    return(out)
  }
  chunk_cost <- vapply(chunks, function(i) sum(cost[i + 1L]), 0)
  ord <- order(chunk_cost, decreasing = TRUE)
  worker <- function(idx, args, p) getNamespace("quelmo")$scan_chunk(idx, args, p)
  environment(worker) <- baseenv()
  out <- with_plan_reset(
    future.apply::future_lapply(chunks[ord], worker, args = args, p = p,
                                future.seed = FALSE, future.globals = FALSE,
                                future.packages = NULL, future.chunk.size = 1L,
                                future.label = "quelmo-scan-%d"))
  out[ord] <- out
  out
}

# The selection table of one group at cut-off `cut` for ascending cut-offs:
# column j lists the numbers of the knots with score <= cut, increasing, then
# zeros (NA scores never qualify).
selection_at <- function(score, ld, cut) {
  ncov <- length(score)
  sel <- matrix(0L, ld, ncov)
  for (j in seq_len(ncov)) {
    chosen <- which(score[[j]] <= cut)
    if (length(chosen)) sel[seq_along(chosen), j] <- chosen
  }
  sel
}

# Merges the outputs of the chunks (a list, in cut-off order) into the
# outputs of one call over all cut-offs. `chunks` holds each chunk's cut-off
# positions, `cutoff` all cut-offs, score0/score1 the per-covariate scores
# (for rebuilding a table) and ld0/ld1 the table rows.
merge_chunks <- function(results, chunks, cutoff, score0, score1, ld0, ld1) {
  first <- results[[1L]]
  bic <- c(first$bic[1L], unlist(lapply(results, function(r) r$bic[-1L]), use.names = FALSE))
  aic <- c(first$aic[1L], unlist(lapply(results, function(r) r$aic[-1L]), use.names = FALSE))
  # chunk of each merged row (row 1: none) and its row within the chunk
  chunk_of <- c(0L, rep.int(seq_along(chunks), lengths(chunks)))
  local_row <- c(1L, unlist(lapply(lengths(chunks), function(m) seq_len(m) + 1L), use.names = FALSE))
  ncov <- ncol(first$bicsel0)
  zero0 <- matrix(0L, ld0, ncov)
  zero1 <- matrix(0L, ld1, ncov)
  tables <- function(v, crit) {
    w <- best_row(v)
    if (w == 1L) return(list(zero0, zero1))
    r <- results[[chunk_of[w]]]
    if (best_row(r[[crit]]) == local_row[w])
      return(list(r[[paste0(crit, "sel0")]], r[[paste0(crit, "sel1")]]))
    cut <- cutoff[w - 1L]
    list(selection_at(score0, ld0, cut), selection_at(score1, ld1, cut))
  }
  b <- tables(bic, "bic")
  a <- tables(aic, "aic")
  list(bic = bic, aic = aic, bicsel0 = b[[1L]], bicsel1 = b[[2L]], aicsel0 = a[[1L]], aicsel1 = a[[2L]])
}
