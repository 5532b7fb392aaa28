#!/usr/bin/env bash
# Installs what building and testing quelmo needs, from Debian's packages,
# when it is missing. Safe to run again: packages already present are skipped.
#   bash tools/setup.sh            the build, the native tests and the R package
#   bash tools/setup.sh --bench    also what the benchmarks need
set -euo pipefail

packages=(r-base-dev r-cran-testthat r-cran-withr r-cran-future r-cran-future.apply
          r-cran-progressr r-cran-generics r-cran-knitr r-cran-rmarkdown pandoc qpdf
          g++ cmake make libgtest-dev libgmock-dev googletest
          libbenchmark-dev valgrind clang libclang-rt-14-dev binutils)
for arg in "$@"; do
  case "$arg" in
    --bench) packages+=(r-cran-bench r-cran-segmented r-cran-earth r-cran-mgcv) ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "setup: need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
