#!/usr/bin/env bash
# Every package that DESCRIPTION names (Depends, Imports, LinkingTo,
# Suggests) must be installed by the default tools/setup.sh, or a fresh
# machine fails R CMD check: a suggested package that is not installed is
# looked up in a package repository, which a machine without network cannot
# reach.
#
# The script runs against stand-ins for dpkg-query (nothing is installed),
# apt-get (records what it is asked to install) and id (root), so what this
# machine happens to have plays no part. The expected list is read from
# DESCRIPTION by R's own read.dcf(), independently of the script's parser.
#
#   bash tests/setup/setup_covers_description.sh [REPO]
set -euo pipefail
repo=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat > "$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat > "$work/bin/apt-get" <<STUB
#!/bin/sh
[ "\$1" = install ] && printf '%s\n' "\$@" >> "$work/installed"
exit 0
STUB
cat > "$work/bin/id" <<'STUB'
#!/bin/sh
echo 0
STUB
chmod +x "$work/bin/"*
: > "$work/installed"

PATH="$work/bin:$PATH" bash "$repo/tools/setup.sh" 2>/dev/null

grep -qx 'r-base-dev' "$work/installed" || { echo "FAIL: the stand-ins were not used (no r-base-dev asked for)"; exit 1; }

Rscript --vanilla -e '
  args <- commandArgs(trailingOnly = TRUE)
  d <- read.dcf(args[1L], fields = c("Depends", "Imports", "LinkingTo", "Suggests"))
  names <- trimws(sub("\\(.*", "", unlist(strsplit(d[!is.na(d)], ","))))
  names <- setdiff(names[nzchar(names)], c("R", rownames(installed.packages(priority = "base"))))
  wanted <- paste0("r-cran-", tolower(names))
  got <- readLines(args[2L])
  missing <- setdiff(wanted, got)
  if (length(missing)) {
    cat("FAIL: DESCRIPTION names packages that tools/setup.sh does not install:", missing, "\n")
    quit(status = 1L)
  }
  cat(sprintf("ok: tools/setup.sh installs all %d packages that DESCRIPTION names\n", length(wanted)))
' "$repo/DESCRIPTION" "$work/installed"
