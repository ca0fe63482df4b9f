#!/bin/bash
# How Zevrin.exe puts its new version in place, with others at work on the
# machine:
# - a program that holds the work file without sharing its deletion (a
#   virus scanner) for longer than the retry: the target stays whole and the
#   log says that it was left as it was; when someone else has removed the
#   old target meanwhile, the work file, now the only copy, is kept and the
#   log names it;
# - a read-only, hidden, system target keeps its attributes through runs
#   that change nothing (a selection list that is a folder, a UTF-16
#   source), and a run that replaces it gives it normal attributes;
# - folders made for a missing target are removed again by a run that then
#   changes nothing.
set -uo pipefail
source tests/wine/lib.sh
source tests/wine/files_lib.sh

use_example replace

# attributes FILE [MASK]: FILE's attributes in four hex digits ("missing"),
# after setting them to MASK.
attributes() { wine "$ZEVRIN_PROBES/attributes.exe" "$(wine_path "$1")" ${2:+"$2"} </dev/null | tr -d '\r'; }

# run DIR [SELECTION]: a silent run on DIR's inputs with a log in DIR/log.txt.
run() {
  zevrin_run "$exe" "$(wine_path "$1/source.ini")|$(wine_path "$1/target.ini")|$(wine_path "${2:-$1/selection.txt}")|/SILENT /LOG=$(wine_path "$1/log.txt")"
}

# outcome DIR: the outcome line of the log's last block.
outcome() { grep -a '^  outcome: ' "$1/log.txt" | tail -n 1 | tr -d '\r'; }

# work_files DIR: the five-digit names in DIR.
work_files() { (cd "$1" && compgen -G '[0-9][0-9][0-9][0-9][0-9]'); }

# ---- The work file held by another program ------------------------------------------
# A merge large enough that the holder opens the work file while it is
# being written.
big=$scratch/big
python3 bench/generate.py --seed 3 --size-mb 8 --out "$big/case" >/dev/null || { fail "no large case"; finish; }
big_bin=$big/bin
mkdir -p "$big_bin"
big_exe=$(install_zevrin "$big_bin")
cp "$big/case/Zevrin.dat" "$big_bin/"
cp "$big/case/target.ini" "$big/final.ini"
zevrin_run "$big_exe" "$(wine_path "$big/case/source.ini")|$(wine_path "$big/final.ini")|$(wine_path "$big/case/selection.txt")|/SILENT"
cmp -s "$big/final.ini" "$big/case/target.ini" && fail "the large merge changes nothing"

# held CASE [vanish]: a run into a copy of the large target whose work file
# hold_work.exe holds (and, with "vanish", whose old target it deletes once
# it holds the work file) until the run has ended.
held() {
  local dir=$big/$1
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$big/case/target.ini" "$dir/target.ini"
  rm -f "$scratch/ready-work" "$scratch/ready-work.watching" "$scratch/release-work"
  local vanish=()
  [[ ${2:-} == vanish ]] && vanish=("$(wine_path "$dir/target.ini")")
  wine "$ZEVRIN_PROBES/hold_work.exe" "$(wine_path "$dir")" "$(wine_path "$scratch/ready-work")" \
    "$(wine_path "$scratch/release-work")" "${vanish[@]}" </dev/null &
  local holder=$!
  holders+=("$holder")
  # Started together, the run may finish before Wine has started the holder.
  wait_for "$scratch/ready-work.watching" || fail "$1: hold_work.exe did not start"
  zevrin_run "$big_exe" "$(wine_path "$big/case/source.ini")|$(wine_path "$dir/target.ini")|$(wine_path "$big/case/selection.txt")|/SILENT /LOG=$(wine_path "$dir/log.txt")"
  local status=$?
  ((status == 0)) || fail "$1: exit code $status"
  [[ -e $scratch/ready-work ]] || fail "$1: hold_work.exe never held the work file"
  # What the run left, seen while the holder still holds the work file.
  left_outcome=$(outcome "$dir")
  left_work=$(work_files "$dir")
  touch "$scratch/release-work"
  wait "$holder"
}

held whole
dir=$big/whole
echo "log:$left_outcome"
same_bytes "a held work file: the target keeps its old bytes" "$dir/target.ini" "$big/case/target.ini"
if [[ $left_outcome == "  outcome: the target was left as it was: its new version could not be written: the new version could not be put in place: "* ]]; then
  pass "a held work file: the log says the target was left as it was, and why"
else
  fail "a held work file: the log says '$left_outcome'"
fi
# The work file that its holder kept from being deleted is all that is
# left; the next run merges into the whole target.
for name in $left_work; do rm -f "$dir/$name"; done
zevrin_run "$big_exe" "$(wine_path "$big/case/source.ini")|$(wine_path "$dir/target.ini")|$(wine_path "$big/case/selection.txt")|/SILENT"
same_bytes "after a held work file, the next run gives the final bytes" "$dir/target.ini" "$big/final.ini"

held vanish vanish
dir=$big/vanish
echo "log:$left_outcome"
[[ -e $dir/target.ini ]] && fail "the old target was not removed by the holder: the case shows nothing"
work=$(work_files "$dir" | head -n 1)
if [[ -n $work ]] && cmp -s "$dir/$work" "$big/final.ini"; then
  pass "the old target gone and the work file held: the work file, holding the new version, is kept"
else
  fail "the old target gone and the work file held: no work file with the new version (left: ${work:-none})"
fi
if [[ -n $work && $left_outcome == "  outcome: the target is missing; its new version is in $(wine_path "$dir/$work"): the new version could not be put in place: "* ]]; then
  pass "the old target gone: the log says that it is missing and where the new version is"
else
  fail "the old target gone: the log says '$left_outcome'"
fi

# ---- Attributes change only with the target -------------------------------------------
marks=0007  # read-only, hidden, system (Wine adds archive)
for case in selection-folder utf16-source replaced; do
  dir=$scratch/attributes-$case
  put_inputs "$dir"
  selection=$dir/selection.txt
  if [[ $case == selection-folder ]]; then
    selection=$dir/selection-folder
    mkdir -p "$selection"
  elif [[ $case == utf16-source ]]; then
    printf '\xff\xfe[\0A\0]\0\r\0\n\0' >"$dir/source.ini"
  fi
  set_to=$(attributes "$dir/target.ini" 7)
  [[ $set_to != missing ]] && (( (0x$set_to & 0x$marks) == 0x$marks )) ||
    { fail "$case: the target's attributes could not be set ($set_to)"; continue; }
  before=$(snapshot "$dir" files)
  run "$dir" "$selection" || fail "$case: exit code $?"
  now=$(attributes "$dir/target.ini")
  if [[ $case == replaced ]]; then
    attributes "$dir/target.ini" 0 >/dev/null
    same_bytes "a read-only, hidden, system target is replaced" "$dir/target.ini" "$expected"
    if [[ $now != missing ]] && (( (0x$now & 0x$marks) == 0 )); then
      pass "the replaced target has normal attributes ($now)"
    else
      fail "the replaced target has attributes $now"
    fi
    continue
  fi
  after=$(snapshot "$dir" files)
  attributes "$dir/target.ini" 0 >/dev/null
  [[ $(outcome "$dir") == "  outcome: the target was left as it was"* ]] || fail "$case: the run did not end without replacing: $(outcome "$dir")"
  [[ $now == "$set_to" ]] && pass "$case: a run that changes nothing keeps read-only, hidden and system" ||
    fail "$case: the target's attributes went from $set_to to $now"
  # The log is the only file that may have changed.
  diff <(grep -v ' ./log.txt$' <<<"$before") <(grep -v ' ./log.txt$' <<<"$after") >/dev/null &&
    pass "$case: nothing but the log changed" ||
    fail "$case: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | grep -v log.txt | head -n 4 | tr '\n' ' ')"
done

# ---- A target with other names -------------------------------------------------------------
# A read-only, hidden, system target with two more names (hard links), one
# beside it and one in another folder: attributes belong to the file, so
# the clearing for the rename reaches every name of it.  Replaced: the
# other names keep the old file, its bytes and its attributes, and the
# target alone is new.  Held by another program for longer than the retry
# (probes/hold.exe, sharing everything): every name keeps the bytes and the
# attributes.  Either way nothing else is left beside the target.  (Windows
# and Wine alike: Wine keeps read-only in the Unix mode and the others in
# an extended attribute, both of the inode.)
for case in replaced held; do
  dir=$scratch/linked-$case
  put_inputs "$dir"
  mkdir -p "$dir/elsewhere"
  ln "$dir/target.ini" "$dir/other.ini"
  ln "$dir/target.ini" "$dir/elsewhere/third.ini"
  set_to=$(attributes "$dir/target.ini" 7)
  [[ $set_to != missing ]] && (( (0x$set_to & 0x$marks) == 0x$marks )) ||
    { fail "linked, $case: the target's attributes could not be set ($set_to)"; continue; }
  if [[ $case == held ]]; then
    rm -f "$scratch/ready-linked" "$scratch/release-linked"
    wine "$ZEVRIN_PROBES/hold.exe" "$(wine_path "$dir/target.ini")" all "$(wine_path "$scratch/ready-linked")" \
      "$(wine_path "$scratch/release-linked")" </dev/null &
    holder=$!
    holders+=("$holder")
    wait_for "$scratch/ready-linked" || { fail "linked, held: hold.exe did not take the target"; continue; }
  fi
  run "$dir" || fail "linked, $case: exit code $?"
  if [[ $case == held ]]; then
    touch "$scratch/release-linked"
    wait "$holder"
    [[ $(outcome "$dir") == "  outcome: the target was left as it was"* ]] ||
      fail "linked, held: the run did not end without replacing: $(outcome "$dir")"
    now=$(attributes "$dir/target.ini")
    [[ $now == "$set_to" ]] && pass "linked, held: the target keeps its attributes" ||
      fail "linked, held: the target's attributes went from $set_to to $now"
  else
    same_bytes "linked, replaced: the target is merged" "$dir/target.ini" "$expected"
  fi
  for name in other.ini elsewhere/third.ini; do
    now=$(attributes "$dir/$name")
    [[ $now == "$set_to" ]] && pass "linked, $case: $name keeps read-only, hidden and system" ||
      fail "linked, $case: $name's attributes went from $set_to to $now"
    same_bytes "linked, $case: $name keeps the old bytes" "$dir/$name" "$example/target.ini"
  done
  attributes "$dir/target.ini" 0 >/dev/null
  only_entries "linked, $case: nothing else beside the target" "$dir" elsewhere log.txt other.ini selection.txt \
    source.ini target.ini
done

# ---- Folders made for nothing --------------------------------------------------------------
dir=$scratch/folders
put_inputs "$dir" no-target
printf '\xff\xfe[\0A\0]\0\r\0\n\0' >"$dir/source.ini"
zevrin_run "$exe" "$(wine_path "$dir/source.ini")|$(wine_path "$dir/new1/new2/new3/target.ini")|$(wine_path "$dir/selection.txt")|/SILENT /LOG=$(wine_path "$dir/log.txt")"
[[ $(outcome "$dir") == "  outcome: the target was left as it was: the source is UTF-16 text" ]] ||
  fail "a UTF-16 source into new folders: $(outcome "$dir")"
only_entries "a run that changes nothing removes the folders it made for the target" "$dir" log.txt selection.txt source.ini
# The same run with a source it can merge: the folders and the target stay.
put_inputs "$dir" no-target
zevrin_run "$exe" "$(wine_path "$dir/source.ini")|$(wine_path "$dir/new1/new2/new3/target.ini")|$(wine_path "$dir/selection.txt")|/SILENT"
[[ -f $dir/new1/new2/new3/target.ini ]] && pass "a run that merges keeps the folders it made" ||
  fail "a run into new folders made no target"
finish
