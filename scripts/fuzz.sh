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
# Each target runs on one core for its set time; as many run at once as there are cores, so the
# time per target stays the same while the stage takes a fraction of the time.
fuzzOne() {
  local n=$1 name=${1#fuzz_} root=$PWD
  mkdir -p "$scratch/$name" "tests/fuzz/corpus/$name"
  if (cd "$scratch" && ASAN_OPTIONS=detect_leaks=1 "$root/build/fuzz/tests/fuzz/$n" -max_total_time="$seconds" \
      -print_final_stats=0 "$scratch/$name" "$root/tests/fuzz/corpus/$name" 2>"$scratch/$name.log"); then
    echo "== fuzz $name for ${seconds}s: $(tail -1 "$scratch/$name.log")"
  else
    echo "== fuzz $name for ${seconds}s FAILED"; tail -50 "$scratch/$name.log"; return 1
  fi
}
parallel=${FUZZ_JOBS:-$(nproc)}
running=0 failed=0
for n in "${names[@]}"; do
  if ((running >= parallel)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzzOne "$n" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
