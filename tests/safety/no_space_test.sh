#!/bin/bash
# A full disk and a directory that refuses writes, with the real zevrin:
# - a target on a small tmpfs whose merge result does not fit keeps its old
#   bytes, and no temporary file stays there;
# - the log of such a run says that there was no space;
# - a target in a read-only directory (a read-only bind mount, which stops
#   root too) is left unchanged;
# - a writable target in a directory its user may not write to (run as
#   nobody) is left unchanged: its new version cannot be made beside it.
# Every run exits 0.  Needs root to mount; without it, or where mounting is
# not allowed, the test says so and skips.
#
#   tests/safety/no_space_test.sh
#
# Uses $ZEVRIN when set, else build/default/src/zevrin (built when missing).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)

skip() { echo "no-space test: SKIPPED: $*"; exit 0; }
fail() { echo "no-space test: FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root to mount a tmpfs"

# $ZEVRIN, or build/default/src/zevrin (built when missing): the safety
# tests' one way to find the program.
zevrin=$(python3 "$root/tests/safety/harness.py" program) || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/zevrin-nospace.XXXXXX")
mounts=()
cleanup() {
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[$i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/in" "$work/tmp"
cp "$zevrin" "$work/bin/zevrin"
export TMPDIR=$work/tmp

# Inputs from the benchmark's generator: a pair of about MEGABYTES whose
# merge changes the target.
make_inputs() {  # DIR MEGABYTES
  python3 "$root/bench/generate.py" --seed 1 --size-mb "$2" --out "$1" >/dev/null
  cp "$1/Zevrin.dat" "$work/bin/Zevrin.dat"
  cp "$1/selection.txt" "$work/in/selection.txt"
}

# Each run has $ZEVRIN_RUN_TIMEOUT seconds (default 300).
bounded() {  # STEP COMMAND...: fails, naming the step, when the command exits nonzero or hangs
  local step=$1 status=0
  shift
  timeout -k 5 "${ZEVRIN_RUN_TIMEOUT:-300}" "$@" || status=$?
  ((status != 124 && status != 137)) || fail "$step: zevrin did not end within ${ZEVRIN_RUN_TIMEOUT:-300} s"
  [ "$status" -eq 0 ] || fail "$step: zevrin exited $status"
}

run() {  # SOURCE TARGET [as USER]
  if [ $# -gt 2 ]; then
    bounded "$2 as user $3" setpriv --reuid="$3" --regid="$3" --clear-groups "$work/bin/zevrin" \
      "$1|$2|$work/in/selection.txt|/SILENT"
  else
    bounded "$2" "$work/bin/zevrin" "$1|$2|$work/in/selection.txt|/SILENT"
  fi
}

only_target_in() {  # DIR: nothing but filters.ini may be there
  local entries
  entries=$(ls -A "$1")
  [ "$entries" = filters.ini ] || fail "left in $1: $(echo "$entries" | tr '\n' ' ')"
}

mount_tmpfs() {  # DIR SIZE
  mkdir -p "$1"
  mount -t tmpfs -o "size=$2,mode=0755" zevrin-test "$1" 2>/dev/null || skip "cannot mount a tmpfs here"
  mounts+=("$1")
}

# 1. Nothing fits: the old target and the first pass's new version do not
#    fit side by side.
make_inputs "$work/in/full" 0.7
mkdir -p "$work/roomy"
cp "$work/in/full/target.ini" "$work/roomy/filters.ini"
run "$work/in/full/source.ini" "$work/roomy/filters.ini"
! cmp -s "$work/roomy/filters.ini" "$work/in/full/target.ini" || fail "the merge changes nothing; the test proves nothing"
mount_tmpfs "$work/full" 512k
cp "$work/in/full/target.ini" "$work/full/filters.ini"
run "$work/in/full/source.ini" "$work/full/filters.ini"
cmp -s "$work/full/filters.ini" "$work/in/full/target.ini" || fail "a full disk changed the target"
only_target_in "$work/full"
echo "no-space test: a result that does not fit leaves the old target: ok"

# 2. The same full disk, with a log elsewhere: the log says why the target
#    was left as it was, in the system's words.
cp "$work/in/full/target.ini" "$work/full/filters.ini"
bounded "a full disk, with a log" \
  "$work/bin/zevrin" "$work/in/full/source.ini|$work/full/filters.ini|$work/in/selection.txt|/SILENT /LOG=$work/run.log"
cmp -s "$work/full/filters.ini" "$work/in/full/target.ini" || fail "a full disk changed the target"
only_target_in "$work/full"
log=$(cat "$work/run.log")
[[ "$log" == *"outcome: the target was left as it was: its new version could not be written: No space left on device"* ]] ||
  fail "the log does not say that the disk was full: $log"
echo "no-space test: the log names a full disk: ok"

# 3. A read-only directory, read-only even for root: a read-only bind mount.
make_inputs "$work/in/ro" 0.05
mkdir -p "$work/ro"
cp "$work/in/ro/target.ini" "$work/ro/filters.ini"
mount --bind "$work/ro" "$work/ro" 2>/dev/null || skip "cannot bind-mount here"
mounts+=("$work/ro")
mount -o remount,bind,ro "$work/ro" 2>/dev/null || skip "cannot make a bind mount read-only here"
if touch "$work/ro/probe" 2>/dev/null; then fail "the read-only bind mount still takes writes"; fi
run "$work/in/ro/source.ini" "$work/ro/filters.ini"
cmp -s "$work/ro/filters.ini" "$work/in/ro/target.ini" || fail "a read-only directory's target changed"
only_target_in "$work/ro"
echo "no-space test: a target in a read-only directory is left unchanged: ok"

# 4. A target that its user may write, in a directory that user may not.
mkdir -p "$work/locked"
cp "$work/in/ro/target.ini" "$work/locked/filters.ini"
chmod 0755 "$work" "$work/bin" "$work/in" "$work/in/ro" "$work/locked"
chmod 0644 "$work/in/ro/source.ini" "$work/in/selection.txt" "$work/bin/Zevrin.dat"
chmod 0666 "$work/locked/filters.ini"
chmod 1777 "$work/tmp"
if setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
  run "$work/in/ro/source.ini" "$work/locked/filters.ini" 65534
  cmp -s "$work/locked/filters.ini" "$work/in/ro/target.ini" || fail "the target in a locked directory changed"
  only_target_in "$work/locked"
  echo "no-space test: a target in a directory its user may not write is left unchanged: ok"
else
  echo "no-space test: cannot run as another user here; the locked-directory case is skipped"
fi
