#!/bin/bash
# Builds Zevrin.exe and the unit tests for 32-bit Windows and runs them under
# Wine, headless: first the cross-compiled unit-test program, then every
# tests/wine/test_*.sh.  Exits nonzero when anything failed.
#
#   tests/wine/run.sh            (from anywhere; installs what is missing)
#   tests/wine/run.sh test_x.sh  only these tests/wine scripts, no unit tests
#   tests/wine/run.sh --gtest_filter=PATTERN [test_x.sh ...]
#                                only the unit tests that PATTERN names, and
#                                these scripts
#
# The convention for a tests/wine/test_*.sh: it is run with bash from the
# repository's root, exits 0 when it passes and nonzero when it fails (saying
# why on its output), ends every process it started, and finds in its
# environment:
#   WINEPREFIX          a fresh Wine prefix shared by all tests, whose
#                       wineserver stays up for the whole run; its TEMP and TMP
#                       are $WINEPREFIX/temp (Windows sees Z:\...\temp)
#   WINEDEBUG=-all, WINEDLLOVERRIDES=mscoree,mshtml=
#   DISPLAY             an Xvfb screen of 1024x768x24 with no window manager
#   ZEVRIN_EXE          the built Zevrin.exe
#   ZEVRIN_WIN_BUILD    the Windows build directory (build/windows)
#   ZEVRIN_POSIX_BUILD  the POSIX build directory (build/default), with zevrin
#                       and tests/wine/code_page_compare built
#   ZEVRIN_PROBES       $ZEVRIN_WIN_BUILD/probes: each tests/wine/probes/NAME.cpp
#                       is a target of the windows preset, built there as NAME.exe
#   ZEVRIN_ARTIFACTS    $ZEVRIN_WIN_BUILD/artifacts, for screenshots and logs
# tests/wine/lib.sh has shared helpers (Windows paths, running Zevrin.exe
# with an exact command line).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"

bash tools/install-deps.sh || exit 1

export ZEVRIN_WIN_BUILD=$root/build/windows
export ZEVRIN_POSIX_BUILD=$root/build/default
export ZEVRIN_PROBES=$ZEVRIN_WIN_BUILD/probes
export ZEVRIN_ARTIFACTS=$ZEVRIN_WIN_BUILD/artifacts
export ZEVRIN_EXE=$ZEVRIN_WIN_BUILD/src/app/win32/Zevrin.exe
jobs=$(nproc 2>/dev/null || echo 2)

step() { printf '\n== %s\n' "$*"; }

# quietly COMMAND...: runs it with its output kept back, shown when it fails.
quietly() {
  local log status
  log=$(mktemp)
  "$@" >"$log" 2>&1
  status=$?
  ((status == 0)) || tail -n 60 "$log"
  rm -f "$log"
  return "$status"
}

step "building the windows preset"
quietly cmake --preset windows && quietly cmake --build --preset windows -j "$jobs" ||
  { echo "the Windows build failed"; exit 1; }
step "building zevrin and code_page_compare (default preset)"
quietly cmake --preset default && quietly cmake --build --preset default -j "$jobs" --target zevrin code_page_compare ||
  { echo "the POSIX build failed"; exit 1; }

mkdir -p "$ZEVRIN_ARTIFACTS"

step "creating a Wine prefix"
export WINEPREFIX=$ZEVRIN_WIN_BUILD/wine-prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win32
[[ -d $WINEPREFIX ]] && { wineserver -k 2>/dev/null; rm -rf "$WINEPREFIX"; }
xvfb_pid=
cleanup() {
  wineserver -k 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
}
trap cleanup EXIT
# Unattended: a prefix without the overrides stops at the Mono and Gecko
# install prompts.
wineboot -i >/dev/null 2>&1 && wineserver -w || { echo "wineboot failed"; exit 1; }
# Wine does not find fonts-wine's fonts by itself; without them "MS Sans
# Serif" falls back to a wider font and the window's text is cut off.
cp /usr/share/wine/fonts/*.fon /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
# This Wine's GetTempPathA ignores the Unix TEMP; the prefix's own
# environment decides.
mkdir -p "$WINEPREFIX/temp"
temp_windows="Z:$(printf '%s' "$WINEPREFIX/temp" | tr / '\\')"
for name in TEMP TMP; do
  wine reg add 'HKCU\Environment' /v "$name" /t REG_SZ /d "$temp_windows" /f >/dev/null 2>&1 ||
    { echo "cannot set $name in the prefix"; exit 1; }
done
wineserver -w
# One server for the whole run, so that every test does not pay its start.
wineserver -p

step "starting Xvfb"
display_file=$(mktemp)
Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$display_file" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s $display_file ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -s $display_file ]] || { echo "Xvfb did not start"; rm -f "$display_file"; exit 1; }
export DISPLAY=:$(head -n 1 "$display_file")
rm -f "$display_file"

# Bring up the prefix's desktop and services now.  Started later by a test's
# program, they would inherit that test's output pipes and, staying up with
# the server, keep the pipes from ever reaching their end.
wine "$ZEVRIN_PROBES/window_probe.exe" </dev/null >/dev/null 2>&1

passed=0
failed=0
failures=()
record() {
  if (($1 == 0)); then
    passed=$((passed + 1))
    echo "-- PASS $2"
  else
    failed=$((failed + 1))
    failures+=("$2")
    echo "-- FAIL $2 (exit $1)"
  fi
}

if (($# > 0)); then
  if [[ $1 == --gtest_filter=* ]]; then
    step "unit tests under Wine: ${1#--gtest_filter=}"
    (cd "$ZEVRIN_WIN_BUILD" && timeout 900 wine tests/zevrin_tests.exe --gtest_brief=1 "$1")
    record $? "zevrin_tests.exe $1"
    shift
  fi
  tests=()
  for name in "$@"; do tests+=("tests/wine/${name##*/}"); done
else
  step "unit tests under Wine"
  (cd "$ZEVRIN_WIN_BUILD" && timeout 900 wine tests/zevrin_tests.exe --gtest_brief=1)
  record $? zevrin_tests.exe
  tests=(tests/wine/test_*.sh)
fi

for test in "${tests[@]}"; do
  [[ -e $test ]] || continue
  step "$test"
  timeout 600 bash "$test"
  record $? "$test"
done

echo
((failed > 0)) && printf 'failed: %s\n' "${failures[@]}"
echo "wine: $passed passed, $failed failed"
((failed == 0))
