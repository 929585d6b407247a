#!/usr/bin/env bash
# Installs what is missing, builds the release flavour (the library, the gateway emulator and the
# benchmarks; the driver laid out by a profile of the benchmarks, see build_profiled.sh), then
# calls the library through its C interface from Python: utility calls, and a query against the
# emulator. scripts/test.sh runs this same script, so CI builds what users build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build_profiled.sh build/release -DVELLAMAR_TESTS=OFF
python3 scripts/demo.py build/release/libvellamarsql.so build/release/testing/gateway/vellamar-gateway
