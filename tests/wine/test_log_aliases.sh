#!/bin/bash
# A /LOG path that names one of the run's files through another name of its
# folder (a linked folder, the folder's 8.3 name), while that file is
# missing and the run ends early: the log must not be made at that name.
# Each run stops before it writes (its catalogue or its selection list is a
# folder), so only the log could create the file:
# - the missing target, and its lock file's name beside an existing target;
# - the missing selection list;
# - the missing Zevrin.dat, through another name of the program's folder.
set -uo pipefail
source tests/wine/lib.sh
source tests/wine/files_lib.sh

use_scratch log_aliases
limit=20

# The folder that holds the run's files, its 8.3 name and a link to it.
real="$scratch/Registration Folder"
mkdir -p "$real" "$scratch/a folder"
ln -s "Registration Folder" "$scratch/linked"
short=$(winepath -s "$(wine_path "$real")" 2>/dev/null | tr -d '\r')
if [[ -z $short || $short == "$(wine_path "$real")" ]]; then
  fail "no 8.3 name for $(wine_path "$real"): \"$short\""
  finish
fi
# wine_path resolves links: the linked name is spelled by hand.
aliases=("linked:$(wine_path "$scratch")\\linked" "8.3:$short")

# run_early LABEL SOURCE TARGET SELECTION LOG: a run with /LOG=LOG that
# ends before it writes; it must end within the limit with exit 0.
run_early() {
  local label=$1 status
  timeout "$limit" bash -c 'source tests/wine/lib.sh; zevrin_run "$@"' _ "$exe" \
    "$(wine_path "$2")|$(wine_path "$3")|$(wine_path "$4")|/SILENT /LOG=\"$5\""
  status=$?
  ((status == 0)) || fail "$label: exit code $status (124: no end within $limit s)"
}

# absent LABEL FILE: FILE is still missing after the run.
absent() {
  if [[ -e $2 ]]; then
    fail "$1: the log was written at ${2##*/}: $(head -c 60 "$2" | tr -d '\r' | head -n 1)"
    rm -f "$2"
  else
    pass "$1: nothing made at ${2##*/}"
  fi
}

# The program with a catalogue that cannot be read, in the run's folder.
bin=$real
exe=$(install_zevrin "$bin")
cp "$example/source.ini" "$real/"
cp "$example/selection.txt" "$real/"
mkdir "$real/Zevrin.dat"

for entry in "${aliases[@]}"; do
  kind=${entry%%:*}
  folder=${entry#*:}
  run_early "the log is the missing target through the $kind folder" \
    "$real/source.ini" "$real/target.ini" "$real/selection.txt" "$folder\\target.ini"
  absent "the log is the missing target through the $kind folder" "$real/target.ini"

  cp "$example/target.ini" "$real/target.ini"
  run_early "the log is the lock file's name through the $kind folder" \
    "$real/source.ini" "$real/target.ini" "$real/selection.txt" "$folder\\target.ini.zevrin-lock"
  absent "the log is the lock file's name through the $kind folder" "$real/target.ini.zevrin-lock"
  cmp -s "$real/target.ini" "$example/target.ini" &&
    pass "the log is the lock file's name through the $kind folder: the target keeps its bytes" ||
    fail "the log is the lock file's name through the $kind folder: the target changed"
  rm -f "$real/target.ini"

  # A log of its own name through the same folder is written.
  run_early "the log is run.log through the $kind folder" \
    "$real/source.ini" "$real/target.ini" "$real/selection.txt" "$folder\\run.log"
  grep -q "catalogue could not be read" "$real/run.log" 2>/dev/null &&
    pass "the log is run.log through the $kind folder: the block is there" ||
    fail "the log is run.log through the $kind folder: no block written"
  rm -f "$real/run.log"

  run_early "the log is the missing selection list through the $kind folder" \
    "$real/source.ini" "$real/target.ini" "$real/missing.txt" "$folder\\missing.txt"
  absent "the log is the missing selection list through the $kind folder" "$real/missing.txt"
done

# A missing catalogue; the selection list is a folder, so the run ends early.
rmdir "$real/Zevrin.dat"
for entry in "${aliases[@]}"; do
  kind=${entry%%:*}
  folder=${entry#*:}
  run_early "the log is the missing Zevrin.dat through the $kind folder" \
    "$real/source.ini" "$real/target.ini" "$scratch/a folder" "$folder\\Zevrin.dat"
  absent "the log is the missing Zevrin.dat through the $kind folder" "$real/Zevrin.dat"
  [[ -e $real/target.ini ]] && fail "the log is the missing Zevrin.dat through the $kind folder: a target was made"
done

finish
