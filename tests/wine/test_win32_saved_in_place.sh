#!/bin/bash
# The filter manager saves its file in place while Zevrin.exe merges into
# it (probes/save_in_place.exe): it holds the file open for writing, sharing
# reading, and once the run holds the target's lock it empties the file,
# writes the first half of its new version, waits half a second and writes
# the rest.  The run must read the manager's version whole, after the save:
# the target ends as that version merged, or, where the save outlasts the
# run's retry, as that version unmerged; never the old version merged over
# the manager's save, never a mix of the two.
set -uo pipefail
source tests/wine/lib.sh
source tests/wine/files_lib.sh

use_example saved-in-place
rounds=${1:-3}

# The manager's new version: the example's target with a section of its own
# at the end, and what the POSIX zevrin makes of it.
saved=$scratch/saved.ini
cp "$example/target.ini" "$saved"
printf '[Manager Saved]\r\nSavedAt=1\r\n' >>"$saved"
posix=$scratch/posix-saved
put_inputs "$posix"
cp "$saved" "$posix/target.ini"
mkdir -p "$posix/bin"
cp "$ZEVRIN_POSIX_BUILD/src/zevrin" "$example/Zevrin.dat" "$posix/bin/"
"$posix/bin/zevrin" "$posix/source.ini|$posix/target.ini|$posix/selection.txt|/SILENT" </dev/null >/dev/null 2>&1
saved_merged=$posix/target.ini
cmp -s "$saved_merged" "$saved" && { fail "the POSIX zevrin did not merge the manager's version"; finish; }

merged=0
for round in $(seq "$rounds"); do
  dir=$scratch/round-$round
  put_inputs "$dir"
  rm -f "$scratch"/ready-$round "$scratch"/done-$round
  wine "$ZEVRIN_PROBES/save_in_place.exe" "$(wine_path "$dir/target.ini")" "$(wine_path "$saved")" \
    "$(wine_path "$scratch/ready-$round")" "$(wine_path "$dir/target.ini.zevrin-lock")" \
    "$(wine_path "$scratch/done-$round")" </dev/null &
  manager=$!
  holders+=("$manager")
  wait_for "$scratch/ready-$round" || { fail "round $round: save_in_place.exe did not open the target"; continue; }
  zevrin_start "$exe" "$(wine_path "$dir/source.ini")|$(wine_path "$dir/target.ini")|$(wine_path "$dir/selection.txt")|/SILENT /LOG=$(wine_path "$scratch/log-$round.txt")"
  wait "$zevrin_job"
  status=$?
  wait "$manager"
  manager_status=$?
  ((status == 0)) || fail "round $round: exit code $status"
  ((manager_status == 0)) || fail "round $round: the manager's save failed ($manager_status)"
  if cmp -s "$dir/target.ini" "$saved_merged"; then
    merged=$((merged + 1))
    pass "round $round: the manager's version, saved in place during the run, merged whole"
  elif cmp -s "$dir/target.ini" "$saved"; then
    if grep -q 'could not' "$scratch/log-$round.txt"; then
      pass "round $round: the save outlasted the retry: the manager's version unmerged, and the log says why"
    else
      fail "round $round: the target is the manager's version unmerged, yet the log does not say why"
    fi
  elif cmp -s "$dir/target.ini" "$expected"; then
    fail "round $round: the old version merged over the manager's save; the save is lost"
  else
    fail "round $round: the target is neither version merged: $(grep -c '' "$dir/target.ini") lines"
    diff <(tr -d '\r' <"$saved_merged") <(tr -d '\r' <"$dir/target.ini") | head -n 10
  fi
  only_entries "round $round: nothing left beside the target" "$dir" source.ini selection.txt target.ini
done
((merged > 0)) && pass "$merged of $rounds rounds merged the manager's version" ||
  fail "no round merged the manager's version"
finish
