#!/bin/bash
# A read-only, hidden target that a scanner holds while Zevrin.exe replaces
# it: the rename is tried again for about two seconds, and the installer
# cancels the run (SIGKILL, as TerminateProcess) in the middle of those
# tries.  The target keeps its bytes and its attributes: they are made
# normal only for each rename's moment, not for the whole retry.  Each kill
# comes once the work file is full and closed (the run is in its retry),
# with a generous margin on either side; one kill in the instant of a
# rename may meet the attributes cleared, so one such round is tolerated.
set -uo pipefail
source tests/wine/lib.sh
source tests/wine/files_lib.sh

use_example attribute-kills
rounds=${1:-4}
final_size=$(stat -c %s "$expected")
readonly_hidden=3  # FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN

attributes() { wine "$ZEVRIN_PROBES/attributes.exe" "$(wine_path "$1")" ${2:+"$2"} </dev/null 2>/dev/null | tr -d '\r'; }

# watch_and_kill FOLDER PID: once a five-digit work file in FOLDER holds the
# final size and PID no longer has it open, waits 0.4 s and kills PID;
# prints "killed" then, or "ended" when PID ended first.
watch_and_kill() {
  python3 - "$1" "$final_size" "$2" <<'EOF'
import os, re, signal, sys, time
folder, size, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
work = re.compile(r"^[0-9]{5}$")
def alive():
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False
def open_by_pid(path):
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                return True
        except OSError:
            pass
    return False
deadline = time.monotonic() + 60
while alive() and time.monotonic() < deadline:
    closed = None
    for entry in os.scandir(folder):
        try:
            if work.match(entry.name) and entry.stat().st_size == size and not open_by_pid(entry.path):
                closed = entry.path
        except OSError:
            pass
    if closed:
        time.sleep(0.4)
        try:
            os.kill(pid, signal.SIGKILL)
            print("killed")
        except OSError:
            print("ended")
        sys.exit(0)
    time.sleep(0.002)
print("ended")
EOF
}

lost=0
killed=0
for round in $(seq "$rounds"); do
  dir=$scratch/round-$round
  put_inputs "$dir"
  before=$(attributes "$dir/target.ini" "$readonly_hidden")
  [[ $before == 0003 || $before == 0023 ]] || { fail "round $round: the attributes did not take ($before)"; continue; }
  rm -f "$scratch/ready-$round" "$scratch/release-$round"
  wine "$ZEVRIN_PROBES/hold.exe" "$(wine_path "$dir/target.ini")" all "$(wine_path "$scratch/ready-$round")" \
    "$(wine_path "$scratch/release-$round")" </dev/null &
  holder=$!
  holders+=("$holder")
  wait_for "$scratch/ready-$round" || { fail "round $round: hold.exe did not take the target"; continue; }
  # One argument without blanks, so that `wine`'s process is the run's.
  wine "$exe" "$(wine_path "$dir/source.ini")|$(wine_path "$dir/target.ini")|$(wine_path "$dir/selection.txt")|/SILENT" \
    </dev/null >/dev/null 2>&1 &
  zevrin_pid=$!
  outcome=$(watch_and_kill "$dir" "$zevrin_pid")
  wait "$zevrin_pid" 2>/dev/null
  touch "$scratch/release-$round"
  wait "$holder"
  if [[ $outcome != killed ]]; then
    echo "round $round: the run ended before its kill"
    continue
  fi
  killed=$((killed + 1))
  cmp -s "$dir/target.ini" "$example/target.ini" || fail "round $round: the held target's bytes changed"
  after=$(attributes "$dir/target.ini")
  if [[ $after == "$before" ]]; then
    pass "round $round: killed during the rename's retry, the target keeps its attributes ($after)"
  else
    lost=$((lost + 1))
    echo "round $round: killed during the rename's retry, the target's attributes are $after, not $before"
  fi
done
((killed >= rounds / 2)) || fail "only $killed of $rounds runs were killed during the retry"
((lost <= 1)) && pass "$lost of $killed killed runs left the target's attributes changed" ||
  fail "$lost of $killed runs killed during the rename's retry left the target's attributes normal"
finish
