#!/bin/bash
# Kills zevrin with SIGKILL at spread-out moments of a large merge, of a
# large removal (/REMOVE) of what that merge installed, and of a removal
# that finds nothing to remove, and checks what each kill left:
# - the target holds exactly its old bytes or the final bytes: a run puts its
#   result in place once, so there is no state between two steps;
# - a rerun of the same command gives the final bytes and leaves nothing
#   behind;
# - the only other things a kill may leave are the run's lock file
#   (filters.ini.zevrin-lock, mode 0600), which the rerun takes and removes,
#   and the run's own work file beside the target (a five-digit name, a regular file of mode 0600, or of the
#   target's own mode once it was given the old file's properties): a
#   killed process cannot clean up, and nothing else may delete a file by a
#   name that another run might own.  These are counted and removed.
# - nothing ever appears in the temporary directory;
# - a removal that finds nothing to remove never writes the target: after
#   every kill it is the same file, with the same bytes and time.
# The moments are aimed from the measured length of a clean run; a run that
# finished before its kill came is tried again at half the moment (a busy
# machine's runs vary), so the kills fall mid-run however loaded it is.
# Every run that is not killed has $ZEVRIN_RUN_TIMEOUT seconds (default
# 300); one that does not end fails the test, saying which step hung.
#
#   tests/safety/kill_test.sh [KILLS] [MEGABYTES]    defaults: 125 kills, 40 MB
#
# Uses $ZEVRIN when set, else build/default/src/zevrin (built when missing).
set -euo pipefail

kills=${1:-125}
megabytes=${2:-40}
root=$(cd "$(dirname "$0")/../.." && pwd)

# $ZEVRIN, or build/default/src/zevrin (built when missing): the safety
# tests' one way to find the program.
zevrin=$(python3 "$root/tests/safety/harness.py" program) || exit 1

# On tmpfs when there is one: a kill leaves the same files on any file
# system, and the many syncs cost nothing there.
base=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/zevrin-kill.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/out" "$work/tmp" "$work/states"
cp "$zevrin" "$work/bin/zevrin"
python3 "$root/bench/generate.py" --seed 1 --size-mb "$megabytes" --out "$work/in" >/dev/null
cp "$work/in/Zevrin.dat" "$work/bin/Zevrin.dat"
export TMPDIR=$work/tmp

target=$work/out/filters.ini
fail() { echo "kill test: $*" >&2; exit 1; }

run_timeout=${ZEVRIN_RUN_TIMEOUT:-300}
run() {  # run OPTIONS STEP: the command as an installer gives it
  local status=0
  timeout -k 5 "$run_timeout" "$work/bin/zevrin" "$work/in/source.ini|$target|$work/in/selection.txt|$1" ||
    status=$?
  ((status != 124 && status != 137)) || fail "$2: the run did not end within $run_timeout s"
  return $status
}

# The valid states: the generated target, the merge's result, and the
# removal's result (the merge's with the source's registrations taken out).
# A clean run's duration is the shortest of three: the tests run beside
# others, and one run slowed by a moment's load would spread the kills past
# the end of the runs that follow.
clean_ns() {  # clean_ns BEFORE OPTIONS STEP: prints the shortest of three runs
  local best= i start ns
  for i in 1 2 3; do
    cp "$work/states/$1" "$target"
    start=$(date +%s%N)
    run "$2" "$3"
    ns=$(( $(date +%s%N) - start ))
    if [ -z "$best" ] || [ "$ns" -lt "$best" ]; then best=$ns; fi
  done
  echo "$best"
}
cp "$work/in/target.ini" "$work/states/old"
merge_ns=$(clean_ns old /SILENT "a clean merge") || exit 1
mv "$target" "$work/states/merged"
removal_ns=$(clean_ns merged "/SILENT /REMOVE" "a clean removal") || exit 1
mv "$target" "$work/states/removed"
! cmp -s "$work/states/old" "$work/states/merged" ||
  fail "the merge changes nothing; the input proves nothing"
! cmp -s "$work/states/merged" "$work/states/removed" ||
  fail "the removal changes nothing; the input proves nothing"
target_mode=$(stat -c %a "$work/states/old")
echo "kill test: $(( $(stat -c %s "$work/in/source.ini") / 1048576 )) MB source, $(( $(stat -c %s "$work/states/old") / 1048576 )) MB target," \
  "clean merge $(( merge_ns / 1000000 )) ms, clean removal $(( removal_ns / 1000000 )) ms"

state_of() {
  for state in "$@"; do
    if cmp -s "$target" "$work/states/$state"; then echo "$state"; return; fi
  done
  echo "invalid"
}

# kill_runs WHAT OPTIONS BEFORE AFTER DURATION_NS: kills the run with OPTIONS
# on a target that holds state BEFORE, whose clean run gives AFTER.
kill_runs() {
  local what=$1 options=$2 before=$3 after=$4 duration_ns=$5
  local -A seen=([$before]=0 [$after]=0)
  local killed=0 finished=0 retries=0 leftovers=0 i try delay_ns delay pid status state entry name mode identity
  for ((i = 0, try = 0; i < kills; try++)); do
    cp "$work/states/$before" "$target"
    touch -d @1000000000 "$target"
    identity=$(stat -c '%i %Y' "$target")
    # Moments spread evenly over the first nine tenths of a clean run, each
    # halved for every earlier try at it that came too late.
    delay_ns=$(( duration_ns * 9 * (2 * i + 1) / (20 * kills) >> try ))
    delay=$(printf '%d.%09d' $(( delay_ns / 1000000000 )) $(( delay_ns % 1000000000 )))
    "$work/bin/zevrin" "$work/in/source.ini|$target|$work/in/selection.txt|$options" &
    pid=$!
    sleep "$delay"
    kill -KILL "$pid" 2>/dev/null || true
    status=0
    { wait "$pid"; } 2>/dev/null || status=$?
    if [ "$status" -eq 137 ]; then
      killed=$((killed + 1))
    elif ((try + 1 < 6)); then
      retries=$((retries + 1))
    else
      finished=$((finished + 1))
    fi

    state=$(state_of "$before" "$after")
    [ "$state" != invalid ] || fail "$what, kill $i after ${delay}s: the target is none of the valid states"
    seen[$state]=$(( ${seen[$state]} + 1 ))
    if [ "$before" = "$after" ] && [ "$(stat -c '%i %Y' "$target")" != "$identity" ]; then
      fail "$what, kill $i: the target was written again, though there is nothing to remove"
    fi

    for entry in "$work/out"/*; do
      name=${entry##*/}
      [ "$name" = filters.ini ] && continue
      if [ "$name" = filters.ini.zevrin-lock ]; then
        # The lock file of a killed holder: the rerun takes it and removes it.
        [ -f "$entry" ] && [ ! -L "$entry" ] && [ "$(stat -c %a "$entry")" = 600 ] ||
          fail "$what, kill $i: the lock file left is not a regular file of mode 0600"
        continue
      fi
      [[ "$name" =~ ^[0-9]{5}$ ]] || fail "$what, kill $i: unexpected '$name' beside the target"
      [ -f "$entry" ] && [ ! -L "$entry" ] || fail "$what, kill $i: '$name' beside the target is not a regular file"
      mode=$(stat -c %a "$entry")
      [ "$mode" = 600 ] || [ "$mode" = "$target_mode" ] || fail "$what, kill $i: work file '$name' has mode $mode"
      leftovers=$((leftovers + 1))
      rm -f "$entry"
    done
    [ -z "$(ls -A "$work/tmp")" ] || fail "$what, kill $i: something appeared in the temporary directory"

    run "$options" "$what, the rerun after kill $i"
    [ "$(state_of "$after")" = "$after" ] || fail "$what, kill $i: a rerun after the kill did not give the final bytes"
    [ "$(ls -A "$work/out")" = filters.ini ] || fail "$what, kill $i: the rerun left something beside the target"
    if [ "$status" -eq 137 ] || ((try + 1 >= 6)); then
      i=$((i + 1))
      try=-1
    fi
  done

  if [ "$before" = "$after" ]; then
    echo "kill test, $what: $killed runs killed, $finished finished before their kill ($retries tried again earlier);" \
      "the target was the same file every time; $leftovers work files left by killed runs"
  else
    echo "kill test, $what: $killed runs killed, $finished finished before their kill ($retries tried again earlier);" \
      "targets found old ${seen[$before]}, final ${seen[$after]};" \
      "$leftovers work files left by killed runs; every rerun gave the final bytes"
  fi
  [ "$killed" -ge 100 ] || fail "$what: only $killed runs were killed mid-run (at least 100 needed)"
}

kill_runs merge /SILENT old merged "$merge_ns"
kill_runs removal "/SILENT /REMOVE" merged removed "$removal_ns"
cp "$work/states/removed" "$target"
start=$(date +%s%N)
run "/SILENT /REMOVE" "a second removal"
nothing_ns=$(( $(date +%s%N) - start ))
cmp -s "$target" "$work/states/removed" || fail "a second removal changed the target"
kill_runs "removal with nothing to remove" "/SILENT /REMOVE" removed removed "$nothing_ns"
