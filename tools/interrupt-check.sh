#!/usr/bin/env bash
# Ctrl-C at a terminal, checked by hand rather than in the test suite (it
# needs tmux and takes about a minute): an interactive R session in tmux
# runs knot_stability() or a long scan, receives Ctrl-C (send-keys C-c, which
# reaches R and the plan's workers as a terminal's does) or a SIGINT to R
# alone (as a graphical front end sends it), and the script reports how
# long the prompt took to come back, whether the old workers are gone, and
# whether the next future runs (before the plan was set anew after an
# interrupt, it waited for ever).
#
#   bash tools/interrupt-check.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
command -v tmux >/dev/null || { echo "interrupt-check: tmux is not installed" >&2; exit 1; }
work=$(mktemp -d)
session="quelmo-int-$$"
trap 'tmux kill-session -t "$session" 2>/dev/null || true; rm -rf "$work"' EXIT
bash "$here/tools/install-package.sh" "$work/lib"

setup() {  # $1 plan expression
  cat >"$work/setup.R" <<EOR
.libPaths(c("$work/lib", .libPaths()))
library(quelmo); library(future)
$1
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
set.seed(1)
n <- 1e5; x0 <- matrix(runif(2 * n, 0, 10), n, dimnames = list(NULL, c("a", "b"))); x1 <- x0
y0 <- sin(x0[, 1]) + rnorm(n); y1 <- cos(x1[, 2]) + rnorm(n)
k <- list(a = seq(0.2, 9.8, length.out = 60), b = seq(0.2, 9.8, length.out = 60))
s <- list(a = runif(60), b = runif(60))
w <- if (nbrOfWorkers() > 1) unlist(future.apply::future_lapply(1:2, function(i) Sys.getpid(), future.scheduling = 1))
cat("WORKERS", paste(w, collapse = ","), "\n")
cat("READY\n")
EOR
}

last_line() { tmux capture-pane -p -t "$session" | grep -v '^$' | tail -1; }

# $1 label, $2 plan, $3 expression, $4 "terminal" or "r-only"
check() {
  setup "$2"
  tmux kill-session -t "$session" 2>/dev/null || true
  tmux new-session -d -s "$session" -x 200 -y 50 "R --vanilla --quiet"
  sleep 1.5
  tmux send-keys -t "$session" "source('$work/setup.R')" Enter
  for _ in $(seq 200); do tmux capture-pane -p -t "$session" | grep -q '^READY' && break; sleep 0.3; done
  workers=$(tmux capture-pane -p -t "$session" | sed -n 's/^WORKERS *//p' | tr -d ' ')
  tmux send-keys -t "$session" "$3" Enter
  sleep 4
  if [ "$4" = terminal ]; then
    tmux send-keys -t "$session" C-c
  else
    kill -INT "$(tmux list-panes -t "$session" -F '#{pane_pid}')"
  fi
  start=$(date +%s.%N)
  for _ in $(seq 400); do last_line | grep -q '> *$' && break; sleep 0.05; done
  prompt=$(echo "$(date +%s.%N) - $start" | bc)
  sleep 1
  left=""
  if [ -n "$workers" ]; then
    left=$( (ps -o pid= -o stat= -p "$workers" 2>/dev/null || true) | awk '$2 !~ /^Z/ {print $1}' | tr '\n' ' ')
  fi
  tmux send-keys -t "$session" "t0 <- Sys.time(); invisible(value(future(1))); cat('NEXT', format(Sys.time() - t0), '\n')" Enter
  next_future="no answer within 20 s"
  for _ in $(seq 200); do
    got=$(tmux capture-pane -p -t "$session" | sed -n 's/^NEXT //p')
    [ -n "$got" ] && { next_future="$got"; break; }
    sleep 0.1
  done
  printf '%-44s prompt after %5.2f s; old workers still running: %s; next future: %s\n' \
    "$1" "$prompt" "${left:-none}" "$next_future"
  tmux kill-session -t "$session"
}

ms='plan(multisession, workers = 2)'
check "knot_stability, multisession, Ctrl-C"  "$ms" "st <- knot_stability(fit, B = 5000)" terminal
check "knot_stability, multisession, R only"  "$ms" "st <- knot_stability(fit, B = 5000)" r-only
check "knot_stability, multicore, Ctrl-C"     "plan(multicore, workers = 2)" "st <- knot_stability(fit, B = 5000)" terminal
check "knot_stability, sequential, Ctrl-C"    "plan(sequential)" "st <- knot_stability(fit, B = 5000)" terminal
check "scan in chunks, multisession, Ctrl-C"  "$ms" "r <- select_knots(y0, x0, y1, x1, k, s, k, s)" terminal
check "scan in chunks, sequential, Ctrl-C"    "plan(sequential)" "r <- select_knots(y0, x0, y1, x1, k, s, k, s)" terminal
