#!/bin/bash
# /LOG=path with Zevrin.exe: the block a run appends, the outcome it names,
# two runs appending to one file whose path holds blanks (quoted), a log path
# that cannot be written, and the target's bytes the same with and without
# the log.
set -uo pipefail
source tests/wine/lib.sh

use_scratch run_log
exe=$(install_zevrin "$scratch")
cp examples/Zevrin.dat "$scratch/Zevrin.dat"
mkdir -p "$scratch/Setup Logs" "$scratch/a directory"

fields() {  # TARGET_NAME: the three file fields of the example run
  printf '%s|%s|%s' "$(wine_path examples/source.ini)" "$(wine_path "$scratch/$1")" \
    "$(wine_path examples/selection.txt)"
}

# Without the log: the bytes every logged run must give too.
cp examples/target.ini "$scratch/plain.ini"
zevrin_run "$exe" "$(fields plain.ini)|/SILENT" || fail "exit code $? without /LOG"
[[ -z $(find "$scratch" -name '*.log') ]] || fail "a run without /LOG wrote a log"

log="$scratch/Setup Logs/zevrin.log"
for run in 1 2; do
  cp examples/target.ini "$scratch/logged.ini"
  zevrin_run "$exe" "$(fields logged.ini)|/SILENT /LOG=\"$(wine_path "$log")\"" || fail "exit code $? with /LOG"
  cmp -s "$scratch/plain.ini" "$scratch/logged.ini" || fail "run $run: the target differs with /LOG"
done
[[ -f $log ]] || fail "no log at a quoted path with blanks"
text=$(tr -d '\r' <"$log")
blocks=$(grep -c '^Zevrin 1.0 run at ' <<<"$text")
[[ $blocks == 2 ]] || fail "two runs gave $blocks blocks"
for line in \
  "  source: found, $(stat -c %s examples/source.ini) bytes" \
  '  catalogue: found, 99 bytes, 5 entries' \
  '  vendor entry [ZANTO Import Filters] ZSHT02: kept, the target already registers it' \
  '  vendor entry [ZANTO Export Filters] ZPDF12: dropped, its component "PDF Export" is not selected' \
  "  outcome: the target was replaced ($(stat -c %s examples/target.ini) bytes before, $(stat -c %s "$scratch/plain.ini") bytes now)"; do
  grep -qxF -- "$line" <<<"$text" || fail "the log lacks: $line"
done
[[ $(grep -c $'\r$' "$log") == $(wc -l <"$log") ]] || fail "a log line does not end in CR LF"

# A missing source: the outcome says so.
missing_log=$scratch/missing.log
zevrin_run "$exe" "$(wine_path "$scratch/none.ini")|$(wine_path "$scratch/x.ini")||/SILENT /LOG=$(wine_path "$missing_log")"
grep -q 'outcome: the target was left as it was: the source is missing' "$missing_log" ||
  fail "a missing source is not named in the log"

# A log path that is a directory: the run is the same, and exits 0.
cp examples/target.ini "$scratch/unlogged.ini"
zevrin_run "$exe" "$(fields unlogged.ini)|/SILENT /LOG=\"$(wine_path "$scratch/a directory")\"" ||
  fail "exit code $? with an unwritable log"
cmp -s "$scratch/plain.ini" "$scratch/unlogged.ini" || fail "an unwritable log changed the target's bytes"

# Six runs at once append to one log: six whole blocks, none interleaved.
shared_log=$scratch/shared.log
jobs=()
for run in 1 2 3 4 5 6; do
  cp examples/target.ini "$scratch/at-once-$run.ini"
  zevrin_start "$exe" "$(fields "at-once-$run.ini")|/SILENT /LOG=$(wine_path "$shared_log")"
  jobs+=("$zevrin_job")
done
for job in "${jobs[@]}"; do wait "$job" || fail "a run at once exited $?"; done
python3 - "$shared_log" <<'PY' || fail "the blocks of runs at once are not whole"
import sys
data = open(sys.argv[1], "rb").read()
blocks = data.decode("latin-1").split("\r\n\r\n")
whole = blocks[-1] == "" and len(blocks) == 7 and all(
    lines[0].startswith("Zevrin 1.0 run at ") and lines[-1].startswith("  outcome: ") and
    sum(line.startswith("Zevrin 1.0 run at ") for line in lines) == 1
    for lines in (block.split("\r\n") for block in blocks[:-1]))
if not whole:
    # What each piece begins and ends with, for the report.
    print(f"{len(data)} bytes, {len(blocks) - 1} blank-line ends, {data.count(b'Zevrin 1.0 run at ')} heads")
    for block in blocks:
        lines = block.split("\r\n")
        print(f"  {len(lines)} lines: {lines[0][:70]!r} ... {lines[-1][:70]!r}")
    sys.exit(1)
PY

((failures == 0)) && pass "the log of Zevrin.exe"
finish
