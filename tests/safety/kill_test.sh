#!/bin/bash
# Kills zevrin with SIGKILL at spread-out moments of a large merge and checks
# what each kill left:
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
# - nothing ever appears in the temporary directory.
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
run() {  # run SOURCE: the command as an installer gives it
  "$work/bin/zevrin" "$1|$target|$work/in/selection.txt|/SILENT"
}

# The two valid states.
cp "$work/in/target.ini" "$work/states/old"
cp "$work/states/old" "$target"
start=$(date +%s%N)
run "$work/in/source.ini"
duration_ns=$(( $(date +%s%N) - start ))
mv "$target" "$work/states/final"
! cmp -s "$work/states/old" "$work/states/final" ||
  { echo "kill test: the merge changes nothing; the input proves nothing" >&2; exit 1; }
target_mode=$(stat -c %a "$work/states/old")
echo "kill test: $(( $(stat -c %s "$work/in/source.ini") / 1048576 )) MB source, $(( $(stat -c %s "$work/states/old") / 1048576 )) MB target, clean run $(( duration_ns / 1000000 )) ms"

state_of() {
  for state in old final; do
    if cmp -s "$1" "$work/states/$state"; then echo "$state"; return; fi
  done
  echo "invalid"
}

fail() { echo "kill test: $*" >&2; exit 1; }

declare -A seen=([old]=0 [final]=0)
killed=0
finished=0
leftovers=0
for ((i = 0; i < kills; i++)); do
  cp "$work/states/old" "$target"
  # Moments spread evenly over the first nine tenths of a clean run, which
  # a run under load may take longer than.
  delay_ns=$(( duration_ns * 9 * (2 * i + 1) / (20 * kills) ))
  delay=$(printf '%d.%09d' $(( delay_ns / 1000000000 )) $(( delay_ns % 1000000000 )))
  "$work/bin/zevrin" "$work/in/source.ini|$target|$work/in/selection.txt|/SILENT" &
  pid=$!
  sleep "$delay"
  kill -KILL "$pid" 2>/dev/null || true
  status=0
  { wait "$pid"; } 2>/dev/null || status=$?
  if [ "$status" -eq 137 ]; then killed=$((killed + 1)); else finished=$((finished + 1)); fi

  state=$(state_of "$target")
  [ "$state" != invalid ] || fail "kill $i after ${delay}s: the target is none of the valid states"
  seen[$state]=$(( ${seen[$state]} + 1 ))

  for entry in "$work/out"/*; do
    name=${entry##*/}
    [ "$name" = filters.ini ] && continue
    if [ "$name" = filters.ini.zevrin-lock ]; then
      # The lock file of a killed holder: the rerun takes it and removes it.
      [ -f "$entry" ] && [ ! -L "$entry" ] && [ "$(stat -c %a "$entry")" = 600 ] ||
        fail "kill $i: the lock file left is not a regular file of mode 0600"
      continue
    fi
    [[ "$name" =~ ^[0-9]{5}$ ]] || fail "kill $i: unexpected '$name' beside the target"
    [ -f "$entry" ] && [ ! -L "$entry" ] || fail "kill $i: '$name' beside the target is not a regular file"
    mode=$(stat -c %a "$entry")
    [ "$mode" = 600 ] || [ "$mode" = "$target_mode" ] || fail "kill $i: work file '$name' has mode $mode"
    leftovers=$((leftovers + 1))
    rm -f "$entry"
  done
  [ -z "$(ls -A "$work/tmp")" ] || fail "kill $i: something appeared in the temporary directory"

  run "$work/in/source.ini"
  [ "$(state_of "$target")" = final ] || fail "kill $i: a rerun after the kill did not give the final bytes"
  [ "$(ls -A "$work/out")" = filters.ini ] || fail "kill $i: the rerun left something beside the target"
done

echo "kill test: $killed runs killed, $finished finished before their kill;" \
  "targets found old ${seen[old]}, final ${seen[final]};" \
  "$leftovers work files left by killed runs; every rerun gave the final bytes"
[ "$killed" -ge 100 ] || fail "only $killed runs were killed mid-run (at least 100 needed)"
