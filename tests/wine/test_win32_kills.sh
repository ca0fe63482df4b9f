#!/bin/bash
# Zevrin.exe killed (SIGKILL to its Wine process, which Windows'
# TerminateProcess also amounts to) at many moments of a large merge: at
# moments spread over the whole run, and at moments timed to the
# replacement (from the instant the work file holds every byte of the new
# version, through its sync and its rename, and a little after).  After every kill the target
# holds its old bytes or its final bytes, never neither and never missing;
# nothing but a five-digit work file (or, under Wine, the lock file) is left
# beside it; and a second run then gives the final bytes and leaves nothing.
#
#   tests/wine/test_win32_kills.sh [SPREAD] [TIMED] [MEGABYTES]
#   defaults: 80 kills spread, 40 timed, an 8 MB merge
set -uo pipefail
source tests/wine/lib.sh

spread=${1:-80}
timed=${2:-40}
megabytes=${3:-8}

use_scratch kills
case_dir=$scratch/case
python3 bench/generate.py --seed 5 --size-mb "$megabytes" --out "$case_dir" >/dev/null || exit 1
bin=$scratch/bin
out=$scratch/out
mkdir -p "$bin" "$out"
exe=$(install_zevrin "$bin")
cp "$case_dir/Zevrin.dat" "$bin/"
target=$out/filters.ini
# One argument without blanks: Wine hands it to the program unquoted.
command_text="$(wine_path "$case_dir/source.ini")|$(wine_path "$target")|$(wine_path "$case_dir/selection.txt")|/SILENT"

# The program as a Wine process of its own, so that `zevrin_pid` is the
# process that a kill ends.
start() {
  wine "$exe" "$command_text" </dev/null >/dev/null 2>&1 &
  zevrin_pid=$!
}

# watch MODE PID DELAY: a watcher of the target's folder.  "kill": once a
# work file holds every byte of the new version, waits DELAY seconds and
# kills PID; "measure": prints the milliseconds from that instant until the
# work file is gone from the folder (its sync and its rename).
watch() {
  python3 - "$out" "$final_size" "$@" <<'EOF'
import os, re, signal, sys, time
folder, size, mode, pid, delay = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
work = re.compile(r"^[0-9]{5}$")
def alive():
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False
def full_work():
    for entry in os.scandir(folder):
        if work.match(entry.name):
            try:
                if entry.stat().st_size == size:
                    return entry.name
            except OSError:
                pass
    return None
name = None
while name is None and alive():
    name = full_work()
if name is None:
    sys.exit(0)
full = time.monotonic()
if mode == "kill":
    time.sleep(delay)
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass
else:
    while os.path.exists(os.path.join(folder, name)) and alive():
        time.sleep(0.0002)
    print(int((time.monotonic() - full) * 1000))
EOF
}

# A clean run gives the two valid states, the run's length and how long the
# replacement takes after the work file is full.  The length is the
# shortest of three runs: the tests run beside others, and one run slowed by
# a moment's load would spread the kills past the end of the runs that
# follow.
final_size=0
duration_ms=
for _ in 1 2 3; do
  cp "$case_dir/target.ini" "$target"
  started=$(date +%s%N)
  start
  wait "$zevrin_pid" || { fail "a clean run failed"; finish; }
  ms=$((($(date +%s%N) - started) / 1000000))
  [[ -z $duration_ms ]] || ((ms < duration_ms)) && duration_ms=$ms
done
cp "$target" "$scratch/final"
cmp -s "$scratch/final" "$case_dir/target.ini" && { fail "the merge changes nothing: the kills would prove nothing"; finish; }
final_size=$(stat -c %s "$scratch/final")
cp "$case_dir/target.ini" "$target"
start
replace_ms=$(watch measure "$zevrin_pid" 0)
wait "$zevrin_pid"
cmp -s "$target" "$scratch/final" || { fail "a watched clean run did not give the final bytes"; finish; }
[[ -n $replace_ms ]] || replace_ms=0
# Timed kills cover the replacement and a little more.
span_ms=$((replace_ms * 5 / 4 + 10))
echo "kills: $((megabytes)) MB merge, clean run $duration_ms ms, work file full to renamed $replace_ms ms"

declare -A seen=([old]=0 [final]=0)
killed=0
finished=0
leftovers=0
lock_files=0
# A run under load may finish before its moment; the moments are then
# walked again, the spread ones over the first two thirds of a clean run,
# until 100 runs have been killed mid-run (at most twice over).  Every run
# from the old target that ends by itself (one that finished before its
# kill, a second run after a kill that left the old bytes) is a clean run:
# the spread kills aim at the shortest seen so far, since the first three
# may all have met a moment's load.
planned=$((spread + timed))
for ((i = 0; i < planned || (killed < 100 && i < 2 * planned); i++)); do
  cp "$case_dir/target.ini" "$target"
  started=$(date +%s%N)
  start
  k=$((i % planned))
  share=9
  ((i >= planned)) && share=6
  if ((k < spread)); then
    # Over the first nine tenths of a clean run, which a run under load
    # may take longer than.
    delay_ms=$((duration_ms * share * (2 * k + 1) / (20 * spread)))
    what="kill $i at $delay_ms ms"
    sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
    kill -KILL "$zevrin_pid" 2>/dev/null
  else
    j=$((k - spread))
    delay_ms=$((span_ms * j / timed))
    what="kill $i at $delay_ms ms after the work file was full"
    watch kill "$zevrin_pid" "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  fi
  status=0
  wait "$zevrin_pid" 2>/dev/null || status=$?
  if ((status == 137)); then
    killed=$((killed + 1))
  else
    finished=$((finished + 1))
    ms=$((($(date +%s%N) - started) / 1000000))
    echo "$what: finished first, in $ms ms"
    ((status == 0 && ms < duration_ms)) && duration_ms=$ms
  fi

  if [[ ! -e $target ]]; then
    fail "$what: the target is missing"
    state=missing
  elif cmp -s "$target" "$case_dir/target.ini"; then
    state=old
  elif cmp -s "$target" "$scratch/final"; then
    state=final
  else
    fail "$what: the target holds neither its old nor its final bytes"
    state=torn
  fi
  [[ $state == old || $state == final ]] && seen[$state]=$((${seen[$state]} + 1))
  for entry in "$out"/*; do
    name=${entry##*/}
    [[ $name == filters.ini ]] && continue
    # Gone since the listing: Wine's server closes a killed process's
    # handles after the process is reaped, and deletes on close then.
    [[ -e $entry ]] || continue
    # A lock file that a killed holder left: the second run takes it over
    # and removes it, and removes the name it is moved to on the way out
    # (checked below).  Under Wine the process's handles are not always
    # deleted on close when it is killed as it lets go of the lock, so
    # either may stay; Windows deletes both with the process's handles.
    if [[ ($name == filters.ini.zevrin-lock || $name =~ ^filters\.ini\.zevrin-lock\.[0-9A-F]{16}$) && -f $entry ]]; then
      lock_files=$((lock_files + 1))
      continue
    fi
    [[ $name =~ ^[0-9]{5}$ && -f $entry ]] || fail "$what: '$name' is left beside the target"
    leftovers=$((leftovers + 1))
    rm -f "$entry"
  done

  started=$(date +%s%N)
  start
  wait "$zevrin_pid"
  ms=$((($(date +%s%N) - started) / 1000000))
  [[ $state == old ]] && ((ms < duration_ms)) && duration_ms=$ms
  if ! cmp -s "$target" "$scratch/final"; then
    fail "$what: the target was $state, and a second run did not give the final bytes"
  fi
  [[ $(ls -A "$out") == filters.ini ]] || fail "$what: the second run left something beside the target"
done

echo "kills: $killed runs killed, $finished finished before their kill (shortest clean run $duration_ms ms);" \
  "targets found old ${seen[old]}, final ${seen[final]}; $leftovers work files and $lock_files lock files left by killed runs"
((killed >= 100)) && pass "at least 100 runs were killed mid-run ($killed)" ||
  fail "only $killed runs were killed mid-run"
((seen[old] > 0 && seen[final] > 0)) && pass "kills before and after the rename" ||
  fail "the kills never fell on both sides of the rename"
finish
