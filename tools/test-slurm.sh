#!/usr/bin/env bash
# knot_stability() on a real Slurm cluster of one node, this machine.
#
# Starts its own MUNGE daemon (with a fresh key) and its own Slurm controller
# and node daemon (slurmctld, slurmd), configured for localhost with every
# file in a temporary folder, installs the package into build/slurm/Rlib,
# and runs knot_stability(fit, B = 200) on the example data twice with the
# same seed: under plan(sequential) and under plan(batchtools_slurm), where
# every future is a batch job that slurmd starts as a separate R process.
# The two results must be identical. Every daemon it started is stopped on
# exit, also when a step fails or the run is interrupted.
#
#   bash tools/test-slurm.sh [--workers=N] [--keep]
#
#   --workers=N  the number of batch jobs the 200 replicates are split into
#                (default 10; each job starts R and loads the package once)
#   --keep       keep the temporary folder (daemon logs and state) for a look
#
# It installs Debian's slurm-wlm, munge and r-cran-future.batchtools when they
# are missing (apt-get). It runs as root (as CI does): slurmd must be root to
# start jobs as their users' processes.
# Written: build/slurm (the package library, the batch registry, the job
# logs, the R output) and one temporary folder (daemon state), removed at the
# end. The daemons listen on two free ports above 16817, not Slurm's default
# ones, so a system Slurm is not disturbed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

workers=10 keep=0
for arg in "$@"; do
  case "$arg" in
    --workers=*) workers=${arg#--workers=} ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    *) echo "test-slurm.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
t_start=$(date +%s)
# Exit code 77 (CTest's "skipped", see tools/rtests.cmake) when not root.
if [ "$(id -u)" != 0 ]; then
  echo "test-slurm.sh: run it as root (slurmd starts the jobs as their users); skipped" >&2
  exit 77
fi

# ---- what it needs ----------------------------------------------------------
# apt may be held for a while by another install: retry on its lock.
apt_install() {
  local i
  for i in $(seq 1 20); do
    if DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@"; then
      return 0
    fi
    echo "test-slurm.sh: apt-get failed (locked by another install?), retry $i in 10 s" >&2
    sleep 10
  done
  return 1
}
missing=()
for cmd in munged mungekey slurmctld slurmd sbatch; do
  command -v "$cmd" >/dev/null 2>&1 || PATH=$PATH:/usr/sbin command -v "$cmd" >/dev/null 2>&1 ||
    { missing+=(slurm-wlm munge); break; }
done
Rscript -e 'quit(status = !requireNamespace("future.batchtools", quietly = TRUE))' >/dev/null 2>&1 ||
  missing+=(r-cran-future.batchtools)
if [ ${#missing[@]} -gt 0 ]; then
  echo "== install ${missing[*]}"
  apt_install "${missing[@]}"
fi
export PATH=$PATH:/usr/sbin

# ---- folders, and the clean-up of everything started ---------------------------
out=$here/build/slurm
rm -rf "$out/registry" "$out/jobs"
mkdir -p "$out/registry" "$out/jobs"
tmp=$(mktemp -d)
# munged wants its socket's folders searchable by everyone, its key's not.
chmod 755 "$tmp"
mkdir -m 700 "$tmp/key"
mkdir -m 755 "$tmp/munge" "$tmp/state" "$tmp/spool" "$tmp/spool/localhost" "$tmp/log"

pids=()
cleanup() {
  local rc=$? p
  trap - EXIT INT TERM
  # Jobs first (a cancelled job's R exits), then the daemons, newest first.
  if [ -n "${SLURM_CONF:-}" ] && [ -e "$SLURM_CONF" ] && command -v scancel >/dev/null 2>&1; then
    timeout 10 scancel --quiet --user="$(id -un)" >/dev/null 2>&1 || true
  fi
  for (( i = ${#pids[@]} - 1; i >= 0; i-- )); do
    p=${pids[i]}
    kill -TERM "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  # The daemons' logs are kept beside the results.
  cp "$tmp"/log/*.log "$out/jobs/" 2>/dev/null || true
  if [ "$keep" = 1 ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
  if [ "$rc" != 0 ]; then
    echo "test-slurm.sh: FAILED (exit $rc); daemon logs in $out/jobs" >&2
    for f in "$tmp"/log/*.log "$out"/jobs/*.log; do
      [ -e "$f" ] && { echo "--- $f (end)" >&2; tail -n 15 "$f" >&2; }
    done
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Two free TCP ports on localhost: the first pair above 16817 that nobody
# listens on (bash's /dev/tcp connects when someone does).
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=16817
while ! { port_free "$port" && port_free $((port + 1)); }; do port=$((port + 2)); done
ctld_port=$port slurmd_port=$((port + 1))

# ---- MUNGE -----------------------------------------------------------------------
echo "== munged (socket $tmp/munge/munge.socket)"
mungekey --create --keyfile="$tmp/key/munge.key"
munged --foreground --key-file="$tmp/key/munge.key" --socket="$tmp/munge/munge.socket" \
  --pid-file="$tmp/munge/munged.pid" --seed-file="$tmp/key/munged.seed" \
  --log-file="$tmp/log/munged.log" >"$tmp/log/munged.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do [ -S "$tmp/munge/munge.socket" ] && break; sleep 0.1; done
munge -n -S "$tmp/munge/munge.socket" | unmunge -S "$tmp/munge/munge.socket" >/dev/null

# ---- Slurm -----------------------------------------------------------------------
# One node, "localhost", with this machine's cores; jobs share it by core
# (cons_tres), processes are tracked without cgroups (which a container may
# not offer), and there is no accounting database.
cpus=$(nproc)
user=$(id -un)
cat >"$tmp/plugstack.conf" <<EOF
EOF
cat >"$tmp/slurm.conf" <<EOF
ClusterName=quelmo-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=$user
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$tmp/munge/munge.socket
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool/%n
SlurmctldPidFile=$tmp/state/slurmctld.pid
SlurmdPidFile=$tmp/spool/slurmd.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
PlugStackConfig=$tmp/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
MpiDefault=none
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
MinJobAge=300
KillWait=5
Waittime=0
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$tmp/slurm.conf

echo "== slurmctld and slurmd (ports $ctld_port, $slurmd_port; $cpus cores)"
slurmctld -D -i -f "$SLURM_CONF" >>"$tmp/log/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -N localhost -f "$SLURM_CONF" >>"$tmp/log/slurmd.out" 2>&1 &
pids+=($!)
for i in $(seq 1 60); do
  state=$(sinfo -h -N -o '%t' 2>/dev/null | head -1 || true)
  [ "$state" = idle ] && break
  [ "$i" = 60 ] && { echo "test-slurm.sh: the node did not come up (state '${state:-none}')" >&2; exit 1; }
  sleep 0.5
done
sinfo

# ---- the package, where the jobs can read it -------------------------------------
echo "== install the package into $out/Rlib"
bash tools/install-package.sh "$out/Rlib"
export R_LIBS="$out/Rlib${R_LIBS:+:$R_LIBS}"

# The batch job script: batchtools fills in the job name, its log file, the
# job collection and the resources of the plan (ncpus, walltime in seconds).
# R_LIBS is set in the script itself, so the R that slurmd starts finds the
# package whatever environment the job inherits.
cat >"$out/slurm.tmpl" <<EOF
#!/bin/bash
#SBATCH --job-name=<%= job.name %>
#SBATCH --output=<%= log.file %>
#SBATCH --nodes=1
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=<%= resources\$ncpus %>
#SBATCH --time=<%= ceiling(resources\$walltime / 60) %>
export R_LIBS="$R_LIBS"
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1
Rscript -e 'batchtools::doJobCollection("<%= uri %>")'
EOF

# ---- the run ------------------------------------------------------------------------
cat >"$tmp/run.R" <<'EOF'
suppressPackageStartupMessages({
  library(quelmo)
  library(future)
  library(future.batchtools)
})
args <- commandArgs(trailingOnly = TRUE)
out <- args[1L]
workers <- as.integer(args[2L])
# The batch registries (the futures' globals, their results and the job
# logs) live under build/slurm, a folder every worker can read.
options(future.cache.path = file.path(out, "registry"))
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
el <- function(expr) unname(system.time(expr)[["elapsed"]])

plan(sequential)
t_seq <- el({ set.seed(20261221); s_seq <- knot_stability(fit, B = 200) })

plan(batchtools_slurm, template = file.path(out, "slurm.tmpl"), workers = workers,
     resources = list(ncpus = 1L, walltime = 600L))
# A job really runs under slurmd, in a process of its own.
where <- value(future(c(job = Sys.getenv("SLURM_JOB_ID"), pid = Sys.getpid())))
if (!nzchar(where[["job"]]) || where[["pid"]] == Sys.getpid())
  stop("the future did not run as a Slurm job")
t_slurm <- el({ set.seed(20261221); s_slurm <- knot_stability(fit, B = 200) })
plan(sequential)

cat(sprintf("knot_stability(fit, B = 200): sequential %.1f s; Slurm, %d jobs: %.1f s (job %s ran it)\n",
            t_seq, workers, t_slurm, where[["job"]]))
cat(sprintf("successful replicates: sequential %d, Slurm %d, of 200\n",
            s_seq$successful, s_slurm$successful))
if (!identical(s_seq, s_slurm)) {
  print(all.equal(s_seq, s_slurm))
  stop("the Slurm result differs from the sequential one")
}
cat("identical to the sequential result\n")
EOF
echo "== knot_stability(fit, B = 200): sequential, then under plan(batchtools_slurm)"
# In the background and waited for, so that the clean-up can stop it too.
(cd "$out/jobs" && exec Rscript "$tmp/run.R" "$out" "$workers") > >(tee "$out/result.txt") 2>&1 &
pids+=($!)
wait $!
echo "== passed in $(( $(date +%s) - t_start )) s (daemons stopped on exit)"
