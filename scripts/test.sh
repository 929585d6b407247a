#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test; builds the release flavour as scripts/demo.sh does and runs the demo and each
# benchmark once at a small size; cross-builds the Linux ARM64 library and runs its tests under
# qemu; the concurrency and bulk-load tests run once more under ThreadSanitizer and each fuzz
# target runs for a bounded time (FUZZ_SECONDS, default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
# Each stage says how long it took, so a slow CI run shows where its time went.
last=$SECONDS
took() { echo "== $1 took $((SECONDS - last)) s"; last=$SECONDS; }
scripts/setup.sh
jobs=$(nproc)
took "setup"

# Includes against the layering compile (the repository root is on every include path); they are
# refused here, before anything is built.
python3 scripts/check_layers.py
took "layering check"

scripts/build.sh build/asan -DVELLAMAR_SANITIZE=ON
took "AddressSanitizer build"

# The release flavour exactly as the README's first command builds it, with the demo's query
# against the emulator; then each benchmark once at a small size, as a smoke test whose timings
# nobody reads (a benchmark that crashes or reports an error fails the run).
scripts/demo.sh
scripts/run_benchmarks_once.sh build/release
took "release build, demo and benchmark smoke runs"

# Linux ARM64, cross-built and run under qemu: the unit tests of the layers whose code or bytes
# depend on the processor (the scans that take SSE2 on x86-64 take their word-by-word ways there),
# and the C host, which logs on to this machine's emulator program from the ARM64 library.
scripts/build_arm64.sh build/arm64
(cd build/arm64 && ctest -R '^unit_(values|bulk|wire|escape|security)$' --output-on-failure -j"$jobs" --timeout 900)
python3 scripts/run_c_host.py build/release/testing/gateway/vellamar-gateway qemu-aarch64 -L / build/arm64/tests/c_host/c_host
took "ARM64 build and runs under qemu"

# The million-row bulk loads and exports, from every host, against the release flavour: under the
# sanitizers they would take most of a small machine's CI time, and their paths run there at
# smaller sizes anyway.
million() {
  local dir=$1; shift
  (cd "tests/e2e/$dir" && VELLAMAR_LIB="$root/build/release/libvellamarsql.so" \
    VELLAMAR_GATEWAY="$root/build/release/testing/gateway/vellamar-gateway" VELLAMAR_SOURCE="$root" \
    PYTHONPATH="$root/tests/e2e/python" PYTHONDONTWRITEBYTECODE=1 "$@")
}
root=$PWD
shopt -s nullglob
for t in tests/e2e/python/test_*million*.py; do million python python3 -m unittest "$(basename "$t" .py)"; done
for t in tests/e2e/node/*million*.test.js; do million node node --test "$(basename "$t")"; done
for t in tests/e2e/r/test_*million*.R; do million r Rscript --vanilla "$(basename "$t")"; done
shopt -u nullglob
took "million-row runs against the release flavour"

# ThreadSanitizer: the concurrency tests, the bulk load's, whose sessions send side by side, and
# the values', whose large batches are read in parts side by side: that is where it finds what
# ASan cannot. They load the real library and start the emulator program, so those two are built
# as well.
if [ -d tests/unit/concurrency ]; then
  cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLAMAR_TSAN=ON -DVELLAMAR_BENCH=OFF >/dev/null
  cmake --build build/tsan -j"$jobs" --target unit_concurrency unit_rushfill unit_values vellamarsql vellamar-gateway
  # A test that checks a traced load writes the driver's trace lines by the hundred thousand: they
  # are left out of the log, and what ThreadSanitizer and the tests print is kept.
  for program in unit_concurrency unit_rushfill unit_values; do
    echo "== ThreadSanitizer: $program"
    VELLAMAR_LIB=build/tsan/libvellamarsql.so VELLAMAR_GATEWAY=build/tsan/testing/gateway/vellamar-gateway \
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/support/tsan.supp" timeout 600 "build/tsan/tests/$program" --gtest_brief=1 2>&1 |
      { grep -Ev '^[0-9-]{10}\.[0-9:.]{12} \[thread [0-9]+\] [A-Z]+-TRACE ' || true; }
  done
fi
took "ThreadSanitizer build and run"

scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
took "fuzz build and runs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Several programs spend most of their time waiting out time-outs of the hostile and stalling peers:
# a small machine runs four at once all the same.
cd build/asan
ctest --output-on-failure -j"$((jobs < 4 ? 4 : jobs))" --timeout 600 --label-exclude million
took "AddressSanitizer tests"

# The end-to-end tests of fetching, binding, batches and bulk jobs once more with every log bit set,
# on every call and every connection (VELLAMAR_TEST_LOG): the log level must not change what a call
# does, so a test that passes without the lines passes with them. The lines go to a file of each
# program, kept when it fails; what the tests say goes to the console.
cd "$root"
logged=build/asan/logged-runs
rm -rf "$logged" && mkdir -p "$logged"
asan_rt=$(c++ -print-file-name=libasan.so):$(c++ -print-file-name=libubsan.so)
pids=()
# Whole programs where they are small; of the large ones the cases that cover their ways without
# the megabytes of values that every line of the log would repeat.
for t in test_requests test_cancel_reader test_bound_values.BoundValues \
  "test_batches.Batches.test_a_small_message_limit_cuts_segments_by_size test_batches.Batches.test_rows_type_each_other test_batches.Batches.test_batch_refusals_reach_the_host" \
  "test_rushfill.Loads.test_rows_are_dealt_round_robin_and_the_next_execution_goes_on_where_the_last_stopped test_rushfill.Rejects test_rushfill.Duplicates test_rushfill.TraceLines" \
  "test_rushoutput.WithSpool.test_three_sessions_and_seven_blocks_take_blocks_round_robin test_rushoutput.WithSpool.test_two_statements_in_one_request test_rushoutput.WithSpool.test_refusals test_rushoutput.WithSpool.test_csv_files_of_awkward_values_equal_the_ordinary_export test_rushoutput.WithoutSpool.test_csv_export_without_spool_writes_every_row_once"; do
  name=${t%%[. ]*}
  (cd tests/e2e/python && VELLAMAR_TEST_LOG=15 VELLAMAR_LIB="$root/build/asan/libvellamarsql.so" \
    VELLAMAR_GATEWAY="$root/build/asan/testing/gateway/vellamar-gateway" VELLAMAR_SOURCE="$root" \
    PYTHONPATH="$root/tests/e2e/python" PYTHONDONTWRITEBYTECODE=1 LD_PRELOAD="$asan_rt" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 timeout 900 python3 -m unittest $t >"$root/$logged/$name.log" 2>"$root/$logged/$name.out") &
  pids+=("$!:$name")
done
passed=0 failed=0
for p in "${pids[@]}"; do
  if wait "${p%%:*}"; then
    # A passing program's lines are not kept: they run to gigabytes on a full run.
    rm -f "$logged/${p#*:}.log"
    passed=$((passed + 1))
  else
    echo "== every log bit: ${p#*:} failed"; cat "$logged/${p#*:}.out"; failed=$((failed + 1))
  fi
done
took "end-to-end tests with every log bit set"
echo "every-log-bit: $passed passed, $failed failed"
[ "$failed" = 0 ]
