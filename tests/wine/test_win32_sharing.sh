#!/bin/bash
# Zevrin.exe among other programs on one machine (probes/hold.exe stands
# for them, probes/hold_lock.exe for another run):
# - a target held by another program while it is replaced: replaced when the
#   holder lets go within the retry; otherwise left with its bytes and
#   attributes, and nothing left beside it (Wine refuses to rename over a
#   file that any handle holds, even one that shares its deletion);
# - a selection list or catalogue held without sharing: the run changes
#   nothing; held for a moment only: the run waits and merges;
# - several Zevrin.exe at once into one target, each with its own product:
#   every product's sections arrive, whole;
# - a run that dies holding the lock does not block the next one.
set -uo pipefail
source tests/wine/lib.sh
source tests/wine/files_lib.sh

use_example sharing

# hold NAME FILE SHARE: starts hold.exe on FILE and waits until it holds it;
# `release NAME` lets it go.
hold() {
  rm -f "$scratch/ready-$1" "$scratch/release-$1"
  wine "$ZEVRIN_PROBES/hold.exe" "$(wine_path "$2")" "$3" "$(wine_path "$scratch/ready-$1")" \
    "$(wine_path "$scratch/release-$1")" </dev/null &
  holders+=($!)
  eval "holder_$1=$!"
  for _ in $(seq 300); do
    [[ -e $scratch/ready-$1 ]] && return 0
    sleep 0.1
  done
  fail "hold.exe did not take $2"
  return 1
}
release() {
  touch "$scratch/release-$1"
  local job_var=holder_$1
  wait "${!job_var}"
}

# inputs NAME: a fresh copy of the example's inputs in SCRATCH/NAME.
inputs() {
  rm -rf "${scratch:?}/$1"
  put_inputs "$scratch/$1"
  printf '%s' "$scratch/$1"
}

# start DIR: starts a silent run on DIR's inputs; `zevrin_job` is its job.
start() {
  zevrin_start "$exe" "$(wine_path "$1/source.ini")|$(wine_path "$1/target.ini")|$(wine_path "$1/selection.txt")|/SILENT"
}

# ended WHAT: waits for the run started last; a check of its exit code.
ended() {
  wait "$zevrin_job"
  local status=$?
  ((status == 0)) || fail "$1: exit code $status"
}

# ---- The target held while it is replaced -----------------------------------------
WHOLE=read-write  # a holder that shares reading and writing, not deletion
for holder in all "$WHOLE" none; do
  dir=$(inputs "target-$holder")
  hold target "$dir/target.ini" "$holder" || continue
  before=$(snapshot "$dir" files)
  start "$dir"
  ended "target held, sharing $holder"
  after=$(snapshot "$dir" files)
  release target
  if [[ $after == "$before" ]]; then
    pass "a target held sharing $holder keeps its bytes and attributes, and nothing is left beside it"
  else
    fail "target held sharing $holder: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | head -n 4 | tr '\n' ' ')"
  fi
  only_entries "sharing $holder: nothing left beside the target" "$dir" source.ini selection.txt target.ini
done

# Held until the work file exists, then let go: the replacement, tried
# again for about two seconds, goes through.
dir=$(inputs target-let-go)
hold target "$dir/target.ini" "$WHOLE" && {
  start "$dir"
  for _ in $(seq 200); do
    compgen -G "$dir/[0-9][0-9][0-9][0-9][0-9]" >/dev/null && break
    kill -0 "$zevrin_job" 2>/dev/null || break
    sleep 0.05
  done
  sleep 0.3
  release target
  ended "target let go"
  same_bytes "a target let go during the replacement's retry is replaced" "$dir/target.ini" "$expected"
  only_entries "nothing left beside the target let go" "$dir" source.ini selection.txt target.ini
}

# ---- Inputs held without sharing ------------------------------------------------------
for input in selection catalogue; do
  dir=$(inputs "$input-held")
  held=$dir/selection.txt
  [[ $input == catalogue ]] && held=$bin/Zevrin.dat
  hold "$input" "$held" none || continue
  before=$(snapshot "$dir")
  start "$dir"
  ended "$input held"
  after=$(snapshot "$dir")
  release "$input"
  [[ $after == "$before" ]] && pass "a $input held without sharing: the run changes nothing" ||
    fail "$input held: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | head -n 4 | tr '\n' ' ')"

  # Held for a moment only (a scanner that has just seen the file): the
  # open is tried again and the run merges.
  dir=$(inputs "$input-moment")
  held=$dir/selection.txt
  [[ $input == catalogue ]] && held=$bin/Zevrin.dat
  hold "$input" "$held" none || continue
  start "$dir"
  sleep 1
  release "$input"
  ended "$input held for a moment"
  same_bytes "a $input held for a moment: the run waits for it" "$dir/target.ini" "$expected"
done

# ---- Several runs at once into one target ------------------------------------------------
# Product K brings a foreign section and a vendor section whose one filter
# the catalogue gives to a selected component.  Whatever order the runs
# take, the target ends with every product's sections, once and whole: the
# sections of a POSIX merge of all products one after the other.
products=8
shared=$scratch/shared
mkdir -p "$shared/posix" "$shared/wine"
cp "$example/target.ini" "$shared/posix/target.ini"
make_products "$shared" "$products" "$bin" "$shared/posix/target.ini"
expected_sections=$(sections "$shared/posix/target.ini")

# concurrent MODE ROUND: all products at once into a fresh copy of the
# example's target.  With MODE "held", the target's lock is held until
# every run has started, so that they all meet at it.
concurrent() {
  local mode=$1 round=$2 target=$shared/wine/target.ini jobs=() k
  cp "$example/target.ini" "$target"
  if [[ $mode == held ]]; then
    rm -f "$scratch/ready-lock" "$scratch/release-lock"
    wine "$ZEVRIN_PROBES/hold_lock.exe" "$(wine_path "$target")" "$(wine_path "$scratch/ready-lock")" \
      "$(wine_path "$scratch/release-lock")" </dev/null &
    holders+=($!)
    local lock_job=$!
    for _ in $(seq 300); do
      [[ -e $scratch/ready-lock ]] && break
      sleep 0.1
    done
  fi
  rm -f "$shared"/log-*.txt
  for k in $(seq "$products"); do
    zevrin_start "$exe" "$(wine_path "$shared/source-$k.ini")|$(wine_path "$target")|$(wine_path "$shared/selection.txt")|/SILENT /LOG=$(wine_path "$shared/log-$k.txt")"
    jobs+=("$zevrin_job")
  done
  if [[ $mode == held ]]; then
    sleep 3
    touch "$scratch/release-lock"
    wait "$lock_job"
  fi
  local status=0 job
  for job in "${jobs[@]}"; do wait "$job" || status=$?; done
  ((status == 0)) || fail "$mode round $round: a run's exit code is $status"
  if [[ $(sections "$target") == "$expected_sections" ]]; then
    pass "$products runs at once ($mode, round $round): every product's sections, once and whole"
  else
    fail "$products runs at once ($mode, round $round): $(diff <(echo "$expected_sections") <(sections "$target") | grep -c '^[<>]') section lines differ"
    diff <(echo "$expected_sections") <(sections "$target")
    # What each run whose registration did not arrive said about itself.
    for k in $(seq "$products"); do
      grep -q "FilterNo1=PK$k," "$target" || { echo "--- run of product $k:"; cat "$shared/log-$k.txt" 2>/dev/null || echo "(no log)"; }
    done
  fi
  only_entries "$mode round $round: nothing left beside the target" "$shared/wine" target.ini
}
for round in 1 2; do
  concurrent free "$round"
  concurrent held "$round"
done
cp "$example/Zevrin.dat" "$bin/"

# ---- A run that dies holding the lock ---------------------------------------------------------
dir=$(inputs abandoned)
rm -f "$scratch/ready-lock" "$scratch/release-lock"
wine "$ZEVRIN_PROBES/hold_lock.exe" "$(wine_path "$dir/target.ini")" "$(wine_path "$scratch/ready-lock")" \
  "$(wine_path "$scratch/release-lock")" abandon </dev/null &
holders+=($!)
lock_job=$!
for _ in $(seq 300); do
  [[ -e $scratch/ready-lock ]] && break
  sleep 0.1
done
start "$dir"
sleep 2
if kill -0 "$zevrin_job" 2>/dev/null; then
  pass "a run waits while the lock is held"
else
  fail "the run did not wait for the lock"
fi
touch "$scratch/release-lock"
wait "$lock_job"
ended "abandoned lock"
same_bytes "the lock of a run that died is taken over" "$dir/target.ini" "$expected"
only_entries "a run that died holding the lock leaves no lock file" "$dir" source.ini selection.txt target.ini
finish
