#!/usr/bin/env bash
# Runs one sanitized test program. LeakSanitizer's exit-time check suspends the process from a
# helper thread of the sanitizer runtime; on a busy machine that helper has been seen to die on
# its own ("Tracer caught signal 11 ... LeakSanitizer has encountered a fatal error") after every
# test had passed. Only that failure of the runtime itself earns one more run; a leak report, a
# failed test or any other error fails at once.
set -u
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for attempt in 1 2; do
  "$@" >"$out" 2>&1
  rc=$?
  cat "$out"
  if [ "$rc" -eq 0 ] || [ "$attempt" -eq 2 ]; then exit "$rc"; fi
  if grep -q "Tracer caught signal" "$out" && grep -q "LeakSanitizer has encountered a fatal error" "$out" \
     && ! grep -q "ERROR: LeakSanitizer: detected memory leaks" "$out" \
     && ! grep -qE "^\[  FAILED  \]" "$out"; then
    echo "The leak check's helper thread died, not the program: running it once more." >&2
    continue
  fi
  exit "$rc"
done
