#!/usr/bin/env bash
# Installs what building and testing quelmo needs, from Debian's packages,
# when it is missing. Safe to run again: packages already present are skipped.
#   bash tools/setup.sh            the build, the native tests and the R package
#   bash tools/setup.sh --bench    also what the benchmarks need beyond that
#   bash tools/setup.sh --print    only list the Debian packages it would check
#
# The R packages come from DESCRIPTION itself: every package named under
# Depends, Imports, LinkingTo and Suggests (but R and the packages that ship
# with R) is installed as Debian's r-cran-<lowercase name>. R CMD check looks
# a suggested package up in a package repository when it is not installed,
# and a machine without network cannot answer, so all of them are needed for
# the test command. The list is read here rather than written twice, so that
# DESCRIPTION and this script cannot drift apart; tests/setup/ checks it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# The package names of one DESCRIPTION's dependency fields, one a line.
# Continuation lines start with white space; version requirements in
# parentheses are dropped.
description_packages() {
  awk '
    /^[^[:space:]]/ { field = $0; sub(/:.*/, "", field); keep = (field ~ /^(Depends|Imports|LinkingTo|Suggests)$/)
                      line = $0; sub(/^[^:]*:/, "", line) }
    /^[[:space:]]/  { line = $0 }
    keep { print line }
  ' "$1" | tr ',' '\n' | sed -e 's/([^)]*)//g' -e 's/[[:space:]]//g' | grep -v '^$' || true
}

# Packages that come with R itself (r-base-core), not as r-cran-*.
base_r_packages=" R base compiler datasets graphics grDevices grid methods parallel splines stats stats4 tcltk tools utils "

r_packages=()
while IFS= read -r p; do
  case "$base_r_packages" in *" $p "*) continue ;; esac
  r_packages+=("r-cran-$(printf '%s' "$p" | tr '[:upper:]' '[:lower:]')")
done < <(description_packages "$here/DESCRIPTION")

# Beside the R packages: the vignette's pandoc and R CMD check's qpdf, the
# native build and its tests, and the one-node Slurm cluster of the test
# command's slurm_stability (slurm-wlm, munge and future.batchtools, which
# the package itself does not use).
packages=(r-base-dev "${r_packages[@]}" pandoc qpdf
          g++ cmake make libgtest-dev libgmock-dev googletest
          libbenchmark-dev valgrind clang libclang-rt-14-dev binutils
          slurm-wlm munge r-cran-future.batchtools)
print_only=false
for arg in "$@"; do
  case "$arg" in
    # the benchmarks' timing package, their peers and their real data sets
    --bench) packages+=(r-cran-bench r-cran-segmented r-cran-earth r-cran-mgcv r-cran-mass r-cran-nlme) ;;
    --print) print_only=true ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
if $print_only; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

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
