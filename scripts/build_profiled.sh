#!/usr/bin/env bash
# Builds a flavour laid out by a profile: build_profiled.sh <dir> [cmake options...]. The driver's
# layers are first built counting what runs, every benchmark program runs once at a small size
# against the emulator as training, and the layers are built again laid out by those counts.
# Counts from an earlier build are dropped first, since a profile must match its sources.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
[ -d "$dir" ] && find "$dir" -name '*.gcda' -delete
scripts/build.sh "$dir" "$@" -DVELLAMAR_BENCH=ON -DVELLAMAR_PROFILE=generate
shopt -s nullglob
programs=("$dir"/bench/bench_*)
((${#programs[@]})) || { echo "build_profiled: no benchmark programs in $dir/bench to train with" >&2; exit 1; }
for bench in "${programs[@]}"; do
  log=$(mktemp)
  if ! VELLAMAR_BENCH_ROWS=2000 "$bench" --benchmark_min_time=0.001 >"$log" 2>&1 || grep -q "ERROR OCCURRED" "$log"; then
    echo "build_profiled: training run $(basename "$bench") failed" >&2; cat "$log" >&2; rm -f "$log"; exit 1
  fi
  rm -f "$log"
done
scripts/build.sh "$dir" "$@" -DVELLAMAR_BENCH=ON -DVELLAMAR_PROFILE=use
