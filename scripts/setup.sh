#!/usr/bin/env bash
# Installs what building and testing need, from Debian packages (and koffi from npm for the
# JavaScript host tests). Idempotent and quick when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config git
  libssl-dev openssl nlohmann-json3-dev libre2-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev lld
  python3 python3-cryptography-vectors r-base-core nodejs npm
  krb5-kdc krb5-admin-server krb5-user libkrb5-dev
  iproute2 util-linux
  libsqlite3-dev python3-cryptography curl
  # The Linux ARM64 library, cross-built and run under qemu (scripts/build_arm64.sh); its unit
  # tests link the emulator's library, hence Kerberos and SQLite for arm64 as well.
  crossbuild-essential-arm64 qemu-user libc6:arm64 libssl-dev:arm64 libre2-dev:arm64 libfmt-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libkrb5-dev:arm64 libsqlite3-dev:arm64
)
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
# The arm64 packages come from the same Debian sources, once dpkg takes that architecture.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A machine with its own Node.js (outside dpkg) needs neither nodejs nor npm from Debian.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# koffi for the JavaScript host tests, kept inside the tree (ignored by git).
if [ ! -d tests/e2e/node/node_modules/koffi ]; then
  (cd tests/e2e/node && npm install --silent --no-audit --no-fund >/dev/null)
fi
