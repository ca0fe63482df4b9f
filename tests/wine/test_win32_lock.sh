#!/bin/bash
# The lock that Zevrin.exe runs take in turns, under Wine:
# - what a user who may only read the target's folder can do to it
#   (probes/squat.exe: the old mutex names created first, the folder opened
#   without sharing, every lock file opened for its attributes and security
#   and kept open) delays no run;
# - runs at once into one missing folder spelled four ways (through a link,
#   an 8.3 name, a mapped drive and plainly) take turns: every product's
#   registration arrives, in one target;
# - a queue that outlasts the two-minute bound loses nothing while the lock
#   keeps changing hands (probes/hold_lock.exe handover), and a holder that
#   keeps it for the whole bound makes a run give up and change nothing.
# Wine has one user only: what the lock file's security descriptor keeps
# out is not shown here (Wine keeps no descriptor of a file).
set -uo pipefail
source tests/wine/lib.sh
source tests/wine/files_lib.sh

use_example lock
drive=$WINEPREFIX/dosdevices/m:
cleanup() { rm -f "$drive"; }

# inputs NAME: a fresh copy of the example's inputs in SCRATCH/NAME.
inputs() {
  rm -rf "${scratch:?}/$1"
  put_inputs "$scratch/$1"
  printf '%s' "$scratch/$1"
}

# run_on DIR [LOG]: starts a silent run on DIR's inputs; `zevrin_job` is its job.
run_on() {
  zevrin_start "$exe" "$(wine_path "$1/source.ini")|$(wine_path "$1/target.ini")|$(wine_path "$1/selection.txt")|/SILENT${2:+ /LOG=$(wine_path "$2")}"
}

# ---- A reader at the lock -------------------------------------------------------------
dir=$(inputs squatted)
wine "$ZEVRIN_PROBES/squat.exe" "$(wine_path "$dir/target.ini")" "$(wine_path "$scratch/ready-squat")" \
  "$(wine_path "$scratch/release-squat")" </dev/null &
squat_job=$!
holders+=("$squat_job")
if wait_for "$scratch/ready-squat"; then
  echo "squat: $(cat "$scratch/ready-squat")"
  for round in 1 2 3; do
    cp "$example/target.ini" "$dir/target.ini"
    start=$SECONDS
    run_on "$dir" "$scratch/squat-$round.log"
    wait "$zevrin_job"
    status=$?
    took=$((SECONDS - start))
    ((status == 0)) || fail "squatted run $round: exit code $status"
    # A run takes a second or two here, several on a busy machine; one that
    # the squatter kept waiting would take the lock's whole bound, two
    # minutes.
    if ((took < 90)); then
      pass "squatted run $round is not delayed (${took} s)"
    else
      fail "squatted run $round took ${took} s"
    fi
    same_bytes "squatted run $round merges" "$dir/target.ini" "$expected"
  done
  # What the squatter's open handles keep in the folder, marked for
  # deletion (a renamed lock file), goes when it lets go.
  echo "beside the target while the squatter holds its handles: $(ls -A "$dir" | tr '\n' ' ')"
  touch "$scratch/release-squat"
  wait "$squat_job"
  report=$(cat "$scratch/ready-squat")
  echo "squat: $report"
  [[ $report == *"read-opens 0"* ]] && pass "no lock file opened for reading while held" ||
    fail "a lock file was opened for reading: $report"
  [[ $report == "mutexes 2 "* ]] || fail "the squatter did not hold both mutex names: $report"
  [[ $report != *"lock-files-held 0 "* ]] || fail "the squatter never saw a lock file: $report"
  only_entries "nothing left beside the squatted target" "$dir" source.ini selection.txt target.ini
else
  fail "squat.exe did not start"
fi

# ---- A file with bytes at the lock file's name -------------------------------------------
# A lock file is always empty: a file with bytes at its name (the target of
# a run that was given that name, someone's own file) is no lock to take
# over, let alone to delete on close.  The run changes nothing, at once,
# and says why; the file keeps its bytes.
dir=$(inputs bytes-at-lock)
printf '[Not A Lock]\r\nKey=1\r\n' >"$dir/target.ini.zevrin-lock"
cp "$dir/target.ini.zevrin-lock" "$scratch/not-a-lock"
start=$SECONDS
run_on "$dir" "$scratch/bytes-at-lock.log"
wait "$zevrin_job"
status=$?
((status == 0)) || fail "bytes at the lock file's name: exit code $status"
((SECONDS - start < 90)) || fail "bytes at the lock file's name: the run waited $((SECONDS - start)) s"
same_bytes "bytes at the lock file's name: the file keeps them" "$dir/target.ini.zevrin-lock" "$scratch/not-a-lock"
same_bytes "bytes at the lock file's name: the target is left as it was" "$dir/target.ini" "$example/target.ini"
only_entries "bytes at the lock file's name: nothing else beside the target" "$dir" source.ini selection.txt \
  target.ini target.ini.zevrin-lock
outcome=$(grep -a '^  outcome: ' "$scratch/bytes-at-lock.log" | tr -d '\r')
[[ $outcome == *"the lock file's name holds something else"* ]] &&
  pass "bytes at the lock file's name: the log says why the target was left" ||
  fail "bytes at the lock file's name: the log says '$outcome'"

# ---- One missing folder spelled four ways ---------------------------------------------
# Product K brings a foreign section of filler, so that each run is long
# enough to overlap others, and a vendor section with its own filter.
products=8
shared=$scratch/shared
real="$shared/real/long folder name"
mkdir -p "$real" "$shared/posix/bin" "$shared/links"
ln -s "$real" "$shared/links/linked"
ln -sfn "$real" "$drive"
short=$(winepath -s "$(wine_path "$real")" 2>/dev/null | tr -d '\r')
if [[ -z $short || $short == "$(wine_path "$real")" ]]; then
  fail "no 8.3 name for $(wine_path "$real"): \"$short\""
fi
spellings=("$(wine_path "$shared/links/linked")" "$short" 'M:' "$(wine_path "$real")")
echo "spellings: ${spellings[*]}"
filler=$(head -c 2000000 /dev/zero | tr '\0' x | fold -w 100 | sed 's/^/Fill=/; s/$/\r/')
make_products "$shared" "$products" "$bin" "$shared/posix/new/target.ini" "$filler"
expected_sections=$(sections "$shared/posix/new/target.ini")

# Several rounds: which runs meet at the lock depends on how their starts
# fall.
for round in $(seq 6); do
  rm -rf "${real:?}/new"
  rm -f "$shared"/log-*.txt
  run_jobs=()
  for k in $(seq "$products"); do
    spelling=${spellings[$(((k - 1) % 4))]}
    zevrin_start "$exe" "$(wine_path "$shared/source-$k.ini")|$spelling\\new\\target.ini|$(wine_path "$shared/selection.txt")|/SILENT /LOG=$(wine_path "$shared/log-$k.txt")"
    run_jobs+=("$zevrin_job")
  done
  status=0
  for job in "${run_jobs[@]}"; do wait "$job" || status=$?; done
  ((status == 0)) || fail "round $round: a run's exit code is $status"
  if [[ -f $real/new/target.ini && $(sections "$real/new/target.ini") == "$expected_sections" ]]; then
    pass "$products runs into one missing folder spelled four ways (round $round): every registration, one target"
  else
    fail "round $round: the target lacks registrations"
    diff <(echo "$expected_sections") <(sections "$real/new/target.ini" 2>/dev/null) | head -n 20
    for k in $(seq "$products"); do
      grep -q "PK$k," "$real/new/target.ini" 2>/dev/null ||
        { echo "--- run of product $k (${spellings[$(((k - 1) % 4))]}):"; cat "$shared/log-$k.txt" 2>/dev/null; }
    done
  fi
  only_entries "round $round: one target in the new folder and nothing beside it" "$real/new" target.ini
  only_entries "round $round: nothing made through the link's own folder" "$shared/links" linked
done
cp "$example/Zevrin.dat" "$bin/"

# ---- A run killed while it holds the lock ----------------------------------------------
# TerminateProcess (taskkill /F), as a killed installer's run would end: the
# system closes the lock file, which is then gone, and the next run is not
# kept waiting.  (A killed run's work file may stay; that is not the lock's.)
dir=$(inputs killed)
{
  cat "$example/source.ini"
  printf '[Filler]\r\n'
  for _ in $(seq 20); do printf '%s\n' "$filler"; done
} >"$dir/big-source.ini"
rm -f "$scratch/killed.pid"
zevrin_start "$exe" "$(wine_path "$dir/big-source.ini")|$(wine_path "$dir/target.ini")|$(wine_path "$dir/selection.txt")|/SILENT" \
  "$scratch/killed.pid"
killed_run=$zevrin_job
# Until the run holds the lock: Wine may take many seconds to start it on a
# busy machine.
for _ in $(seq 6000); do
  [[ -e $dir/target.ini.zevrin-lock ]] && break
  kill -0 "$killed_run" 2>/dev/null || break
  sleep 0.01
done
if [[ -e $dir/target.ini.zevrin-lock && -s $scratch/killed.pid ]]; then
  wine taskkill /F /PID "$((16#$(head -n 1 "$scratch/killed.pid")))" >/dev/null 2>&1
  wait "$killed_run"
  sleep 1
  left=$(compgen -G "$dir/target.ini.zevrin-lock*")
  [[ -z $left ]] && pass "a killed run leaves no lock file" || fail "a killed run left $left"
  # The killed run may have put its target in place before it died.
  cp "$example/target.ini" "$dir/target.ini"
  start=$SECONDS
  run_on "$dir"
  wait "$zevrin_job"
  took=$((SECONDS - start))
  ((took < 90)) && pass "the run after a killed one is not kept waiting (${took} s)" ||
    fail "the run after a killed one took ${took} s"
  same_bytes "the run after a killed one merges" "$dir/target.ini" "$expected"
else
  wait "$killed_run"
  fail "the run ended before it could be killed holding the lock"
fi

# ---- A queue longer than the bound, and a holder that does not let go -----------------
# Both at once, on two targets: the bound is two minutes.
queue=$(inputs queue)
stuck=$(inputs stuck)
rm -f "$scratch"/ready-* "$scratch"/release-*
stuck_before=$(snapshot "$stuck" files)
wine "$ZEVRIN_PROBES/hold_lock.exe" "$(wine_path "$queue/target.ini")" "$(wine_path "$scratch/ready-queue")" \
  "$(wine_path "$scratch/release-queue")" handover 20000 </dev/null &
queue_holder=$!
holders+=("$queue_holder")
wine "$ZEVRIN_PROBES/hold_lock.exe" "$(wine_path "$stuck/target.ini")" "$(wine_path "$scratch/ready-stuck")" \
  "$(wine_path "$scratch/release-stuck")" </dev/null &
stuck_holder=$!
holders+=("$stuck_holder")
if wait_for "$scratch/ready-queue" && wait_for "$scratch/ready-stuck"; then
  run_on "$queue" "$scratch/queue.log"
  queue_run=$zevrin_job
  run_on "$stuck" "$scratch/stuck.log"
  stuck_run=$zevrin_job
  start=$SECONDS
  # Each run counts its two minutes from when it finds the lock held, which
  # a busy machine's Wine may delay by many seconds: the stuck run is waited
  # for (at most 300 s), and the queued run, started with it, must still
  # wait once the stuck one has given up and at least 130 s have passed.
  # Whether it ended is noted as it is seen: a process id that is free
  # again may be another process's a few seconds later on a busy machine.
  stuck_waits=1
  while ((SECONDS - start < 300)); do
    kill -0 "$stuck_run" 2>/dev/null || { stuck_waits=0; break; }
    sleep 1
  done
  gave_up=$((SECONDS - start))
  while ((SECONDS - start < 130)); do sleep 1; done
  if kill -0 "$queue_run" 2>/dev/null; then
    pass "after $((SECONDS - start)) s of a lock that changed hands every 20 s, the run still waits"
  else
    fail "the run did not wait through the hand-overs"
  fi
  if ((stuck_waits)); then
    fail "after ${gave_up} s of one holder, the run still waits"
  else
    pass "a holder that kept the lock for the whole bound made the run give up (after ${gave_up} s)"
  fi
  touch "$scratch/release-queue" "$scratch/release-stuck"
  wait "$queue_run"
  status=$?
  ((status == 0)) || fail "queued run: exit code $status"
  same_bytes "the queued run merges once the lock is free" "$queue/target.ini" "$expected"
  wait "$stuck_run"
  status=$?
  ((status == 0)) || fail "the run that gave up: exit code $status"
  wait "$queue_holder" "$stuck_holder"
  stuck_after=$(snapshot "$stuck" files)
  [[ $stuck_after == "$stuck_before" ]] && pass "the run that gave up changed nothing" ||
    fail "the run that gave up changed $(diff <(echo "$stuck_before") <(echo "$stuck_after") | grep '^[<>]' | head -n 4 | tr '\n' ' ')"
  grep -q "the lock was not obtained in time" "$scratch/stuck.log" && pass "its log says why" ||
    fail "the log of the run that gave up: $(cat "$scratch/stuck.log")"
  only_entries "nothing left beside the queued target" "$queue" source.ini selection.txt target.ini
  only_entries "nothing left beside the target that stayed locked" "$stuck" source.ini selection.txt target.ini
else
  fail "hold_lock.exe did not take the locks"
fi
finish
