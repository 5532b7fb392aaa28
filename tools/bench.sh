#!/usr/bin/env bash
# Builds the benchmarks (Release, -DQUELMO_BENCHMARKS=ON, in build/bench) and
# runs all of them: the scan against its floor natively (Google Benchmark),
# the scaling in n and in the number of cut-offs, the heap use of one scan,
# instruction counts under callgrind, and the R side (.Fortran, select_knots(),
# a plain-R scan around lm.fit() and the floor from R; the scan in chunks on
# 2, 4 and 6 workers, its sequential overhead, the workers' memory and the
# interrupt latency). Not part of the tests.
#
#   bash tools/bench.sh              everything, about 9 minutes
#   bash tools/bench.sh --quick      fewer repetitions and a smaller scaling
#                                    sweep, about 3 minutes
# Options:
#   --out=DIR        where the results go (default build/bench/results)
#   --blas=DIR       run everything against the BLAS in DIR (a directory
#                    holding libblas.so.3, e.g. an unpacked OpenBLAS package)
#                    instead of R's configured one; single-threaded
#   --openblas       --blas with Debian's OpenBLAS (libopenblas0-pthread),
#                    unpacked into build/bench/openblas without installing it,
#                    so the machine's own BLAS choice stays as it is
#   --skip-r         native benchmarks only
#   --skip-callgrind no instruction counts
#   --skip-parallel  no chunked/parallel R benchmarks (bench/r/parallel.R,
#                    about 4 minutes; 1.5 with --quick)
#
# The machine may be shared: every timing is a median of repetitions, and the
# ratios are medians of per-repetition ratios of runs made back to back. See
# BENCHMARKS.md for how to read the output.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

quick=0 skip_r=0 skip_cg=0 skip_par=0 out="" blas=""
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --skip-r) skip_r=1 ;;
    --skip-callgrind) skip_cg=1 ;;
    --skip-parallel) skip_par=1 ;;
    --out=*) out=${arg#--out=} ;;
    --blas=*) blas=${arg#--blas=} ;;
    --openblas) blas=openblas ;;
    -h|--help) sed -n '2,28p' "$0"; exit 0 ;;
    *) echo "bench.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

bash tools/setup.sh --bench

build=build/bench
out=${out:-$build/results}
mkdir -p "$out"
out=$(cd "$out" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

if [ "$blas" = openblas ]; then
  dir=$build/openblas
  if [ ! -e "$dir/usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3" ]; then
    mkdir -p "$dir/deb"
    (cd "$dir/deb" && apt-get download libopenblas0-pthread >/dev/null 2>&1) ||
      { echo "bench.sh: could not download libopenblas0-pthread" >&2; exit 1; }
    dpkg-deb -x "$(ls "$dir"/deb/libopenblas0-pthread_*.deb | head -1)" "$dir"
  fi
  blas=$dir/usr/lib/x86_64-linux-gnu/openblas-pthread
fi
if [ -n "$blas" ]; then
  blas=$(cd "$blas" && pwd)
  [ -e "$blas/libblas.so.3" ] || { echo "bench.sh: no libblas.so.3 in $blas" >&2; exit 2; }
  # The native programs find it first on LD_LIBRARY_PATH; R's start-up script
  # builds its library path from R_LD_LIBRARY_PATH.
  export LD_LIBRARY_PATH="$blas${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  export R_LD_LIBRARY_PATH="$blas:$(R RHOME)/lib:/usr/lib/x86_64-linux-gnu"
  export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
fi

echo "== build ($build, Release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUELMO_BENCHMARKS=ON -DQUELMO_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target quelmo_bench quelmo_bench_memory quelmo_bench_once >/dev/null
bin=$build/bench

{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  cpu_field() { grep -m1 -E "^$1[[:space:]]*:" /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'; }
  echo "cpu: $(cpu_field 'model name'), family $(cpu_field 'cpu family') model $(cpu_field model)," \
       "$(cpu_field 'cpu MHz') MHz, cache $(cpu_field 'cache size')"
  echo "cores: $(grep -c ^processor /proc/cpuinfo)"
  echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "R: $(R --version | head -1)"
  Rscript -e 'si <- sessionInfo(); cat("R BLAS:", si$BLAS, "\nR LAPACK:", si$LAPACK, "\n")'
  echo "compiler: $(${CXX:-c++} --version | head -1)"
  echo "mode: $([ $quick = 1 ] && echo quick || echo full)${blas:+, BLAS from $blas}"
} | tee "$out/machine.txt"

if [ $quick = 1 ]; then
  reps=3 min_time=0.2 scaling_filter='scaling_n/(1000|10000|100000)$|scaling_cutoffs/(5|20|80)$'
else
  reps=9 min_time=0.5 scaling_filter='.'
fi

echo "== native: the scan against its floor ($reps repetitions)"
"$bin/quelmo_bench" --suite=standard --benchmark_repetitions=$reps --benchmark_min_time=$min_time \
  --benchmark_report_aggregates_only=true --benchmark_color=false \
  --benchmark_out="$out/native_standard.json" --benchmark_out_format=json \
  --summary_csv="$out/native_standard.csv" | tee "$out/native_standard.txt"

echo "== native: scaling in n and in the number of cut-offs"
"$bin/quelmo_bench" --suite=scaling --benchmark_filter="$scaling_filter" \
  --benchmark_repetitions=$(( reps < 5 ? reps : 5 )) --benchmark_min_time=$min_time \
  --benchmark_report_aggregates_only=true --benchmark_color=false \
  --benchmark_out="$out/native_scaling.json" --benchmark_out_format=json \
  --summary_csv="$out/native_scaling.csv" | tee "$out/native_scaling.txt"

echo "== native: heap use of one scan"
"$bin/quelmo_bench_memory" --scaling --csv="$out/memory.csv" | tee "$out/memory.txt"

if [ $skip_cg = 0 ]; then
  echo "== callgrind: instructions of the scan and of its floor"
  # Instruction counts do not depend on the load of the machine. The large
  # workload and n = 100000 would take minutes under callgrind and are left out.
  cg_workloads="small medium 1000:4:10:20 10000:4:10:20 2000:4:10:5 2000:4:10:80"
  [ $quick = 1 ] && cg_workloads="small medium"
  # dqrls_Ir: the instructions in dqrls and the BLAS (libR, libblas), the
  # same in both runs; own_Ir: the scan's instructions outside them;
  # copy_Ir: the floor's memcpys. glibc copies large blocks with
  # `rep movsb`, which callgrind counts as one instruction per iteration, so
  # copy_Ir understates the copies' cost in time.
  echo "workload,selic_Ir,floor_Ir,ratio,dqrls_Ir,own_Ir,copy_Ir,own_over_dqrls" >"$out/callgrind.csv"
  for w in $cg_workloads; do
    declare -A ir=() host=()
    for part in selic floor; do
      f="$out/callgrind.$w.$part.out"
      valgrind --tool=callgrind --collect-atstart=no --toggle-collect="quelmo_bench_region_$part" \
        --callgrind-out-file="$f" "$bin/quelmo_bench_once" "$w" "$part" >/dev/null 2>&1
      callgrind_annotate --threshold=100 "$f" >"$f.txt" 2>/dev/null
      ir[$part]=$(awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}' "$f.txt")
      host[$part]=$(awk '/\[.*(libblas|libR\.so|liblapack|openblas)[^]]*\]$/ {gsub(",", "", $1); s += $1} END {printf "%.0f", s}' "$f.txt")
    done
    if [ "${host[selic]}" != "${host[floor]}" ]; then
      echo "bench.sh: dqrls ran ${host[selic]} instructions in the scan but ${host[floor]} in the floor" >&2
      exit 1
    fi
    line=$(awk -v s="${ir[selic]}" -v f="${ir[floor]}" -v d="${host[selic]}" -v w="$w" \
      'BEGIN { printf "%s,%s,%s,%.4f,%s,%.0f,%.0f,%.4f", w, s, f, s / f, d, s - d, f - d, (s - d) / d }')
    echo "$line" >>"$out/callgrind.csv"
    echo "$line" | awk -F, '{ printf "%-16s scan %14s  floor %14s  ratio %s;  dqrls %14s  own %12s (%.2f %%)  copies %11s\n", $1, $2, $3, $4, $5, $6, 100 * $8, $7 }'
  done
  # Where the scan's instructions go, beyond dqrls and the BLAS.
  sed -n '/^Ir/,$p' "$out/callgrind.medium.selic.out.txt" | head -20 | tee "$out/callgrind.medium.selic.top.txt"
fi

if [ $skip_r = 0 ]; then
  echo "== R: install the package into $build/Rlib"
  bash tools/install-package.sh "$build/Rlib"

  echo "== R: .Fortran, select_knots(), plain R and the floor"
  R_LIBS="$here/$build/Rlib" Rscript bench/r/scan.R --out="$out" $([ $quick = 1 ] && echo --quick) |
    tee "$out/r_scan.txt"

  if [ $skip_par = 0 ]; then
    echo "== R: the scan in chunks, sequential and on 2, 4 and 6 workers"
    R_LIBS="$here/$build/Rlib" Rscript bench/r/parallel.R --out="$out" $([ $quick = 1 ] && echo --quick) |
      tee "$out/r_parallel.txt"
  fi

  echo "== the R and the native scan give the same criteria, bit for bit"
  for w in small medium large; do "$bin/quelmo_bench_once" "$w" print; done | grep -v ' sel' >"$out/native_criteria.txt"
  if cmp -s "$out/native_criteria.txt" "$out/r_criteria.txt"; then
    echo "identical ($(wc -l <"$out/r_criteria.txt") models)"
  else
    echo "the criteria differ:" >&2
    diff "$out/native_criteria.txt" "$out/r_criteria.txt" | head >&2
    exit 1
  fi
fi

echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out/machine.txt"
echo
echo "== summary (results in $out)"
column -s, -t <"$out/native_standard.csv"
echo
column -s, -t <"$out/native_scaling.csv"
echo
column -s, -t <"$out/memory.csv"
[ -f "$out/callgrind.csv" ] && [ $skip_cg = 0 ] && { echo; column -s, -t <"$out/callgrind.csv"; }
if [ $skip_r = 0 ]; then
  echo
  Rscript -e 'x <- read.csv(commandArgs(TRUE)[1]);
    print(x[, c("workload", "fortran_ms", "floor_ms", "lib_over_floor", "lib_floor_met", "plain_ms",
                "plain_over_lib", "plain_lib_met", "front_end_overhead", "front_end_met")],
          row.names = FALSE, digits = 4)' "$out/r_scan.csv"
  if [ $skip_par = 0 ]; then
    echo
    column -s, -t <"$out/r_sequential.csv"
    echo
    column -s, -t <"$out/r_parallel.csv"
  fi
fi
