#!/bin/bash
# The one installer of what Zevrin's build, tests and benchmark need, from
# Debian's packages, run as root (apt-get, no sudo): the native toolchain
# and GoogleTest, clang's fuzzing runtime, the safety tests' tools (setfacl
# and getfacl, setfattr, strace, setpriv, mkfs.btrfs, mkfs.xfs), the Windows cross toolchain, Wine,
# Xvfb, NSIS, wixl and msitools for the Windows program's tests, and crudini and GNU time
# for the benchmark.  Quick when everything is already there.
#
#   tools/install-deps.sh         everything
#   tools/install-deps.sh build   only what builds zevrin (examples/run.sh)
set -euo pipefail

build_packages=(build-essential cmake g++)
packages=(
  "${build_packages[@]}"
  # native tests
  libgtest-dev googletest python3
  clang libclang-rt-14-dev locales
  acl attr strace util-linux
  btrfs-progs xfsprogs
  # the Windows program: cross toolchain, Wine, a display, icons, installer
  g++-mingw-w64-i686-win32 mingw-w64-i686-dev binutils-mingw-w64-i686
  wine wine32:i386 fonts-wine
  xvfb xauth x11-utils
  imagemagick icoutils
  nsis wixl msitools
  # the benchmark
  crudini time
)
[[ ${1:-} == build ]] && packages=("${build_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$p")
done
((${#missing[@]} > 0)) || exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing ${missing[*]}; run tools/install-deps.sh as root" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -x i386 >/dev/null; then
  dpkg --add-architecture i386
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
