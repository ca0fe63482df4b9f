#!/bin/sh
# Measures Zevrin.exe under Wine on the small run against the floor of its
# Win32 calls (bench/floor_win.cpp), with and without the hidden window a
# run creates, and prints the rows for bench/README.md.
#
#   bench/wine.sh [--pairs N]
#
# Builds Zevrin.exe with the windows preset and the floor with mingw-w64,
# makes a Wine prefix in build/bench/wine-prefix (once) and starts an Xvfb
# screen and a wineserver of its own, both ended at the end.
set -eu
cd "$(dirname "$0")/.."

cmake --preset windows >&2
cmake --build --preset windows --target Zevrin -j4 >&2
mkdir -p build/bench
# A GUI program, as Zevrin.exe is, linked as it is (static).
i686-w64-mingw32-g++ -O2 -static -mwindows -o build/bench/floor_win.exe bench/floor_win.cpp -luser32 -lshell32 >&2

export WINEPREFIX="$PWD/build/bench/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
display_file=$(mktemp)
Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$display_file" >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  wineserver -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  rm -f "$display_file"
}
trap cleanup EXIT
while [ ! -s "$display_file" ]; do sleep 0.1; done
export DISPLAY=":$(head -n1 "$display_file")"
if [ ! -d "$WINEPREFIX" ]; then
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
# One wineserver for every run, as on a machine where Wine is in use.
wineserver -p
python3 bench/bench.py --wine-exe build/windows/src/app/win32/Zevrin.exe \
  --wine-floor build/bench/floor_win.exe "$@"
