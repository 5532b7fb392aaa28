#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on, coverage instrumentation on the core) in
# build/fuzz and runs each target for a bounded time, all targets side by
# side. Each run starts from the checked-in corpus fuzz/corpus/<target>/ and
# from what earlier runs in this build tree found (build/fuzz/fuzz/work/).
#
#   bash tools/fuzz.sh                  the release run: 30 minutes per target
#   bash tools/fuzz.sh --seconds 120    any other length
#   bash tools/fuzz.sh --smoke          the CI run of tools/test.sh: 20 s per target,
#                                       skipped (not failed) where libFuzzer is missing
#   bash tools/fuzz.sh --merge          after the run, add to fuzz/corpus/<target>/ the
#                                       inputs that reach new edges (how the corpus was made)
#   bash tools/fuzz.sh ... selic        only the named targets (basis splinefit modelfit selic)
#
# A crash or a failed check stops that target; its input is saved as
# build/fuzz/fuzz/work/artifacts/<target>-crash-<hash>. To replay it:
#   build/fuzz/fuzz/fuzz_<target> build/fuzz/fuzz/work/artifacts/<target>-crash-<hash>
# and once fixed, copy it into fuzz/corpus/<target>/ so that every build's
# corpus regression test (fuzz_corpus_<target>) keeps it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

seconds=1800
smoke=0
merge=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --smoke) smoke=1; seconds=20; shift ;;
    --merge) merge=1; shift ;;
    basis|splinefit|modelfit|selic) targets+=("$1"); shift ;;
    *) echo "fuzz.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ ${#targets[@]} -eq 0 ] && targets=(basis splinefit modelfit selic)
jobs=$(nproc 2>/dev/null || echo 2)
build=build/fuzz

# libFuzzer ships with clang's runtime libraries (Debian: libclang-rt-14-dev).
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
if ! command -v clang++ >/dev/null ||
   ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
     clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o "$probe/probe" 2>/dev/null; then
  if [ "$smoke" -eq 1 ]; then
    echo "fuzz smoke runs skipped: clang++ with libFuzzer is not available"
    exit 0
  fi
  echo "fuzz.sh: clang++ with libFuzzer is not available (bash tools/setup.sh installs it)" >&2
  exit 1
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUELMO_FUZZ=ON -DQUELMO_TESTS=OFF -DQUELMO_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

# The runs are CTest's fuzz_smoke_<target> tests (fuzz/CMakeLists.txt holds
# their command lines); one process per target, side by side.
regex="^fuzz_smoke_($(IFS='|'; echo "${targets[*]}"))\$"
status=0
ctest --test-dir "$build" -R "$regex" -j "${#targets[@]}" --output-on-failure || status=$?

# Figures of each run, from the fuzzers' final statistics.
log="$build/Testing/Temporary/LastTest.log"
for t in "${targets[@]}"; do
  execs=$(awk -v t="fuzz_smoke_$t" '$0 ~ "Test: " t "$" {on=1} on && /stat::number_of_executed_units/ {print $2; exit}' "$log")
  work="$build/fuzz/work/corpus/$t"
  echo "fuzz $t: ${execs:-?} executions in ${seconds} s; working corpus $(ls "$work" | wc -l) files," \
       "checked-in corpus $(ls "fuzz/corpus/$t" | wc -l) files"
done

if [ "$merge" -eq 1 ] && [ "$status" -eq 0 ]; then
  # Edges only (no hit counts, no comparison operands), so that the corpus
  # stays at dozens of small files.
  for t in "${targets[@]}"; do
    "$build/fuzz/fuzz_$t" -merge=1 -use_counters=0 -use_cmp=0 -max_len=400 \
      "fuzz/corpus/$t" "$build/fuzz/work/corpus/$t" >"$build/fuzz/work/merge-$t.log" 2>&1
    echo "merged $t: fuzz/corpus/$t now holds $(ls "fuzz/corpus/$t" | wc -l) files"
  done
fi
exit "$status"
