#!/usr/bin/env bash
# Installs what is missing, builds the library and calls it through its C interface from Python.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build/release -DVELLAMAR_TESTS=OFF -DVELLAMAR_BENCH=OFF
python3 scripts/demo.py build/release/libvellamarsql.so
