#!/bin/bash
# Installs everything the build and the tests need, from Debian's packages:
# the native toolchain and GoogleTest, clang's fuzzing runtime, the safety
# tests' tools (setfacl and getfacl, setfattr, strace, setpriv), and (through
# tests/wine/install-deps.sh) the Windows cross toolchain, Wine and Xvfb.
# Quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake g++ libgtest-dev googletest python3
  clang libclang-rt-14-dev locales
  acl attr strace util-linux
)
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
bash tests/wine/install-deps.sh
