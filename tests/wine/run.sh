#!/bin/bash
# Runs Zevrin.exe's tests under Wine, headless: the cross-compiled unit-test
# program, in shards, and every tests/wine/test_*.sh.  They run side by side,
# each in a Wine prefix and on an Xvfb screen of its own.  Exits nonzero when
# anything failed.
#
#   tests/wine/run.sh                  builds, makes the prefix, runs everything
#   tests/wine/run.sh NAME...          the same for these tests only
#   tests/wine/run.sh --setup          builds and makes the prefix only
#   tests/wine/run.sh --gtest_filter=PATTERN [NAME...]
#                                      only the unit tests PATTERN names (one
#                                      shard), and these tests
#   tests/wine/run.sh --in-prefix NAME runs one test; --setup is done (CTest
#                                      runs the tests this way)
#
# NAME is a script (test_x.sh, or tests/wine/test_x.sh) or a shard of the
# unit tests, unit-I-of-N (I from 1 to N).  ZEVRIN_WINE_JOBS says how many
# tests run at a time (default: the number of processors).
#
# The convention for a tests/wine/test_*.sh: it is run with bash from the
# repository's root, exits 0 when it passes and nonzero when it fails (saying
# why on its output), ends every process it started, and finds in its
# environment:
#   WINEPREFIX          a fresh Wine prefix of its own, whose wineserver stays
#                       up for the whole test; its TEMP and TMP are
#                       $WINEPREFIX/temp (Windows sees Z:\...\temp)
#   WINEDEBUG=-all, WINEDLLOVERRIDES=mscoree,mshtml=
#   DISPLAY             an Xvfb screen of its own, 1024x768x24, with no window
#                       manager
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

export ZEVRIN_WIN_BUILD=$root/build/windows
export ZEVRIN_POSIX_BUILD=$root/build/default
export ZEVRIN_PROBES=$ZEVRIN_WIN_BUILD/probes
export ZEVRIN_ARTIFACTS=$ZEVRIN_WIN_BUILD/artifacts
export ZEVRIN_EXE=$ZEVRIN_WIN_BUILD/src/app/win32/Zevrin.exe
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win32
# The prefix that wineboot makes once per run; each test gets a copy.
template=$ZEVRIN_WIN_BUILD/wine-template
# Each test's prefix and log, removed when it starts again.
tests_dir=$ZEVRIN_WIN_BUILD/wine-tests
# How many parts the unit tests are cut into.
unit_shards=4
jobs=$(nproc 2>/dev/null || echo 2)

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

# The Windows path of the prefix's temporary folder, as the registry holds it.
temp_in_registry() {
  printf 'Z:%s' "$(printf '%s' "$1/temp" | sed 's|/|\\\\|g')"
}

setup() {
  bash tools/install-deps.sh || return 1
  quietly cmake --preset windows && quietly cmake --build --preset windows -j "$jobs" ||
    { echo "the Windows build failed"; return 1; }
  quietly cmake --preset default &&
    quietly cmake --build --preset default -j "$jobs" --target zevrin code_page_compare ||
    { echo "the POSIX build failed"; return 1; }
  mkdir -p "$ZEVRIN_ARTIFACTS"

  WINEPREFIX=$template wineserver -k 2>/dev/null
  rm -rf "$template"
  (
    export WINEPREFIX=$template
    # Unattended: a prefix without the overrides stops at the Mono and Gecko
    # install prompts.
    wineboot -i >/dev/null 2>&1 && wineserver -w || { echo "wineboot failed"; exit 1; }
    # Wine does not find fonts-wine's fonts by itself; without them "MS Sans
    # Serif" falls back to a wider font and the window's text is cut off.
    cp /usr/share/wine/fonts/*.fon /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
    # This Wine's GetTempPathA ignores the Unix TEMP; the prefix's own
    # environment decides.  Each copy rewrites the path to its own.
    mkdir -p "$WINEPREFIX/temp"
    temp_windows="Z:$(printf '%s' "$WINEPREFIX/temp" | tr / '\\')"
    for name in TEMP TMP; do
      wine reg add 'HKCU\Environment' /v "$name" /t REG_SZ /d "$temp_windows" /f >/dev/null 2>&1 ||
        { echo "cannot set $name in the prefix"; exit 1; }
    done
    wineserver -w
    grep -qF "\"TEMP\"=\"$(temp_in_registry "$WINEPREFIX")\"" "$WINEPREFIX/user.reg" ||
      { echo "the prefix's TEMP is not where a copy can find it"; exit 1; }
  ) || { rm -rf "$template"; return 1; }
}

# in_prefix NAME: runs one test in a copy of the template prefix, with its
# own wineserver and Xvfb, all ended and the copy removed afterwards.
# A test that hangs is ended after 25 minutes (the unit shards: 15): the
# longest ones (the reproducible build builds the program twice) take some
# 6 minutes on two busy cores.
in_prefix() {
  local name=${1##*/} command
  case $name in
    test_*.sh)
      [[ -f tests/wine/$name ]] || { echo "no tests/wine/$name"; return 1; }
      command=(timeout 1500 bash "tests/wine/$name") ;;
    unit-*-of-*)
      local shard=${name#unit-} count=${name##*-of-}
      shard=${shard%%-of-*}
      command=(env GTEST_TOTAL_SHARDS="$count" GTEST_SHARD_INDEX=$((shard - 1))
               timeout 900 wine tests/zevrin_tests.exe --gtest_brief=1) ;;
    *) echo "not a Wine test: $name"; return 1 ;;
  esac
  [[ -f $template/user.reg ]] || { echo "no Wine prefix: run tests/wine/run.sh --setup first"; return 1; }

  dir=$tests_dir/${name%.sh}
  WINEPREFIX=$dir/prefix wineserver -k 2>/dev/null
  rm -rf "$dir"
  mkdir -p "$dir"
  export WINEPREFIX=$dir/prefix
  cp -a "$template" "$WINEPREFIX"
  python3 - "$WINEPREFIX/user.reg" "$(temp_in_registry "$template")" "$(temp_in_registry "$WINEPREFIX")" <<'PY' ||
import sys
path, old, new = sys.argv[1:]
with open(path, encoding="latin-1") as f:
    text = f.read()
if text.count(old) != 2:
    sys.exit(f"{path}: expected TEMP and TMP at {old}")
with open(path, "w", encoding="latin-1") as f:
    f.write(text.replace(old, new))
PY
    return 1

  xvfb_pid=
  cleanup() {
    wineserver -k 2>/dev/null
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$dir"
  }
  trap cleanup EXIT
  local display_file=$dir/display
  Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [[ -s $display_file ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ -s $display_file ]] || { echo "Xvfb did not start"; return 1; }
  export DISPLAY=:$(head -n 1 "$display_file")

  # One server for the whole test, so that each program does not pay its
  # start.
  wineserver -p
  # Bring up the prefix's desktop and services now.  Started later by a
  # test's program, they would inherit that test's output pipes and, staying
  # up with the server, keep the pipes from ever reaching their end.
  wine "$ZEVRIN_PROBES/window_probe.exe" </dev/null >/dev/null 2>&1

  if [[ $name == unit-* ]]; then
    (cd "$ZEVRIN_WIN_BUILD" && "${command[@]}")
  else
    "${command[@]}"
  fi
}

if [[ ${1:-} == --setup ]]; then
  setup
  exit
fi
if [[ ${1:-} == --in-prefix ]]; then
  (($# == 2)) || { echo "usage: tests/wine/run.sh --in-prefix NAME"; exit 2; }
  in_prefix "$2"
  exit
fi

setup || exit 1
if [[ ${1:-} == --gtest_filter=* ]]; then
  # GoogleTest reads its filter from the environment, inside Wine too.
  export GTEST_FILTER=${1#--gtest_filter=}
  shift
  names=(unit-1-of-1 "$@")
elif (($# > 0)); then
  names=("$@")
else
  names=()
  for ((i = 1; i <= unit_shards; i++)); do names+=("unit-$i-of-$unit_shards"); done
  for test in tests/wine/test_*.sh; do names+=("${test##*/}"); done
fi

mkdir -p "$tests_dir"
logs=$(mktemp -d "$tests_dir/logs.XXXXXX")
trap 'rm -rf "$logs"' EXIT
failures=()
declare -A started_at=()
report() {
  local name=$1 status=$2
  if ((status == 0)); then
    echo "-- PASS $name ($((SECONDS - started_at[$name])) s)"
  else
    echo "-- FAIL $name ($((SECONDS - started_at[$name])) s, exit $status)"
    tail -n 60 "$logs/$name.log"
    failures+=("$name")
  fi
}
declare -A running=()
for name in "${names[@]}"; do
  name=${name##*/}
  while ((${#running[@]} >= ${ZEVRIN_WINE_JOBS:-$jobs})); do
    wait -n -p done_pid
    status=$?
    report "${running[$done_pid]}" "$status"
    unset "running[$done_pid]"
  done
  started_at[$name]=$SECONDS
  bash "${BASH_SOURCE[0]}" --in-prefix "$name" >"$logs/$name.log" 2>&1 &
  running[$!]=$name
done
while ((${#running[@]} > 0)); do
  wait -n -p done_pid
  status=$?
  report "${running[$done_pid]}" "$status"
  unset "running[$done_pid]"
done

echo
((${#failures[@]} > 0)) && printf 'failed: %s\n' "${failures[@]}"
echo "wine: $((${#names[@]} - ${#failures[@]})) passed, ${#failures[@]} failed"
((${#failures[@]} == 0))
