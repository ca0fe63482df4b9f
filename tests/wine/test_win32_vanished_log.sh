#!/bin/bash
# Someone removes the target while Zevrin.exe replaces it, and a scanner
# holds the work file, so the new version cannot take the target's name:
# the work file, the only copy, is kept, and the log made at the run's end
# must say so and name it.  The log is made after the old target has gone
# and the run has closed it, so the file system may give the log the old
# target's number (its file index); on a file system of the test's own
# (ext4 in a loop-mounted image, where nothing else makes files), ext4
# hands the lowest free inode to the next new file, and it does.  The log
# must still be written: the old target is gone, so no log can be it.
set -uo pipefail
source tests/wine/lib.sh
source tests/wine/files_lib.sh

use_scratch vanished-log
image=$scratch/fs.img
fs=$scratch/fs
mkdir -p "$fs"
cleanup() { mountpoint -q "$fs" && umount "$fs"; }
if ! truncate -s 96M "$image" || ! mkfs.ext4 -q -F "$image" || ! mount -o loop "$image" "$fs"; then
  echo "skipped: no loop-mounted ext4 here"
  finish
fi

case_dir=$scratch/case
python3 bench/generate.py --seed 3 --size-mb 8 --out "$case_dir" >/dev/null || { fail "no large case"; finish; }
bin=$scratch/bin
mkdir -p "$bin"
exe=$(install_zevrin "$bin")
cp "$case_dir/Zevrin.dat" "$bin/"
cp "$case_dir/target.ini" "$scratch/final.ini"
zevrin_run "$exe" "$(wine_path "$case_dir/source.ini")|$(wine_path "$scratch/final.ini")|$(wine_path "$case_dir/selection.txt")|/SILENT"
cmp -s "$scratch/final.ini" "$case_dir/target.ini" && { fail "the large merge changes nothing"; finish; }

for round in 1 2; do
  dir=$fs/round-$round
  mkdir -p "$dir"
  cp "$case_dir/target.ini" "$dir/target.ini"
  rm -f "$scratch/ready-work" "$scratch/ready-work.watching" "$scratch/release-work"
  wine "$ZEVRIN_PROBES/hold_work.exe" "$(wine_path "$dir")" "$(wine_path "$scratch/ready-work")" \
    "$(wine_path "$scratch/release-work")" "$(wine_path "$dir/target.ini")" </dev/null &
  holder=$!
  holders+=("$holder")
  wait_for "$scratch/ready-work.watching" || fail "round $round: hold_work.exe did not start"
  zevrin_run "$exe" "$(wine_path "$case_dir/source.ini")|$(wine_path "$dir/target.ini")|$(wine_path "$case_dir/selection.txt")|/SILENT /LOG=$(wine_path "$dir/log.txt")"
  status=$?
  ((status == 0)) || fail "round $round: exit code $status"
  [[ -e $scratch/ready-work ]] || fail "round $round: hold_work.exe never held the work file"
  [[ -e $dir/target.ini ]] && fail "round $round: the holder did not remove the old target: the case shows nothing"
  work=$(cd "$dir" && compgen -G '[0-9][0-9][0-9][0-9][0-9]' | head -n 1)
  outcome=$(grep -a '^  outcome: ' "$dir/log.txt" 2>/dev/null | tail -n 1 | tr -d '\r')
  touch "$scratch/release-work"
  wait "$holder"
  if [[ -n $work ]] && cmp -s "$dir/$work" "$scratch/final.ini"; then
    pass "round $round: the work file, holding the new version, is kept"
  else
    fail "round $round: no work file with the new version (left: ${work:-none})"
  fi
  if [[ -n $work && $outcome == "  outcome: the target is missing; its new version is in $(wine_path "$dir/$work"): "* ]]; then
    pass "round $round: the log says that the target is missing and where its new version is"
  else
    fail "round $round: the log says '$outcome' ($(stat -c %s "$dir/log.txt" 2>/dev/null || echo no) bytes)"
  fi
done
finish
