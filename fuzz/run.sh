#!/bin/sh
# Builds the libFuzzer targets (the "fuzz" preset: clang, ASan, UBSan) and
# runs each for a bounded time, all at once, starting from the seed corpus
# in fuzz/corpus/<target>/ and the dictionary fuzz/zevrin.dict.
#
#   fuzz/run.sh [SECONDS [TARGET...]]   default 60 seconds, every target
#   fuzz/run.sh --no-build SECONDS TARGET...   the build is done (CTest's
#                             fuzz tests build it once, then run one each)
#
# Exits nonzero when a target finds a crash, a leak, undefined behaviour or
# a failed check; the input that did it is kept in build/fuzz/findings/ and
# printed in hex.  New corpus entries go to build/fuzz/corpus/, never into
# the repository.
set -eu

build_first=1
if [ "${1:-}" = --no-build ]; then
  build_first=0
  shift
fi
seconds=${1:-60}
[ "$#" -gt 0 ] && shift
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

targets=${*:-$(cat fuzz/targets.txt)}

build=build/fuzz
mkdir -p "$build"
if [ "$build_first" = 1 ] &&
  ! { cmake --preset fuzz && cmake --build --preset fuzz -j"$(nproc 2>/dev/null || echo 4)"; } \
    >"$build/build.log" 2>&1; then
  cat "$build/build.log"
  echo "fuzz: the build failed"
  exit 1
fi
mkdir -p "$build/findings" "$build/logs"
for target in $targets; do
  [ -x "$build/fuzz/${target}_fuzzer" ] || { echo "fuzz: no target $target in $build/fuzz"; exit 1; }
  rm -f "$build/findings/$target-"*
done
# The targets' scratch files, on tmpfs when there is one; removed at the end
# whatever happened.
scratch=$(mktemp -d /dev/shm/zevrin-fuzz-run.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
pids=""
for target in $targets; do
  mkdir -p "$build/corpus/$target"
  cp -n fuzz/corpus/"$target"/* "$build/corpus/$target/" 2>/dev/null || true
  mkdir -p "$scratch/$target"
  TMPDIR="$scratch/$target" "$build/fuzz/${target}_fuzzer" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=8192 \
    -dict=fuzz/zevrin.dict -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target-" \
    "$build/corpus/$target" >"$build/logs/$target.log" 2>&1 &
  pids="$pids $!:$target"
done

failed=0
for entry in $pids; do
  pid=${entry%%:*}
  target=${entry#*:}
  if wait "$pid"; then status=0; else status=$?; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$target.log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz $target: ${runs:-?} executions in ${seconds}s, no finding"
  else
    failed=1
    echo "fuzz $target: FINDING (exit $status) after ${runs:-?} executions; log: $build/logs/$target.log"
    grep -E "check failed|ERROR: |SUMMARY: |runtime error" "$build/logs/$target.log" | head -n 5 || true
    for artifact in "$build/findings/$target-"*; do
      [ -f "$artifact" ] || continue
      echo "  input $artifact:"
      od -An -tx1 -v "$artifact" | head -n 40
    done
  fi
done
exit "$failed"
