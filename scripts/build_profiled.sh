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
scripts/run_benchmarks_once.sh "$dir"
scripts/build.sh "$dir" "$@" -DVELLAMAR_BENCH=ON -DVELLAMAR_PROFILE=use
