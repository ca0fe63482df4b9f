#!/bin/bash
# The /LOG path of Zevrin.exe where it must not be written, and the inputs
# that are pipes:
# - a log path that names the source, the selection list, Zevrin.dat, the
#   running Zevrin.exe or the target, spelled otherwise (forward slashes, another letter case):
#   that file keeps its bytes, and the target is the merge of a run without
#   /LOG;
# - a log path that is a device (NUL, COM1) or a FIFO: the run ends at once
#   and the merge is the same (this Wine shows a Unix symbolic link as the
#   file it names, not as a reparse point, so a link at the log path cannot
#   be tried here);
# - a selection list, a target and a Zevrin.dat that are FIFOs (pipes to
#   Windows, which GetFileType tells from disk files): the run changes
#   nothing, and a source that is one ends the run as a missing one does.
set -uo pipefail
source tests/wine/lib.sh
source tests/wine/files_lib.sh

use_scratch log_safety
bin=$scratch/bin
mkdir -p "$bin"
exe=$(install_zevrin "$bin")
cp "$example/Zevrin.dat" "$bin/"
inputs=$scratch/inputs
put_inputs "$inputs"
merged=$(posix_result "$scratch") || { fail "no POSIX result to compare with"; finish; }
limit=20

# run_logged LABEL LOG_TEXT: the example run with /LOG=LOG_TEXT into a fresh
# copy of the target; it must end within the limit, with exit 0, and merge.
run_logged() {
  local label=$1 log=$2 status
  cp "$example/target.ini" "$inputs/target.ini"
  timeout "$limit" bash -c 'source tests/wine/lib.sh; zevrin_run "$@"' _ "$exe" \
    "$(wine_path "$inputs/source.ini")|$(wine_path "$inputs/target.ini")|$(wine_path "$inputs/selection.txt")|/SILENT /LOG=\"$log\""
  status=$?
  ((status == 0)) || fail "$label: exit code $status (124: no end within $limit s)"
  cmp -s "$inputs/target.ini" "$merged" && pass "$label: the target is the merge" ||
    fail "$label: the target is not the merge of a run without /LOG"
}

# The run's own files, spelled otherwise.
for file in "$inputs/source.ini" "$inputs/selection.txt" "$bin/Zevrin.dat" "$exe" "$inputs/target.ini"; do
  name=${file##*/}
  before=$(cat "$file" | sha256sum)
  [[ $name == target.ini ]] && before=$(sha256sum <"$merged")
  slashes=$(wine_path "$file" | tr '\\' '/')
  upper=$(wine_path "$file" | sed "s/$name\$/${name^^}/")
  for spelled in "$slashes" "$upper"; do
    run_logged "the log is $name as $spelled" "$spelled"
    [[ $(sha256sum <"$file") == "$before" ]] && pass "the log is $name as $spelled: it keeps its bytes" ||
      fail "the log is $name as $spelled: the block was written into it"
  done
done

# Devices and a FIFO at the log path.
run_logged "the log is NUL" "NUL"
run_logged "the log is COM1" "COM1"
mkfifo "$scratch/fifo.log"
run_logged "the log is a FIFO without a reader" "$(wine_path "$scratch/fifo.log")"

# Inputs that are FIFOs, fed by a writer: Windows sees a pipe, which is no
# disk file.  A source that is one ends the run as a missing source does:
# the target keeps its bytes; any other field makes the run change nothing.
for field in source selection catalogue target; do
  cp "$example/target.ini" "$inputs/target.ini"
  fifo=$scratch/$field.fifo
  rm -f "$fifo"
  mkfifo "$fifo"
  fields=("$(wine_path "$inputs/source.ini")" "$(wine_path "$inputs/target.ini")" "$(wine_path "$inputs/selection.txt")")
  feed=$inputs/$field.bytes
  case $field in
    source) fields[0]=$(wine_path "$fifo"); cp "$inputs/source.ini" "$feed" ;;
    selection) fields[2]=$(wine_path "$fifo"); cp "$inputs/selection.txt" "$feed" ;;
    target) fields[1]=$(wine_path "$fifo"); cp "$example/target.ini" "$feed" ;;
    catalogue) rm -f "$bin/Zevrin.dat"; mkfifo "$bin/Zevrin.dat"; fifo=$bin/Zevrin.dat; cp "$example/Zevrin.dat" "$feed" ;;
  esac
  # The writer waits for a reader; it is ended below, read or not.
  (exec 3>"$fifo"; cat "$feed" >&3) 2>/dev/null &
  writer=$!
  timeout "$limit" bash -c 'source tests/wine/lib.sh; zevrin_run "$@"' _ "$exe" "${fields[0]}|${fields[1]}|${fields[2]}|/SILENT"
  status=$?
  kill "$writer" 2>/dev/null
  # A writer still waiting for a reader needs one to go.
  timeout 2 cat "$fifo" >/dev/null 2>&1
  wait "$writer" 2>/dev/null
  ((status == 0)) && pass "a FIFO as the $field: exit 0 within $limit s" || fail "a FIFO as the $field: exit code $status"
  if [[ $field == target ]]; then
    [[ -p $fifo ]] && pass "a FIFO as the target: it stays a FIFO" || fail "a FIFO as the target was replaced"
  else
    cmp -s "$inputs/target.ini" "$example/target.ini" && pass "a FIFO as the $field: the target keeps its bytes" ||
      fail "a FIFO as the $field: the target was changed (the pipe was read as a file)"
  fi
  if [[ $field == catalogue ]]; then
    rm -f "$bin/Zevrin.dat"
    cp "$example/Zevrin.dat" "$bin/"
  fi
  rm -f "$fifo" "$feed"
done

finish
