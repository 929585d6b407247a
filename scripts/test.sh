#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test; the concurrency tests run once more under ThreadSanitizer and each fuzz target runs
# for a bounded time (FUZZ_SECONDS, default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

scripts/build.sh build/asan -DVELLAMAR_SANITIZE=ON

# ThreadSanitizer: only the concurrency tests, which is where it finds what ASan cannot. They load
# the real library and start the emulator program, so those two are built as well.
if [ -d tests/unit/concurrency ]; then
  cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLAMAR_TSAN=ON -DVELLAMAR_BENCH=OFF >/dev/null
  cmake --build build/tsan -j"$jobs" --target unit_concurrency vellamarsql vellamar-gateway
  echo "== ThreadSanitizer: unit_concurrency"
  VELLAMAR_LIB=build/tsan/libvellamarsql.so VELLAMAR_GATEWAY=build/tsan/testing/gateway/vellamar-gateway \
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/unit_concurrency --gtest_brief=1
fi

scripts/fuzz.sh "${FUZZ_SECONDS:-10}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build/asan
ctest --output-on-failure -j"$jobs" --timeout 600
