#!/bin/bash
# Zevrin.exe reads Zevrin.dat from the folder it started from, whatever
# happens to that folder's name while the run waits for its source (held by
# probes/hold.exe, as a program that has just written it may hold it; the
# run tries again for about two seconds):
# - the folder moved away and a new program put in its place, with no
#   catalogue or with another one (an upgrade of Zevrin itself): the run
#   merges with the catalogue it started with;
# - the folder removed: the catalogue cannot be read, and the run changes
#   nothing (it is not taken for a missing catalogue, with which the merge
#   would drop the selected filters).
set -uo pipefail
source tests/wine/lib.sh
source tests/wine/files_lib.sh

use_scratch program-folder
expected=$(posix_result "$scratch") || exit 1

# outcome DIR: the outcome line of the log's last block.
outcome() { grep -a '^  outcome: ' "$1/log.txt" | tail -n 1 | tr -d '\r'; }

# What happens to the program's folder once the run has started.
upgrade() {
  local bin=$1
  case $2 in
    moved-no-catalogue)
      mv "$bin" "$bin.old" && mkdir "$bin" && cp "$ZEVRIN_EXE" "$bin/Zevrin.exe" ;;
    moved-other-catalogue)
      mv "$bin" "$bin.old" && mkdir "$bin" && cp "$ZEVRIN_EXE" "$bin/Zevrin.exe" && : >"$bin/Zevrin.dat" ;;
    removed)
      rm -rf "$bin" ;;
  esac
}

for case in moved-no-catalogue moved-other-catalogue removed; do
  dir=$scratch/$case
  put_inputs "$dir"
  bin=$dir/bin
  exe=$(install_example "$bin")
  rm -f "$scratch"/ready-* "$scratch"/release-* "$scratch"/seen-*
  wine "$ZEVRIN_PROBES/hold.exe" "$(wine_path "$dir/source.ini")" none "$(wine_path "$scratch/ready-hold")" \
    "$(wine_path "$scratch/release-hold")" </dev/null &
  holders+=($!)
  hold_job=$!
  wait_for "$scratch/ready-hold" || { fail "$case: hold.exe did not take the source"; continue; }
  python3 tests/wine/watch_opens.py "$dir" source.ini 1 "$scratch/ready-watch" "$scratch/seen-open" &
  watch_job=$!
  wait_for "$scratch/ready-watch" || { fail "$case: the watcher did not start"; continue; }
  zevrin_start "$exe" "$(wine_path "$dir/source.ini")|$(wine_path "$dir/target.ini")|$(wine_path "$dir/selection.txt")|/SILENT /LOG=$(wine_path "$dir/log.txt")"
  run_job=$zevrin_job
  if wait "$watch_job"; then
    upgrade "$bin" "$case" || fail "$case: the folder could not be changed"
  else
    fail "$case: the run never tried to open its source"
  fi
  touch "$scratch/release-hold"
  wait "$hold_job"
  wait "$run_job"
  status=$?
  ((status == 0)) || fail "$case: exit code $status"
  echo "$case: $(grep -a '^  catalogue: ' "$dir/log.txt" | tail -n 1 | tr -d '\r')"
  if [[ $case == removed ]]; then
    same_bytes "$case: the target keeps its bytes" "$dir/target.ini" "$example/target.ini"
    [[ $(outcome "$dir") == "  outcome: the target was left as it was: the catalogue could not be read"* ]] &&
      pass "$case: the log says the catalogue could not be read" || fail "$case: $(outcome "$dir")"
  else
    same_bytes "$case: merged with the catalogue the run started with" "$dir/target.ini" "$expected"
  fi
done
finish
