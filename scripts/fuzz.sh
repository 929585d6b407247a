#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds, starting
# from its committed corpus. New inputs go to a scratch folder, not into the tree; a crash fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shopt -s nullglob
targets=(tests/fuzz/*.cpp)
((${#targets[@]})) || exit 0
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVELLAMAR_FUZZ=ON -DVELLAMAR_TESTS=OFF -DVELLAMAR_BENCH=OFF >/dev/null
names=()
for t in "${targets[@]}"; do names+=("fuzz_$(basename "$t" .cpp)"); done
cmake --build build/fuzz -j"$(nproc)" --target "${names[@]}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for n in "${names[@]}"; do
  name=${n#fuzz_}
  mkdir -p "$scratch/$name" "tests/fuzz/corpus/$name"
  echo "== fuzz $name for ${seconds}s"
  (cd "$scratch" && ASAN_OPTIONS=detect_leaks=1 "$OLDPWD/build/fuzz/tests/fuzz/$n" -max_total_time="$seconds" \
      -print_final_stats=0 "$scratch/$name" "$OLDPWD/tests/fuzz/corpus/$name" 2>"$scratch/$name.log") || {
    tail -50 "$scratch/$name.log"; exit 1; }
  tail -1 "$scratch/$name.log"
done
