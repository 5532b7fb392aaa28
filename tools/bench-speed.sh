#!/usr/bin/env bash
# Speed benchmark of the whole knot search against its scan, segmented and
# earth: installs the peers (segmented, earth from Debian, through
# tools/setup.sh --bench), installs this package into build/speed/Rlib and runs
# bench/r/speed.R, writing its tables to build/speed/results. Not part of
# the test command.
#
#   bash tools/bench-speed.sh [--n=1e3,1e4,1e5,3e5] [--p=1,3,6] [--reps=N]
#                             [--jobs=N] [--cap=SECONDS] [--methods=...] [--resume]
#
# The options go to bench/r/speed.R (--resume keeps the fits already in
# build/speed/results). The full grid with one data set per cell takes about
# 20 minutes with 6 fits at a time: segmented at 3e5 rows and 6 covariates
# runs until the cap (1200 s), the other large cells of segmented close to it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash tools/setup.sh --bench
build=build/speed
mkdir -p "$build/results"
echo "== R: install the package into $build/Rlib"
bash tools/install-package.sh "$build/Rlib"
echo "== R: bench/r/speed.R $* (load at start: $(cut -d' ' -f1-3 /proc/loadavg))"
R_LIBS="$here/$build/Rlib" Rscript bench/r/speed.R --out="$build/results" "$@" |
  tee "$build/results/speed.txt"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$build/results/speed.txt"
