#!/usr/bin/env bash
# Runs every benchmark program of a build once at a small size: run_benchmarks_once.sh <dir>.
# Its timings are for nobody; a program that crashes or reports an error fails the run, with its
# output. CI's smoke runs and the training of a profiled build are both this.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shopt -s nullglob
programs=("$dir"/bench/bench_*)
((${#programs[@]})) || { echo "run_benchmarks_once: no benchmark programs in $dir/bench" >&2; exit 1; }
for bench in "${programs[@]}"; do
  [ -x "$bench" ] || continue
  echo "== benchmark once: $(basename "$bench")"
  log=$(mktemp)
  if ! VELLAMAR_BENCH_ROWS=2000 "$bench" --benchmark_min_time=0.001 >"$log" 2>&1 || grep -q "ERROR OCCURRED" "$log"; then
    cat "$log"; rm -f "$log"; exit 1
  fi
  rm -f "$log"
done
