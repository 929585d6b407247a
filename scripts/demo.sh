#!/usr/bin/env bash
# Installs what is missing, builds the library and the gateway emulator, then calls the library
# through its C interface from Python: utility calls, and a query against the emulator.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build/release -DVELLAMAR_TESTS=OFF -DVELLAMAR_BENCH=OFF
python3 scripts/demo.py build/release/libvellamarsql.so build/release/testing/gateway/vellamar-gateway
