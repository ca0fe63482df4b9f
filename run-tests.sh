#!/bin/bash
# Installs what the tests need (Debian packages) and runs every test:
# unit tests and fixture cases on POSIX, the same with AddressSanitizer and
# UndefinedBehaviorSanitizer, the safety tests (killed runs, a full disk,
# overlapping runs, another user at the work file, odd targets and inputs,
# the durability steps under strace, the log path attacked, a reader at the
# lock, caught signals, new folders, UTF-16 lists, a run that may set only
# the group; these need root), the fuzzers for a
# bounded time, and the Windows program under Wine.  Exits nonzero when
# anything failed.
#   ZEVRIN_FUZZ_SECONDS   seconds per fuzz target (default 60)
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

bash tools/install-deps.sh || { echo "installing the test dependencies failed"; exit 1; }

step "build (POSIX)" build default
step "unit tests (POSIX)" build/default/tests/zevrin_tests --gtest_brief=1
step "fixture cases (POSIX)" python3 tests/fixtures/run.py posix build/default/src/zevrin
step "--help, --version and /EXITCODE (POSIX)" python3 tests/app/posix_main_test.py build/default/src/zevrin
step "a product's life: install, modify, upgrade, repair, uninstall (POSIX)" python3 tests/lifecycle/lifecycle_test.py build/default/src/zevrin
step "build (sanitizers)" build asan
step "unit tests (sanitizers)" build/asan/tests/zevrin_tests --gtest_brief=1
step "fixture cases (sanitizers)" python3 tests/fixtures/run.py posix build/asan/src/zevrin
step "killed runs" bash tests/safety/kill_test.sh
step "no space, no permission" bash tests/safety/no_space_test.sh
step "overlapping runs" python3 tests/safety/concurrent_test.py
step "another user at the work file" python3 tests/safety/hostile_user_test.py
step "odd targets" python3 tests/safety/odd_targets_test.py
step "odd inputs" python3 tests/safety/odd_inputs_test.py
step "durability steps" python3 tests/safety/durability_test.py
step "the log path" python3 tests/safety/log_path_test.py
step "a reader at the lock" python3 tests/safety/lock_reader_test.py
step "caught signals" python3 tests/safety/signal_test.py
step "new folders" python3 tests/safety/new_folders_test.py
step "the log's memory" python3 tests/safety/log_memory_test.py
step "UTF-16 and marked lists" python3 tests/safety/marked_lists_test.py
step "a run that may set only the group" python3 tests/safety/group_only_test.py
step "fuzzing" bash fuzz/run.sh "${ZEVRIN_FUZZ_SECONDS:-60}"
step "Windows program under Wine" bash tests/wine/run.sh

echo
if ((${#failed[@]} > 0)); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All tests passed."
