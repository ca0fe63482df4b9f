#!/bin/bash
# Runs of Zevrin.exe that append to one log at once take turns under the
# log's lock:
# - beside an appender that writes line after line under that lock (the
#   probe log_lock.exe, a stand-in for runs that take turns with these),
#   eight runs at once with blocks of some 600 KiB, three rounds: every
#   block is whole (the block of a run alone, its time, target and log
#   aside), and every one of the appender's lines is whole and there, in
#   order;
# - a lock that someone holds and never lets go delays the run's log only:
#   the run ends with exit 0, the target is merged, and the block is written.
set -uo pipefail
source tests/wine/lib.sh

use_scratch log_lock
exe=$(install_zevrin "$scratch")
probe=$ZEVRIN_PROBES/log_lock.exe
# Blocks of some 600 KiB, each still one write, which takes long enough
# that an appender that does not wait for it lands inside.
entries=8000
python3 - "$scratch" "$entries" <<'PY'
import sys
folder, entries = sys.argv[1], int(sys.argv[2])
def write(name, text):
    open(f"{folder}/{name}", "wb").write(text.encode())
write("Zevrin.dat", "".join(f"ID{i:06d}, Comp{i % 3}\r\n" for i in range(entries)))
write("source.ini", "[ZANTO Filters]\r\n" + "".join(f"K{i}=ID{i:06d}, f{i}.flt\r\n" for i in range(entries)))
write("selection.txt", "Comp1,1\r\n")
write("target.ini", "[Viewer]\r\nMode=1\r\n")
PY

fields() {  # TARGET_NAME: the three file fields of the run
  printf '%s|%s|%s' "$(wine_path "$scratch/source.ini")" "$(wine_path "$scratch/$1")" \
    "$(wine_path "$scratch/selection.txt")"
}

# One run alone: the target every run must give, and the block each must
# write, its time, target and log aside.
cp "$scratch/target.ini" "$scratch/at-once-0.ini"
zevrin_run "$exe" "$(fields at-once-0.ini)|/SILENT /LOG=$(wine_path "$scratch/alone.log")" ||
  fail "exit code $? of a run alone"
cp "$scratch/at-once-0.ini" "$scratch/plain.ini"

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
    cp "$scratch/target.ini" "$scratch/at-once-$run.ini"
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
python3 - "$log" "$scratch/alone.log" "$((runs * rounds))" "${counts[@]}" <<'PY' && pass "runs at once beside an appender: every block and every line whole" || fail "runs at once beside an appender spoil the log"
import re, sys

def normal(block):
    block = re.sub(r"^Zevrin 1\.0 run at [-0-9: ]+", "Zevrin 1.0 run at T", block)
    block = re.sub(r"(alone|shared)\.log", "X.log", block)
    return re.sub(r"at-once-\d+\.ini", "at-once-N.ini", block)

alone = normal(open(sys.argv[2], "rb").read().decode("latin-1"))
lines = open(sys.argv[1], "rb").read().decode("latin-1").split("\r\n")
blocks, counts = 0, [int(c) for c in sys.argv[4:]]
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
    end = lines.index("", i) if "" in lines[i:] else len(lines)
    if normal("\r\n".join(lines[i:end + 1]) + "\r\n") != alone:
        bad.append(f"line {i + 1}: not a whole block: {line[:60]!r}")
    else:
        blocks += 1
    i = end + 1
if lines[-1] != "":
    bad.append(f"the log ends inside a line: {lines[-1][:60]!r}")
if blocks != int(sys.argv[3]):
    bad.append(f"{blocks} whole blocks of {sys.argv[3]}")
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
  cp "$scratch/target.ini" "$scratch/held.ini"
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
