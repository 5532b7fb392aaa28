#!/usr/bin/env bash
# Runs every test: the native tests (GoogleTest) and the fuzz corpus
# regression runs in a plain and in an AddressSanitizer +
# UndefinedBehaviorSanitizer build, the concurrency test under
# ThreadSanitizer, the fuzz smoke runs (libFuzzer, 20 s per target), the C
# header check, the exported-symbol check, the R tests (testthat) and R CMD
# check of the built package. The last lines are CTest's summary of the plain
# build, which holds all of them but the sanitizer and fuzz runs.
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

echo "== thread sanitizer build (concurrency test)"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELMO_TSAN=ON -DQUELMO_R_TESTS=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target quelmo_tests >/dev/null
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build/tsan/tests/native/quelmo_tests --gtest_filter='Concurrency.*' --gtest_brief=1

echo "== fuzz smoke runs (libFuzzer)"
bash tools/fuzz.sh --smoke

echo "== release build, R package and every other test"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$jobs" >/dev/null
ctest --test-dir build/release -j "$jobs" --output-on-failure
