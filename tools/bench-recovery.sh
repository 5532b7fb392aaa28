#!/usr/bin/env bash
# Knot recovery benchmark: installs the peers it compares with (segmented,
# earth, mgcv from Debian, through tools/setup.sh --bench), installs this
# package into build/recovery/Rlib and runs bench/r/recovery.R, writing its
# tables to build/recovery/results. Not part of the test command.
#
#   bash tools/bench-recovery.sh [--quick] [--reps=N] [--cores=N] [--seed=N]
#
# The options go to bench/r/recovery.R (--quick: 5 replicates per cell).
# The full run (20 replicates) takes about 20 minutes on 14 cores; most of
# it is segmented.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash tools/setup.sh --bench
build=build/recovery
mkdir -p "$build/results"
echo "== R: install the package into $build/Rlib"
bash tools/install-package.sh "$build/Rlib"
echo "== R: bench/r/recovery.R $*"
R_LIBS="$here/$build/Rlib" Rscript bench/r/recovery.R --out="$build/results" "$@" |
  tee "$build/results/recovery.txt"
