#!/bin/bash
# Device names as the source, the target and the selection list: COM1
# (which this Wine maps to a serial port, whose reads never end), CON and
# NUL, and names of the device namespace in the "\\?\" form, which
# GetFullPathName leaves as they are: "\\?\COM1", "\\?\pipe\zevrin" (a
# named pipe on Windows; this Wine takes it for a file in the current
# directory).  Every run must end at once by itself, leave no window
# behind, touch no file and make no folder; it runs with its window shown,
# from a current directory of its own that must stay empty.
set -uo pipefail
source tests/wine/lib.sh
source tests/wine/files_lib.sh

scratch=$(make_scratch devices)
trap 'rm -rf "$scratch" "$scratch/../devices-run.pid"' EXIT
bin=$scratch/bin
mkdir -p "$bin" "$scratch/cwd"
exe=$(install_zevrin "$bin")
cp "$example/Zevrin.dat" "$bin/"
inputs=$scratch/inputs
put_inputs "$inputs"

source_ini=$(wine_path "$inputs/source.ini")
target_ini=$(wine_path "$inputs/target.ini")
selection=$(wine_path "$inputs/selection.txt")

# A run that waits for ever would hold its window; give it this long.
limit=20

for device in COM1 CON NUL '\\?\COM1' '\\?\pipe\zevrin'; do
  for field in source target selection; do
    fields=("$source_ini" "$target_ini" "$selection")
    case $field in
      source) fields[0]=$device ;;
      target) fields[1]=$device ;;
      selection) fields[2]=$device ;;
    esac
    what="$device as the $field"
    before=$(snapshot "$scratch")
    start=$(date +%s%N)
    pid_file=$scratch/../devices-run.pid
    rm -f "$pid_file"
    (cd "$scratch/cwd" && zevrin_start "$exe" "${fields[0]}|${fields[1]}|${fields[2]}|" "$pid_file" &&
      wait "$zevrin_job") &
    run=$!
    ended=
    for _ in $(seq $((limit * 10))); do
      kill -0 "$run" 2>/dev/null || { ended=1; break; }
      sleep 0.1
    done
    if [[ -z $ended ]]; then
      fail "$what: still running after $limit s"
      windows=$(wine "$ZEVRIN_PROBES/window_probe.exe" 2>/dev/null | tr -d '\r')
      [[ -n $windows ]] && fail "$what: its window is up: $(head -n 1 <<<"$windows")"
      # End this one run by its Windows process id.
      [[ -s $pid_file ]] && wine taskkill /F /PID "$((16#$(tr -d '\r\n' <"$pid_file")))" >/dev/null 2>&1
      wait "$run"
      continue
    fi
    wait "$run"
    status=$?
    took=$((($(date +%s%N) - start) / 1000000))
    ((status == 0)) && pass "$what: ended by itself in $took ms" || fail "$what: exit code $status"
    [[ -z $(wine "$ZEVRIN_PROBES/window_probe.exe" 2>/dev/null | tr -d '\r') ]] ||
      fail "$what: a window is left"
    after=$(snapshot "$scratch")
    if [[ $after == "$before" ]]; then
      pass "$what: no file touched, no folder made"
    else
      fail "$what: changed: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | head -n 4 | tr '\n' ' ')"
    fi
  done
done

# A device name in a folder that does not exist names the device too; the
# folder must not be made for it.
before=$(snapshot "$scratch")
(cd "$scratch/cwd" && zevrin_run "$exe" "$source_ini|$(wine_path "$inputs/new")\\NUL|$selection|/SILENT")
after=$(snapshot "$scratch")
[[ $after == "$before" ]] && pass "no folder is made for a device name" ||
  fail "a device name in a new folder: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | head -n 4 | tr '\n' ' ')"

# A stream of a file (NTFS's alternate data streams: "target.ini:zevrin";
# under Wine a file of that name) as the target, with its file there or
# missing, or as the log: never opened, so nothing is made, and the file
# whose stream it names keeps its bytes and everything else.  On Windows the
# lock file's name, "target.ini:zevrin.zevrin-lock", would be a stream of
# target.ini itself (making target.ini when it is missing, and giving it
# the lock file's DACL and times).
for stream in 'target.ini:zevrin' 'missing.ini:zevrin'; do
  before=$(snapshot "$scratch")
  (cd "$scratch/cwd" && zevrin_run "$exe" "$source_ini|$(wine_path "$inputs")\\$stream|$selection|/SILENT")
  after=$(snapshot "$scratch")
  [[ $after == "$before" ]] && pass "the stream $stream as the target: nothing opened, nothing made" ||
    fail "the stream $stream as the target: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | head -n 4 | tr '\n' ' ')"
done
logged=$scratch/logged
put_inputs "$logged"
(cd "$scratch/cwd" && zevrin_run "$exe" "$(wine_path "$logged/source.ini")|$(wine_path "$logged/target.ini")|$(wine_path "$logged/selection.txt")|/SILENT /LOG=$(wine_path "$logged/target.ini"):log")
cmp -s "$logged/target.ini" "$example/target.ini" && fail "a stream as the log: the run did not merge"
only_entries "a stream of the target as the log: not written" "$logged" source.ini selection.txt target.ini
finish
