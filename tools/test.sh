#!/usr/bin/env bash
# Runs every test: the native tests (GoogleTest) in a plain and in an
# AddressSanitizer + UndefinedBehaviorSanitizer build, the fuzz smoke runs,
# the C header check, the exported-symbol check, the R tests (testthat) and
# R CMD check of the built package. The last lines are CTest's summary of the
# plain build, which holds all of them but the sanitizer run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash tools/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)

echo "== sanitizer build (ASan + UBSan)"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DQUELMO_SANITIZE=ON -DQUELMO_R_TESTS=OFF >/dev/null
cmake --build build/asan -j "$jobs" >/dev/null
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure

echo "== release build, R package and every other test"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$jobs" >/dev/null
ctest --test-dir build/release -j "$jobs" --output-on-failure
