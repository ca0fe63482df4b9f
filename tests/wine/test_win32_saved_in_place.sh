#!/bin/bash
# The filter manager saves its file in place while Zevrin.exe merges into
# it (probes/save_in_place.exe): it holds the file open for writing, sharing
# reading, and once the run holds the target's lock it empties the file,
# writes the first half of its new version, waits half a second and writes
# the rest.  The run must read the manager's version whole, after the save:
# the target ends as that version merged, or, where the save outlasts the
# run's retry, as that version unmerged; never the old version merged over
# the manager's save, never a mix of the two.
# Then a save under way when the run comes (the file emptied and half
# written, the rest a second later), of the target and of the catalogue (an
# upgrade writing Zevrin.dat in place): the run waits for the writer and
# merges the whole file, never its first half.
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

# posix_merge TARGET CATALOGUE: what the POSIX zevrin makes of the example
# with these target and catalogue bytes; prints the result's path.
posix_merge() {
  local dir
  dir=$(mktemp -d "$scratch/posix.XXXXXX")
  put_inputs "$dir"
  cp "$1" "$dir/target.ini"
  mkdir -p "$dir/bin"
  cp "$ZEVRIN_POSIX_BUILD/src/zevrin" "$dir/bin/"
  cp "$2" "$dir/bin/Zevrin.dat"
  "$dir/bin/zevrin" "$dir/source.ini|$dir/target.ini|$dir/selection.txt|/SILENT" </dev/null >/dev/null 2>&1
  printf '%s' "$dir/target.ini"
}
# The catalogue's lines in another order, so that its first half lacks the
# entry that the selected component needs.
tac "$example/Zevrin.dat" >"$scratch/catalogue"
for file in target catalogue; do
  dir=$scratch/under-way-$file
  put_inputs "$dir"
  run_bin=$dir/bin
  run_exe=$(install_example "$run_bin")
  target_bytes=$example/target.ini
  catalogue_bytes=$scratch/catalogue
  case $file in
    target) held=$dir/target.ini content=$example/target.ini ;;
    catalogue) held=$run_bin/Zevrin.dat content=$scratch/catalogue ;;
  esac
  cp "$content" "$held"
  head -c $(($(stat -c %s "$content") / 2)) "$content" >"$scratch/half-$file"
  if [[ $file == target ]]; then half_result=$(posix_merge "$scratch/half-$file" "$catalogue_bytes")
  else half_result=$(posix_merge "$target_bytes" "$scratch/half-$file"); fi
  cmp -s "$(posix_merge "$target_bytes" "$catalogue_bytes")" "$expected" ||
    { fail "$file under way: the reordered catalogue merges otherwise"; continue; }
  cmp -s "$half_result" "$expected" && { fail "$file under way: its first half merges the same: the case shows nothing"; continue; }
  rm -f "$scratch/ready-$file" "$scratch/done-$file"
  wine "$ZEVRIN_PROBES/save_in_place.exe" "$(wine_path "$held")" "$(wine_path "$content")" \
    "$(wine_path "$scratch/ready-$file")" now "$(wine_path "$scratch/done-$file")" </dev/null &
  manager=$!
  holders+=("$manager")
  wait_for "$scratch/ready-$file" || { fail "$file under way: save_in_place.exe did not open it"; continue; }
  zevrin_run "$run_exe" "$(wine_path "$dir/source.ini")|$(wine_path "$dir/target.ini")|$(wine_path "$dir/selection.txt")|/SILENT"
  status=$?
  wait "$manager" || fail "$file under way: the save failed"
  ((status == 0)) || fail "$file under way: exit code $status"
  if cmp -s "$dir/target.ini" "$half_result"; then
    fail "$file under way when the run came: the run merged its first half"
  else
    same_bytes "$file under way when the run came: the run waited and merged it whole" "$dir/target.ini" "$expected"
  fi
done

# ---- A save that writes the file anew ---------------------------------------------------
# The manager saves while the run writes its new version of a large merge
# (bench/generate.py): it deletes its file and writes a new one ("anew"),
# or makes the file where there was none ("made").  Under Wine a file
# deleted while the run holds it is gone from its name at once, as NTFS's
# POSIX deletion (Windows 10 and later) does; NTFS's classic deletion keeps
# the name until the run's handle closes, and the manager's new file fails.
# The run must begin again and merge into the manager's version; the old
# version merged over it (or the source alone, over a file made meanwhile)
# would lose the save.  The manager here is a Unix watcher of the folder:
# what it does is what Wine makes of a Windows program's DeleteFile and
# CreateFile.
large=$scratch/large
python3 bench/generate.py --seed 5 --size-mb 8 --out "$large/case" >/dev/null || { fail "no large case"; finish; }
large_exe=$(install_zevrin "$large")
cp "$large/case/Zevrin.dat" "$large/"
printf '[Manager Saved]\r\nSavedAt=2\r\n' >"$large/manager.ini"
posix_large=$large/posix
mkdir -p "$posix_large"
cp "$ZEVRIN_POSIX_BUILD/src/zevrin" "$large/case/Zevrin.dat" "$posix_large/"
cp "$large/manager.ini" "$posix_large/target.ini"
"$posix_large/zevrin" "$large/case/source.ini|$posix_large/target.ini|$large/case/selection.txt|/SILENT" </dev/null >/dev/null 2>&1
cmp -s "$posix_large/target.ini" "$large/manager.ini" && { fail "the POSIX zevrin did not merge the large case"; finish; }
# save_anew DIR: once a work file appears in DIR, the manager's version
# takes the target's name anew; prints "saved" then, "missed" when the
# run ended first.
save_anew() {
  for _ in $(seq 6000); do
    if compgen -G "$1/[0-9][0-9][0-9][0-9][0-9]" >/dev/null; then
      rm -f "$1/target.ini"
      cp "$large/manager.ini" "$1/target.ini"
      echo saved
      return
    fi
    [[ -e $1/ended ]] && break
    sleep 0.005
  done
  echo missed
}
for mode in anew made; do
  dir=$large/$mode
  mkdir -p "$dir"
  [[ $mode == anew ]] && cp "$large/case/target.ini" "$dir/target.ini"
  save_anew "$dir" >"$large/saver-$mode" &
  saver=$!
  zevrin_run "$large_exe" "$(wine_path "$large/case/source.ini")|$(wine_path "$dir/target.ini")|$(wine_path "$large/case/selection.txt")|/SILENT /LOG=$(wine_path "$large/log-$mode.txt")"
  status=$?
  touch "$dir/ended"
  wait "$saver"
  rm -f "$dir/ended"
  ((status == 0)) || fail "saved $mode: exit code $status"
  [[ $(cat "$large/saver-$mode") == saved ]] || { fail "saved $mode: the run ended before the manager saved"; continue; }
  if cmp -s "$dir/target.ini" "$posix_large/target.ini"; then
    pass "saved $mode during the run: the run began again and merged the manager's version"
  elif grep -q '^\[Manager Saved\]' "$dir/target.ini"; then
    fail "saved $mode: the manager's version is there, but not merged as the POSIX zevrin merges it"
  else
    fail "saved $mode during the run: the manager's save is lost ($(grep -a '^  outcome: ' "$large/log-$mode.txt" | tr -d '\r'))"
  fi
  only_entries "saved $mode: nothing left beside the target" "$dir" target.ini
done
finish
