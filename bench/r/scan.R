# The scan from R, on the three workloads: the registered .Fortran("selic")
# call, the front end select_knots(), the scan a user writes in plain R
# around lm.fit(), and the floor (the scan's dqrls calls alone through
# C_Cdqrls on designs built beforehand). Medians of interleaved runs.
# select_knots() runs with its default chunking: one call on small and
# medium, chunks of about half a second on large (see bench/r/parallel.R
# for the chunked path on its own).
#
#   Rscript bench/r/scan.R [--quick] [--out=DIR] [--workloads=small,medium,large]
#
# quelmo must be installed where R finds it (R_LIBS). Writes DIR/r_scan.csv
# (medians and ratios), DIR/r_times.csv (every run) and DIR/r_criteria.txt
# (the criteria of the .Fortran call in hexadecimal, which tools/bench.sh
# compares with the native scan's on the same workloads).

here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1L])) else "bench/r"
})
source(file.path(here, "workload.R"))
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
out_dir <- opt("out", ".")
which_workloads <- strsplit(opt("workloads", "small,medium,large"), ",")[[1L]]
suppressPackageStartupMessages(library(quelmo))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

# Repetitions and, for the short small scan, runs inside one timing.
plan <- list(small  = list(reps = if (quick) 7 else 21, inner = 50L, warmup = TRUE),
             medium = list(reps = if (quick) 5 else 11, inner = 1L, warmup = TRUE),
             large  = list(reps = if (quick) 1 else 3,  inner = 1L, warmup = FALSE))
targets <- list(lib_floor = c(small = 1.3, medium = 1.10, large = 1.10),
                plain_lib = c(small = 18, medium = 2.3, large = 2.1),
                front_end = c(small = 0.25, medium = 0.02))

rows <- list()
all_times <- list()
hex <- character(0)
for (nm in which_workloads) {
  s <- shapes[[nm]]
  w <- do.call(make_workload, s)
  fargs <- fortran_args(w)
  floor_set <- floor_designs(w)

  # The call, the front end and the plain scan must agree before their times mean anything.
  raw <- run_fortran(fargs)
  fe <- run_front_end(w)
  if (!identical(fe$criteria$bic, raw$bic) || !identical(fe$criteria$aic, raw$aic))
    stop(nm, ": select_knots() and .Fortran('selic') disagree")
  plain <- plain_scan(w)
  rel <- max(abs(c(plain$bic - raw$bic, plain$aic - raw$aic)) / abs(c(raw$bic, raw$aic)))
  if (rel > 1e-5) stop(nm, ": the plain-R criteria differ from the library's by ", rel)
  if (!identical(unname(plain$chosen), c(fe$bic$row, fe$aic$row)))
    stop(nm, ": the plain-R scan chooses other models than the library")
  hex <- c(hex, sprintf("%s %d %s %s", nm, seq_along(raw$bic) - 1L, sprintf("%a", raw$bic), sprintf("%a", raw$aic)))

  p <- plan[[nm]]
  t <- time_medians(list(fortran = quote(run_fortran(fargs)),
                         front_end = quote(run_front_end(w)),
                         plain = quote(plain_scan(w)),
                         floor = quote(run_floor(floor_set, w$tol)),
                         designs = quote(plain_designs(w)),
                         lm_fits = quote(run_lm_fits(floor_set, w$tol))),
                    reps = p$reps, inner = p$inner, warmup = p$warmup)
  all_times[[nm]] <- data.frame(workload = nm, rep = seq_len(p$reps), t$times)
  m <- t$median
  row <- data.frame(workload = nm, n = s$n, ncov = s$ncov, nknots = s$nknots, ncutoff = s$ncutoff,
                    reps = p$reps,
                    fortran_ms = 1000 * m[["fortran"]], front_end_ms = 1000 * m[["front_end"]],
                    plain_ms = 1000 * m[["plain"]], floor_ms = 1000 * m[["floor"]],
                    plain_designs_ms = 1000 * m[["designs"]], plain_lm_fits_ms = 1000 * m[["lm_fits"]],
                    lib_over_floor = paired_ratio(t, "fortran", "floor"),
                    plain_over_lib = paired_ratio(t, "plain", "fortran"),
                    front_end_overhead = paired_ratio(t, "front_end", "fortran") - 1,
                    plain_rel_diff = rel)
  rows[[nm]] <- row
  cat(sprintf("%-7s .Fortran %10.3f ms  select_knots %10.3f ms  plain R %10.3f ms  floor %10.3f ms\n",
              nm, row$fortran_ms, row$front_end_ms, row$plain_ms, row$floor_ms))
  cat(sprintf("        library/floor %.3f  plain/library %.2f  front end %+.1f %%  (plain R: designs %.3f ms, lm.fit %.3f ms)\n",
              row$lib_over_floor, row$plain_over_lib, 100 * row$front_end_overhead,
              row$plain_designs_ms, row$plain_lm_fits_ms))
  flush.console()
}

res <- do.call(rbind, rows)
verdict <- function(ok) ifelse(is.na(ok), "-", ifelse(ok, "met", "MISSED"))
res$lib_floor_target <- unname(targets$lib_floor[res$workload])
res$plain_lib_target <- unname(targets$plain_lib[res$workload])
res$front_end_target <- unname(targets$front_end[res$workload])
res$lib_floor_met <- verdict(res$lib_over_floor <= res$lib_floor_target)
res$plain_lib_met <- verdict(res$plain_over_lib >= res$plain_lib_target)
res$front_end_met <- verdict(res$front_end_overhead <= res$front_end_target)
write.csv(res, file.path(out_dir, "r_scan.csv"), row.names = FALSE)
write.csv(do.call(rbind, all_times), file.path(out_dir, "r_times.csv"), row.names = FALSE)
writeLines(hex, file.path(out_dir, "r_criteria.txt"))

cat("\nSummary (medians; ratios are medians of per-repetition ratios)\n")
print(res[, c("workload", "fortran_ms", "floor_ms", "lib_over_floor", "lib_floor_met",
              "plain_ms", "plain_over_lib", "plain_lib_met", "front_end_ms", "front_end_overhead",
              "front_end_met")], row.names = FALSE, digits = 4)
