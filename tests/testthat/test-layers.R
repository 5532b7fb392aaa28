# The R files are layers, and every call between them runs downwards, as
# the includes between the folders of src/ do (tests/native/check_layers.cmake).
# CONTRIBUTING.md describes the layers; this table is what is checked. A new
# file must be placed in it.
#
# The check reads the sources, so it runs from the source tree (tools/test.sh,
# test_dir() on tests/testthat) and is skipped where only the installed
# package is at hand (R CMD check).

r_layers <- list(
  base = c("checks.R", "format.R", "native.R", "frame.R", "covariate_class.R", "parallel.R"),
  engine = c("candidates.R", "scores.R", "stepwise.R", "support.R", "qr_update.R", "refine.R", "evaluate.R",
             "chunks.R", "choose.R", "share.R", "scan.R", "pipeline.R"),
  model = c("fit.R", "joint.R"),
  interface = c("select_knots.R", "formula.R"),
  methods = c("fit_methods.R", "predict.R", "fit_print.R", "broom.R", "anova.R", "scan_methods.R"),
  plots = c("plot_layout.R", "plot_scan.R", "plot_fit.R", "autoplot.R"),
  readers = c("stability.R", "knot_intervals.R", "slopes.R", "tests_bend.R", "tests_group.R")
)

# Calls that run upwards on purpose: the methods of a fit that report its
# inference (intervals of the knots, segment slopes) and the plot that draws
# the knots' intervals call the readers of a fit, as summary.lm() and
# confint() report what lm's own inference gives.
allowed_upward <- rbind(
  c("fit_methods.R", "knot_confint", "confint(fit, \"knots\") gives the knots' intervals"),
  c("fit_print.R", "summary_inference", "summary(fit, inference = TRUE) reports the intervals and slopes"),
  c("fit_print.R", "print_summary_inference", "and prints them"),
  c("broom.R", "knot_confint", "tidy(fit, \"knots\") is knot_confint() as a data frame"),
  c("broom.R", "slopes", "tidy(fit, \"slopes\") is slopes() as a data frame"),
  c("plot_fit.R", "plot_knot_intervals", "plot(fit, knot_intervals = TRUE) draws the knots' intervals"),
  c("fit_methods.R", "profile_contrast_bounds", "confint(fit) gives the first slopes their likelihood-ratio intervals"),
  c("fit_methods.R", "slopes", "and, where the groups share knots, takes them from slopes()"),
  c("predict.R", "profile_contrast_bounds", "predict(interval = \"confidence\") gives the mean its likelihood-ratio interval")
)

# Exported functions called by the package's own code: the segment slopes
# are the user's inference function, reported by tidy() and summary() as
# the user would compute them.
allowed_exported <- rbind(
  c("broom.R", "slopes"),
  c("fit_methods.R", "slopes"),
  c("knot_intervals.R", "slopes")
)

source_root <- function() {
  root <- normalizePath(testthat::test_path("..", ".."), mustWork = FALSE)
  if (file.exists(file.path(root, "R", "pipeline.R")) && file.exists(file.path(root, "NAMESPACE"))) root
}

# Every reference of a file to a name defined at the top level of the
# package: calls, functions passed by name (Map(f, ...)), and names given as
# strings to run_batches(), do.call(), get() and match.fun(). Returns a data
# frame of file, name, line and whether the reference is a call.
r_references <- function(files, defined) {
  out <- list()
  for (f in files) {
    pd <- utils::getParseData(parse(f, keep.source = TRUE), includeText = TRUE)
    pd <- pd[order(pd$line1, pd$col1, -pd$line2, -pd$col2), ]
    terminal <- pd[pd$terminal, ]
    prev <- c("", head(terminal$token, -1L))
    sym <- terminal$token == "SYMBOL_FUNCTION_CALL" |
      (terminal$token == "SYMBOL" & !prev %in% c("'$'", "'@'"))
    text <- terminal$text
    str <- terminal$token == "STR_CONST"
    if (any(str)) {
      # the function a string is handed to: the call two levels up
      caller <- vapply(terminal$parent[str], function(p) {
        call <- pd$parent[pd$id == p]
        head_expr <- pd$id[pd$parent == call & pd$token == "expr"][1L]
        fn <- pd$text[pd$parent == head_expr & pd$token == "SYMBOL_FUNCTION_CALL"]
        if (length(fn)) fn else ""
      }, "")
      str_ok <- caller %in% c("run_batches", "do.call", "get", "match.fun")
      sym[which(str)[str_ok]] <- TRUE
      text[str] <- gsub("^[\"']|[\"']$", "", text[str])
    }
    hit <- sym & text %in% defined
    out[[f]] <- data.frame(file = rep(basename(f), sum(hit)), name = text[hit], line = terminal$line1[hit],
                           call = terminal$token[hit] == "SYMBOL_FUNCTION_CALL")
  }
  do.call(rbind, out)
}

test_that("every call between the R files runs to the same or a lower layer", {
  root <- source_root()
  if (is.null(root)) skip("the package sources are not beside the tests")
  files <- list.files(file.path(root, "R"), pattern = "[.][Rr]$", full.names = TRUE)
  layer_of <- stats::setNames(rep(seq_along(r_layers), lengths(r_layers)), unlist(r_layers))
  unplaced <- setdiff(basename(files), names(layer_of))
  expect(length(unplaced) == 0L,
         paste("R files in no layer of the table above:", paste(unplaced, collapse = ", ")))
  expect(all(names(layer_of) %in% basename(files)),
         paste("files in the table that no longer exist:",
               paste(setdiff(names(layer_of), basename(files)), collapse = ", ")))
  files <- files[basename(files) %in% names(layer_of)]

  # where each top-level name is defined
  owner <- character(0)
  for (f in files) for (e in parse(f, keep.source = FALSE)) {
    if (is.call(e) && as.character(e[[1L]]) %in% c("<-", "=") && is.name(e[[2L]]))
      owner[as.character(e[[2L]])] <- basename(f)
  }
  refs <- r_references(files, names(owner))
  refs$to <- owner[refs$name]
  up <- refs[layer_of[refs$file] < layer_of[refs$to], ]
  ok <- paste(up$file, up$name) %in% paste(allowed_upward[, 1L], allowed_upward[, 2L])
  bad <- unique(up[!ok, c("file", "name", "to", "line")])
  expect(nrow(bad) == 0L,
         paste0("calls to a higher layer:\n",
                paste(sprintf("  %s:%d (%s) calls %s() of %s (%s)", bad$file, bad$line,
                              names(r_layers)[layer_of[bad$file]], bad$name, bad$to,
                              names(r_layers)[layer_of[bad$to]]), collapse = "\n")))
  # the allowed edges are still there (a stale entry would hide a new one)
  seen <- paste(up$file, up$name)
  stale <- !paste(allowed_upward[, 1L], allowed_upward[, 2L]) %in% seen
  expect(!any(stale), paste("allowed upward calls that no longer exist:",
                            paste(allowed_upward[stale, 1L], allowed_upward[stale, 2L], collapse = "; ")))

  # no exported function is a building block of another: the exported
  # functions check their inputs and call engines, which the package's own
  # code calls directly
  ns <- parse(file.path(root, "NAMESPACE"), keep.source = FALSE)
  directive <- function(e, what) identical(e[[1L]], as.name(what))
  exported <- unlist(lapply(ns, function(e) if (directive(e, "export"))
    vapply(as.list(e)[-1L], as.character, "")))
  # with the methods of the package's own exported generics
  # (select_knots.default is the matrix interface); a method for another
  # package's generic, registered when that package loads, is written
  # S3method(pkg::generic, class) and is none of them
  methods <- unlist(lapply(ns, function(e) if (directive(e, "S3method") && is.name(e[[2L]]) &&
                                                 as.character(e[[2L]]) %in% exported)
    paste(as.character(e[[2L]]), as.character(e[[3L]]), sep = ".")))
  exported <- intersect(c(exported, methods), names(owner))
  calls <- refs[refs$call & refs$name %in% exported, ]
  ok <- paste(calls$file, calls$name) %in% paste(allowed_exported[, 1L], allowed_exported[, 2L])
  bad <- unique(calls[!ok, c("file", "name", "line")])
  expect(nrow(bad) == 0L,
         paste0("exported functions called internally (call their engine instead):\n",
                paste(sprintf("  %s:%d calls %s()", bad$file, bad$line, bad$name), collapse = "\n")))
})
