# Helpers for tests/wine/test_*.sh (source this file).  They expect the
# environment that tests/wine/run.sh sets up.

# The path as a Windows program under Wine sees it: Z: and backslashes.
wine_path() {
  local path
  path=$(realpath -m -- "$1")
  printf 'Z:%s' "${path//\//\\}"
}

# A fresh directory for one test, removed when the test's shell exits.
make_scratch() {
  local dir
  mkdir -p "$ZEVRIN_WIN_BUILD/wine-scratch"
  dir=$(mktemp -d "$ZEVRIN_WIN_BUILD/wine-scratch/$1.XXXXXX")
  printf '%s' "$dir"
}

# use_scratch NAME: sets `scratch` to a fresh directory for the test and
# removes it when the test's shell exits, once the background jobs in
# `holders` (which a test adds to; each waits for its "release-*" file)
# have been let go and have ended, and the test's own `cleanup` (when it
# defines one) has run.
holders=()
use_scratch() {
  scratch=$(make_scratch "$1")
  trap 'end_scratch' EXIT
}
end_scratch() {
  local job
  touch "$scratch"/release-* 2>/dev/null
  for job in "${holders[@]}"; do wait "$job" 2>/dev/null; done
  [[ $(type -t cleanup) == function ]] && cleanup
  rm -rf "$scratch"
}

# use_lifecycle NAME REGISTRY [APP]: use_scratch NAME for a product's
# lifecycle under an installer: `life` holds its inputs and expected files,
# `registry` is the filter manager's file at REGISTRY in the scratch folder
# (its folder made), `app` the product's folder (APP, or "Program
# Files/Zevrin Example" in the scratch folder).
use_lifecycle() {
  use_scratch "$1"
  life=tests/lifecycle
  registry="$scratch/$2"
  app=${3:-$scratch/Program Files/Zevrin Example}
  mkdir -p "${registry%/*}"
}

# registration_fails WHO WHY SETUP_ARGS...: the lifecycle's `setup
# SETUP_ARGS` with a UTF-16 filter manager's file exits 5 (said as "WHO
# exits 5, WHY") and leaves that file as it was.
registration_fails() {
  local who=$1 why=$2 status
  shift 2
  printf '\xff\xfe[\0O\0]\0\r\0\n\0' >"$registry"
  cp "$registry" "$scratch/utf16.ini"
  setup "$@"
  status=$?
  ((status == 5)) && pass "a failed registration: $who exits 5, $why" ||
    fail "a failed registration: $who exits $status"
  cmp -s "$registry" "$scratch/utf16.ini" && pass "a failed registration: the filter manager's file is as it was" ||
    fail "a failed registration changed the filter manager's file"
}

# example_case NAME: sets the caller's locals dir, registry and app to the
# folder of the example setup's case NAME (made), the filter manager's file
# and the product's folder below it.
example_case() {
  dir=$scratch/$1
  registry="$dir/Filter Manager/registry.ini"
  app="$dir/Program Files/Zevrin Example"
  mkdir -p "$dir"
}

# build_example_setup NAME DIR REGISTRY: compiles examples/installer into
# DIR/setup.exe for the filter manager's file REGISTRY; a failure of case
# NAME when makensis fails.
build_example_setup() {
  local log
  if ! log=$(makensis -V2 -DZEVRIN_DIR="$(dirname "$ZEVRIN_EXE")" \
      -DFILTER_REGISTRY="$(wine_path "$3")" -DSETUP="$2/setup.exe" \
      examples/installer/zevrin.nsi 2>&1); then
    fail "$1: makensis failed: $log"
    return 1
  fi
}

# expect WHAT NAME: the lifecycle's filter manager's file holds
# tests/lifecycle's NAME (expected/NAME, or the target as it was).
# build_locale DIR LOCALE: compiles LOCALE.UTF-8 into DIR (for LOCPATH);
# false when this machine's localedef cannot build it.  -c: the source
# locales draw warnings that do not matter here.
build_locale() {
  localedef -c -i "$2" -f UTF-8 "$1/$2.UTF-8" >/dev/null 2>&1
  [[ -e $1/$2.UTF-8/LC_CTYPE ]]
}

expect() {
  local file=$life/expected/$2
  [[ $2 == target.ini ]] && file=$life/target.ini
  if cmp -s "$registry" "$file"; then
    pass "$1: the filter manager's file is $2"
  else
    fail "$1: the filter manager's file is not $2"
    diff <(tr -d '\r' <"$file") <(tr -d '\r' <"$registry") | head -n 20
  fi
}

# wait_for FILE: until FILE exists (at most 30 s).
wait_for() {
  for _ in $(seq 300); do
    [[ -e $1 ]] && return 0
    sleep 0.1
  done
  return 1
}

# Copies Zevrin.exe into DIR (where it looks for Zevrin.dat) and prints the
# copy's path.
install_zevrin() {
  cp "$ZEVRIN_EXE" "$1/Zevrin.exe"
  printf '%s' "$1/Zevrin.exe"
}

# zevrin_start EXE TEXT [PID_FILE]: starts EXE under Wine in the background
# with exactly TEXT after its quoted name on its command line (through
# probes/launch.exe, as Wine would quote a Unix argument with blanks), and
# sets `zevrin_job` to the background job's process id; the job ends with
# Zevrin's exit code.  PID_FILE receives Zevrin's Windows process id.  The
# test's file descriptors above 2 are not passed on, so that a FIFO the test
# holds open is held by the test alone.  When `zevrin_trace` names a file,
# Wine's trace of window calls (WINEDEBUG=+pid,+win) goes there.
zevrin_start() {
  local exe=$1 text=$2 pid_file=${3:-} command_file
  command_file=$(mktemp "$ZEVRIN_WIN_BUILD/wine-scratch/command.XXXXXX")
  printf '"%s" %s' "$(wine_path "$exe")" "$text" >"$command_file"
  local args=("$(wine_path "$command_file")")
  [[ -n $pid_file ]] && args+=("$(wine_path "$pid_file")")
  (
    for fd in /proc/self/fd/*; do
      fd=${fd##*/}
      ((fd > 2 && fd < 255)) && eval "exec $fd>&-"
    done
    if [[ -n ${zevrin_trace:-} ]]; then
      WINEDEBUG=-all,+pid,+win wine "$ZEVRIN_PROBES/launch.exe" "${args[@]}" 2>"$zevrin_trace"
    else
      wine "$ZEVRIN_PROBES/launch.exe" "${args[@]}"
    fi
    status=$?
    rm -f "$command_file"
    exit "$status"
  ) &
  zevrin_job=$!
}

# zevrin_run EXE TEXT [PID_FILE]: zevrin_start and wait; returns Zevrin's
# exit code.
zevrin_run() {
  zevrin_start "$@"
  wait "$zevrin_job"
}

# Bookkeeping: a test reports each check with `pass` or `fail` and ends
# with `finish`, which exits nonzero when any check failed.
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
finish() {
  ((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
  exit 0
}
