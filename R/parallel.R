# Parallel work and Ctrl-C. The workers of plan(multisession) and
# plan(cluster) on this machine run in the R session's process group, so a
# Ctrl-C at a terminal interrupts them too: a worker drops the future it was
# evaluating and never sends its result, and the next future that the
# session sends to it waits for that result for ever. When only R itself is
# interrupted (as a graphical front end does), the workers carry on with
# futures whose results nobody collects any more. Neither can be prevented
# from here, since the workers belong to the caller's plan. So an interrupt
# that arrives while futures run sets the plan anew, with the same settings:
# future shuts the old workers down (each leaves as soon as it is idle, at
# once when the interrupt reached it) and starts fresh ones, and the
# interrupt then goes on as if nothing had caught it (to an outer handler,
# or back to the prompt). Without this, the way back is to run
# future::plan(future::plan("list")) by hand.
#
# `cancel`, when given, is a file that the interrupt creates before the
# plan is reset, for workers that look for it (knot_stability()).
with_plan_reset <- function(expr, cancel = NULL) {
  tryCatch(expr, interrupt = function(cond) {
    if (!is.null(cancel)) file.create(cancel, showWarnings = FALSE)
    reset_plan()
    signalCondition(cond)
    invokeRestart("abort")
  })
}

reset_plan <- function() {
  stack <- future::plan("list")
  if (length(stack) == 1L && inherits(stack[[1L]], "sequential")) return(invisible(NULL))
  tryCatch(future::plan(stack, .cleanup = TRUE), error = function(e)
    warning("the future plan could not be set anew after the interrupt (", conditionMessage(e),
            "); run future::plan(future::plan(\"list\")) before the next parallel call", call. = FALSE))
  invisible(NULL)
}

# Replicates in batches through future.apply::future_lapply(), one progress
# signal per batch. `worker` names an internal function(b, args) that the
# workers reach through the package namespace (so that a future carries the
# data as an argument and not the package's functions); `future.seed` gives
# each batch its own L'Ecuyer-CMRG stream, so a seeded result is the same
# under every plan. A score rule of the user's travels in the closure's
# environment, where future finds what it needs.
run_batches <- function(worker, args, B, seed, batch_size, label) {
  if (is.null(batch_size)) batch_size <- max(1L, min(50L, ceiling(B / 20)))
  batch_size <- check_count(batch_size, "batch_size")
  batches <- split(seq_len(B), ceiling(seq_len(B) / batch_size))
  p <- progressr::progressor(steps = length(batches))
  score_rule <- args$settings$score
  fun <- function(idx, args, progress) {
    if (!is.null(args$settings)) args$settings["score"] <- list(score_rule)
    f <- getNamespace("quelmo")[[worker]]
    out <- lapply(idx, f, args = args)
    progress()
    out
  }
  environment(fun) <- list2env(list(score_rule = score_rule, worker = worker), parent = baseenv())
  if (!is.null(args$settings)) args$settings["score"] <- list(NULL)
  # future.seed leaves the generator switched to L'Ecuyer-CMRG; the caller's
  # kind and state come back afterwards, advanced by one draw when the
  # streams were drawn from that state, so that the next call differs.
  state <- rng_state()
  on.exit({
    rng_restore(state)
    if (isTRUE(seed)) stats::runif(1L)
  }, add = TRUE)
  res <- future.apply::future_lapply(batches, fun, args = args, progress = p, future.seed = seed,
                                     future.label = label)
  unlist(res, recursive = FALSE, use.names = FALSE)
}

# ---------------------------------------------------------------------------
# summary(fit, inference = TRUE) and plot(fit, knot_intervals = TRUE)

# The random-number generator's kinds and state, and their restoration. R
# keeps the kind apart from .Random.seed: without a saved state the kinds
# are set back, and the state is removed again, as it was.
rng_state <- function() {
  list(seed = get0(".Random.seed", envir = globalenv(), inherits = FALSE), kind = RNGkind())
}

rng_restore <- function(state) {
  if (is.null(state$seed)) {
    RNGkind(state$kind[1L], state$kind[2L], state$kind[3L])
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", state$seed, envir = globalenv())
  }
}
