#!/bin/bash
# Runs of Zevrin.exe that append to one log at once take turns under the
# log's lock:
# - beside an appender that writes line after line under that lock (the
#   probe log_lock.exe, a stand-in for runs that take turns with these),
#   eight runs at once, three rounds: every block is whole, and every one of
#   the appender's lines is whole and there, in order;
# - a lock that someone holds and never lets go delays the run's log only:
#   the run ends with exit 0, the target is merged, and the block is written.
set -uo pipefail
source tests/wine/lib.sh

use_scratch log_lock
exe=$(install_zevrin "$scratch")
cp examples/Zevrin.dat "$scratch/Zevrin.dat"
probe=$ZEVRIN_PROBES/log_lock.exe

fields() {  # TARGET_NAME: the three file fields of the example run
  printf '%s|%s|%s' "$(wine_path examples/source.ini)" "$(wine_path "$scratch/$1")" \
    "$(wine_path examples/selection.txt)"
}

cp examples/target.ini "$scratch/plain.ini"
zevrin_run "$exe" "$(fields plain.ini)|/SILENT" || fail "exit code $? without /LOG"

log=$scratch/shared.log
runs=8
rounds=3
for round in $(seq "$rounds"); do
  rm -f "$scratch"/appender-*
  wine "$probe" append "$(wine_path "$log")" "appender-$round" "$(wine_path "$scratch/appender-ready")" \
    "$(wine_path "$scratch/appender-stop")" "$(wine_path "$scratch/appender-count")" &
  appender=$!
  wait_for "$scratch/appender-ready" || fail "round $round: the appender did not start"
  jobs=()
  for run in $(seq "$runs"); do
    cp examples/target.ini "$scratch/at-once-$run.ini"
    zevrin_start "$exe" "$(fields "at-once-$run.ini")|/SILENT /LOG=$(wine_path "$log")"
    jobs+=("$zevrin_job")
  done
  for job in "${jobs[@]}"; do wait "$job" || fail "round $round: a run exited $?"; done
  touch "$scratch/appender-stop"
  wait "$appender" || fail "round $round: the appender failed ($?)"
  counts[round]=$(cat "$scratch/appender-count" 2>/dev/null)
  for run in $(seq "$runs"); do
    cmp -s "$scratch/plain.ini" "$scratch/at-once-$run.ini" || fail "round $round: run $run did not merge"
  done
done
python3 - "$log" "$((runs * rounds))" "${counts[@]}" <<'PY' && pass "runs at once beside an appender: every block and every line whole" || fail "runs at once beside an appender spoil the log"
import re, sys
lines = open(sys.argv[1], "rb").read().decode("latin-1").split("\r\n")
blocks, counts = 0, [int(c) for c in sys.argv[3:]]
seen = {round: 0 for round in range(1, len(counts) + 1)}
bad = []
i = 0
while i < len(lines) - 1:
    line = lines[i]
    appended = re.fullmatch(r"appender-(\d+) (\d+)", line)
    if appended:
        round, n = int(appended[1]), int(appended[2])
        if n != seen.get(round, -1) + 1:
            bad.append(f"line {i + 1}: {line!r} after line {seen.get(round)} of its round")
        seen[round] = n
        i += 1
        continue
    if not line.startswith("Zevrin 1.0 run at "):
        bad.append(f"line {i + 1}: {line[:60]!r}")
        i += 1
        continue
    end = i + 1
    while end < len(lines) and lines[end].startswith("  ") and not lines[end].startswith("  outcome: "):
        end += 1
    if end + 1 >= len(lines) or not lines[end].startswith("  outcome: ") or lines[end + 1] != "":
        bad.append(f"line {i + 1}: a block broken at line {end + 1}: {lines[end][:60]!r}")
        i = end
        continue
    blocks += 1
    i = end + 2
if lines[-1] != "":
    bad.append(f"the log ends inside a line: {lines[-1][:60]!r}")
if blocks != int(sys.argv[2]):
    bad.append(f"{blocks} whole blocks of {sys.argv[2]}")
for round, count in enumerate(counts, 1):
    if seen[round] != count:
        bad.append(f"round {round}: the appender's last whole line is {seen[round]} of {count}")
for what in bad[:10]:
    print(what)
sys.exit(1 if bad else 0)
PY

# A lock held forever: the run waits for it a few seconds, then writes.
held_log=$scratch/held.log
printf 'written before\r\n' >"$held_log"
wine "$probe" hold "$(wine_path "$held_log")" "$(wine_path "$scratch/held-ready")" \
  "$(wine_path "$scratch/release-held")" &
holders+=($!)
if wait_for "$scratch/held-ready"; then
  cp examples/target.ini "$scratch/held.ini"
  timeout 30 bash -c 'source tests/wine/lib.sh; zevrin_run "$@"' _ "$exe" \
    "$(fields held.ini)|/SILENT /LOG=$(wine_path "$held_log")"
  status=$?
  ((status == 0)) && pass "a log's lock held forever: exit 0" || fail "a log's lock held forever: exit $status (124: no end)"
  cmp -s "$scratch/plain.ini" "$scratch/held.ini" && pass "a log's lock held forever: the target is merged" ||
    fail "a log's lock held forever: the target is not merged"
  text=$(tr -d '\r' <"$held_log")
  [[ $text == "written before"$'\n'"Zevrin 1.0 run at "*"  outcome: the target was replaced"* ]] &&
    pass "a log's lock held forever: the block is written" || fail "a log's lock held forever: no block in the log"
else
  fail "the lock holder did not start"
fi
touch "$scratch/release-held"

((failures == 0)) && pass "the log's lock of Zevrin.exe"
finish
