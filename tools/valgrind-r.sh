#!/usr/bin/env bash
# Runs the R tests (testthat) with R under valgrind's memcheck and reports
# what it found, in particular in the package's compiled code. Not part of
# tools/test.sh: it takes a few minutes.
#
#   bash tools/valgrind-r.sh              every file in tests/testthat
#   bash tools/valgrind-r.sh hardening    only files matching the filter (testthat's `filter`)
#   bash tools/valgrind-r.sh --log FILE   only summarise an existing memcheck log
#
# The package is built from this tree and installed into build/valgrind/Rlib
# (or $QUELMO_VALGRIND_DIR/Rlib); memcheck's full log is build/valgrind/memcheck.log.
#
# It fails (exit 1) when the log holds any invalid read, write or free
# anywhere, any use of an uninitialised value inside the package's code, or
# any block definitely lost that the package allocated; and when the tests
# themselves fail. Leaks and uninitialised values inside R itself are counted
# and shown but not held against the package.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# One pass over a memcheck log: each error or loss record is a header line
# followed by its stack; a record counts for the package when a frame of its
# stack lies in the package (its entry points, its namespace, quelmo.so).
summarise() {
  awk '
  function flush() {
    if (kind == "") return
    if (kind == "invalid") { invalid++; if (ours) invalid_ours++ }
    if (kind == "uninit")  { uninit++;  if (ours) uninit_ours++ }
    if (kind == "lost")    { lost++;    if (ours) { lost_ours++; lost_ours_bytes += bytes } }
    if (ours && shown < 20) { print "---- in the package:"; print text; shown++ }
    kind = ""; ours = 0; text = ""
  }
  /^==[0-9]+== (Invalid (read|write|free)|Mismatched free|Source and destination overlap)/ {
    flush(); kind = "invalid"; text = $0; next }
  /^==[0-9]+== (Conditional jump or move depends on uninitialised|Use of uninitialised value|Syscall param .* uninitialised)/ {
    flush(); kind = "uninit"; text = $0; next }
  /^==[0-9]+== [0-9,]+ (\([0-9,]+ direct, [0-9,]+ indirect\) )?bytes in [0-9,]+ blocks are definitely lost/ {
    flush(); kind = "lost"; text = $0; b = $2; gsub(",", "", b); bytes = b + 0; next }
  /^==[0-9]+== +(at|by) / {
    if (kind != "") {
      text = text "\n" $0
      if ($0 ~ /quelmo\.so|quelmo::|(splinei|spline|splinefit|modelfit0|modelfit|selic)_ \(/) ours = 1
    }
    next }
  /^==[0-9]+== *$/ { flush(); next }
  /ERROR SUMMARY|definitely lost:|indirectly lost:|possibly lost:|still reachable:|in use at exit:/ {
    flush(); summary = summary "\n" $0 }
  END {
    flush()
    print "== memcheck summary (R and the package)" summary
    printf "invalid reads/writes/frees: %d (in the package: %d)\n", invalid, invalid_ours
    printf "uses of uninitialised values: %d (in the package: %d)\n", uninit, uninit_ours
    printf "definitely lost records: %d (allocated by the package: %d, %d bytes)\n", lost, lost_ours, lost_ours_bytes
    exit (invalid > 0 || uninit_ours > 0 || lost_ours > 0) ? 1 : 0
  }' "$1"
}

if [ "${1:-}" = "--log" ]; then
  summarise "$2"
  exit $?
fi

filter=${1:-}
work=${QUELMO_VALGRIND_DIR:-$here/build/valgrind}
lib="$work/Rlib"
log="$work/memcheck.log"
mkdir -p "$work" "$lib"

command -v valgrind >/dev/null || { echo "valgrind-r: valgrind is not installed (bash tools/setup.sh)" >&2; exit 1; }

echo "== building and installing the package into $lib"
rm -f "$work"/quelmo_*.tar.gz
(cd "$work" && R CMD build --no-build-vignettes --no-manual "$here" >"$work/build.log" 2>&1) ||
  { cat "$work/build.log"; exit 1; }
R CMD INSTALL --no-multiarch -l "$lib" "$work"/quelmo_*.tar.gz >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

filter_arg="NULL"
[ -n "$filter" ] && filter_arg="'$filter'"
echo "== testthat under valgrind (log: $log)"
status=0
(cd "$here" && R_LIBS="$lib" NOT_CRAN=true QUELMO_UNDER_VALGRIND=true \
  R -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite --num-callers=40 --log-file=$log" \
    --vanilla --no-echo -e "testthat::test_dir('tests/testthat', package = 'quelmo', load_package = 'installed',
                                               filter = $filter_arg, stop_on_failure = TRUE,
                                               reporter = testthat::SummaryReporter\$new(show_praise = FALSE))") ||
  status=$?

summarise "$log" || status=1

if [ "$status" -ne 0 ]; then
  echo "valgrind-r: FAILED (see $log)" >&2
else
  echo "valgrind-r: clean"
fi
exit "$status"
