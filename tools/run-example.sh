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

echo "== building the package and installing it into $here/.Rlib"
bash tools/install-package.sh .Rlib

echo "== running tools/example.R"
R_LIBS="$here/.Rlib${R_LIBS:+:$R_LIBS}" Rscript tools/example.R
