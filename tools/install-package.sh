#!/usr/bin/env bash
# Builds the package from this tree as a source tarball (without its
# vignette or manual) in a temporary folder and installs it into LIB, so
# that the source tree keeps no object files. Shared by the example run and
# the benchmark scripts; on failure it prints R's log and exits non-zero.
#
#   bash tools/install-package.sh LIB
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
lib=${1:?usage: tools/install-package.sh LIB}
mkdir -p "$lib"
lib=$(cd "$lib" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! (cd "$work" && R CMD build --no-build-vignettes --no-manual "$here" >"$work/build.log" 2>&1); then
  cat "$work/build.log" >&2
  exit 1
fi
if ! R CMD INSTALL --no-multiarch -l "$lib" "$work"/quelmo_*.tar.gz >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  exit 1
fi
