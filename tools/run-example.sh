#!/usr/bin/env bash
# The main job: installs what is missing, builds the package, installs it
# into the project library .Rlib/ at the repository root and runs the knot
# scan on the example data (tools/example.R), which prints the results and
# writes out/knot-scan.png.
#
# The package is built as a source tarball in a temporary folder and
# installed from there, so the source tree keeps no object files.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash tools/setup.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== building the package"
if ! (cd "$work" && R CMD build --no-build-vignettes --no-manual "$here" >"$work/build.log" 2>&1); then
  cat "$work/build.log" >&2
  exit 1
fi
tarball=$(ls "$work"/quelmo_*.tar.gz)

echo "== installing into $here/.Rlib"
mkdir -p .Rlib
if ! R CMD INSTALL --no-multiarch -l .Rlib "$tarball" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  exit 1
fi

echo "== running tools/example.R"
R_LIBS="$here/.Rlib${R_LIBS:+:$R_LIBS}" Rscript tools/example.R
