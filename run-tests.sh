#!/bin/bash
# Installs what the tests need (Debian packages), builds every preset and runs
# every test through CTest: unit tests and fixture cases on POSIX, the same
# with AddressSanitizer and UndefinedBehaviorSanitizer, the safety tests
# (killed runs, a full disk, overlapping runs, another user at the work
# file, odd targets and inputs, the durability steps under strace, the log
# path attacked, a reader at the lock, caught signals, new folders, UTF-16
# lists, a run that may set only the group; these need root), the fuzzers
# for a bounded time, and the Windows program under Wine.  The tests run side
# by side; docs/testing.md says how to run one suite or one test.  Exits
# nonzero when anything failed.
#   ZEVRIN_FUZZ_SECONDS   seconds per fuzz target (default 60)
#   ZEVRIN_TEST_JOBS      tests at a time (default: the number of processors)
set -uo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)
failed=()

step() {
  local name=$1
  shift
  echo
  echo "=== $name"
  local started=$SECONDS
  if "$@"; then
    echo "=== $name: passed ($((SECONDS - started)) s)"
  else
    echo "=== $name: FAILED ($((SECONDS - started)) s)"
    failed+=("$name")
  fi
}

build() {
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j"$jobs"
}

step "install the test dependencies" bash tools/install-deps.sh
((${#failed[@]} == 0)) || { echo "installing the test dependencies failed"; exit 1; }

step "build (POSIX)" build default
step "build (sanitizers)" build asan
step "build (fuzzers)" build fuzz
step "build (Windows)" build windows
step "every test (ctest)" ctest --test-dir build/default -j"${ZEVRIN_TEST_JOBS:-$jobs}" --output-on-failure

echo
if ((${#failed[@]} > 0)); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All tests passed."
