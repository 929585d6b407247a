#!/usr/bin/env bash
# Cross-builds the Linux ARM64 library, its processor-dependent unit tests and the ARM64 host
# program: build_arm64.sh <dir> [targets...]. Optimised as the release flavour (-O2), without the
# profile step, and with line tables only (-g1): stack lines in error texts still name files and
# lines, at a fraction of full debug information's compile time. The x86-64 emulator the host
# logs on to is built by the other flavours.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/arm64}; shift || true
targets=("$@")
((${#targets[@]})) || targets=(vellamarsql c_host unit_values unit_bulk unit_wire unit_escape unit_security)
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g1" -DCMAKE_C_FLAGS_RELEASE="-O2 -g1" \
  -DVELLAMAR_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
