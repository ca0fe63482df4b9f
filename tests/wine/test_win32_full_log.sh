#!/bin/bash
# A /LOG block of Zevrin.exe that a full disk cuts short: the log lies on a
# tmpfs of four pages (mounted here, as root), filled so that the disk runs
# out at the block's first byte, a byte into it, half way and at its last
# byte.  Each time the log keeps exactly its bytes from before the run, the
# merge of the target (in another folder) is that of a run without /LOG,
# the run exits 0, and once the disk has room again the next run's block
# follows the old text cleanly, with no half block before it.
set -uo pipefail
source tests/wine/lib.sh
source tests/wine/files_lib.sh

use_example full_log
logs=$scratch/logs
mkdir -p "$logs"
cleanup() { mountpoint -q "$logs" && umount "$logs"; }
if ! mount -t tmpfs -o size=16k tmpfs "$logs"; then
  echo "skipped: no tmpfs can be mounted here (needs root)"
  finish
fi
inputs=$scratch/inputs
put_inputs "$inputs"
log=$logs/zevrin.log

# run LABEL: the example run with the log on the tmpfs, into a fresh copy of
# the target; it must exit 0, print nothing and merge.
run() {
  local output status
  cp "$example/target.ini" "$inputs/target.ini"
  output=$(zevrin_run "$exe" "$(wine_path "$inputs/source.ini")|$(wine_path "$inputs/target.ini")|$(wine_path "$inputs/selection.txt")|/SILENT /LOG=$(wine_path "$log")" 2>&1)
  status=$?
  ((status == 0)) && [[ -z $output ]] || fail "$1: exit code $status, printed: $output"
  cmp -s "$inputs/target.ini" "$expected" || fail "$1: the target is not the merge of a run without /LOG"
}

# One block's length: the same for every run here (the same paths, the
# same target, a time stamp of fixed width).
run "a run with room"
block=$(stat -c %s "$log")
rm -f "$log"
((block > 100 && block < 4096)) || { fail "a block of $block bytes"; finish; }
echo "a block of $block bytes"

# The old text: lines of the log, all but ROOM bytes of the tmpfs's pages.
old=$scratch/old.log
for n in $(seq 1000); do printf 'an earlier line of the log %d\r\n' "$n"; done >"$scratch/lines"

for point in "0 the block's first byte" "1 a byte into the block" "$((block / 2)) half of the block" \
    "$((block - 1)) the block's last byte"; do
  room=${point%% *}
  label="the disk full at ${point#* }"
  rm -f "$log"
  mount -o remount,size=16k "$logs" || { fail "$label: the tmpfs does not shrink again"; continue; }
  head -c $((16384 - room)) "$scratch/lines" >"$old"
  cp "$old" "$log" || { fail "$label: the old log does not fit"; continue; }
  run "$label"
  if cmp -s "$log" "$old"; then
    pass "$label: the log keeps its bytes"
  else
    fail "$label: the log holds $(($(stat -c %s "$log") - 16384 + room)) bytes more:" \
      "$(tail -c +$((16384 - room + 1)) "$log" | tail -c 60 | od -An -c | tr -s ' ' | tr -d '\n')"
  fi
  # Room again: the next block follows the old text.
  mount -o remount,size=64k "$logs" || { fail "$label: the tmpfs does not grow"; continue; }
  run "$label, then with room"
  tail=$scratch/tail
  tail -c +$((16384 - room + 1)) "$log" >"$tail"
  if cmp -s <(head -c $((16384 - room)) "$log") "$old" && [[ $(stat -c %s "$tail") == "$block" ]] &&
      [[ $(head -c 7 "$tail") == "Zevrin " ]] && [[ $(grep -c 'Zevrin 1.0 run at' "$tail") == 1 ]]; then
    pass "$label: the next run's block follows the old text cleanly"
  else
    fail "$label: the next run's block does not follow the old text cleanly:" \
      "$(head -c 80 "$tail" | od -An -c | tr -s ' ' | tr -d '\n')"
  fi
done
finish
