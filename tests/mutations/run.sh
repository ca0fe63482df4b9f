#!/bin/bash
# The mutation check: each *.patch here is a small slip in the product's
# code; applied alone to a scratch copy of this tree and built, the tests
# its header names must fail.  Prints "caught" or "survived" per slip, and
# the count.  See README.md for the patch format.
#
#   tests/mutations/run.sh [PATCH...]      default: every patch here
#
#   ZEVRIN_MUTATION_JOBS      build jobs (default 4)
#   ZEVRIN_MUTATION_TIMEOUT   seconds per test command (default 900); one
#                             that does not end in time counts as failing
#
# Exits nonzero when a slip survived, a patch did not apply or build, or a
# named test fails on the unpatched tree (then its slips prove nothing).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
jobs=${ZEVRIN_MUTATION_JOBS:-4}
limit=${ZEVRIN_MUTATION_TIMEOUT:-900}

if (($# > 0)); then
  patches=()
  for patch in "$@"; do patches+=("$(cd "$(dirname "$patch")" && pwd)/$(basename "$patch")"); done
else
  patches=("$here"/*.patch)
fi

# The tree as it stands (committed or not, build folders left out), so that
# the tests checked are the ones in front of the maintainer.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zevrin-mutations.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
(cd "$root" && git ls-files -z --cached --others --exclude-standard | grep -zv '^build/' |
  xargs -0 tar -cf - --no-recursion) | tar -xf - -C "$scratch"
log=$scratch/.log
mkdir -p "$log"
# The scripts find the program in the scratch copy's build.
unset ZEVRIN

headers() {  # headers PATCH KEY: the values of the "# KEY:" lines
  sed -n "s/^# $2: *//p" "$1"
}

declare -A built=()
build() {  # build PRESET...: configures once, then builds what changed
  local preset
  for preset in "$@"; do
    if [ -z "${built[$preset]:-}" ]; then
      (cd "$scratch" && cmake --preset "$preset") >>"$log/build" 2>&1 || return 1
      built[$preset]=1
    fi
    (cd "$scratch" && cmake --build --preset "$preset" -j"$jobs") >>"$log/build" 2>&1 || return 1
  done
}

presets_of() {
  local presets
  presets=$(headers "$1" build)
  echo "${presets:-default}"
}

run_tests() {  # run_tests PATCH OUTPUT: 0 when every named test passes
  local command status=0
  while IFS= read -r command; do
    [ -n "$command" ] || continue
    echo "\$ $command" >>"$2"
    (cd "$scratch" && timeout -k 10 "$limit" bash -c "$command") >>"$2" 2>&1 || status=1
  done < <(headers "$1" tests)
  return $status
}

# First the unpatched tree: a test that fails there proves nothing.
declare -A clean=()
for patch in "${patches[@]}"; do
  while IFS= read -r command; do
    [ -n "$command" ] && [ -z "${clean[$command]:-}" ] || continue
    # shellcheck disable=SC2046
    if ! build $(presets_of "$patch"); then
      echo "the unpatched tree does not build; see the log below"
      tail -30 "$log/build"
      exit 1
    fi
    if (cd "$scratch" && timeout -k 10 "$limit" bash -c "$command") >"$log/clean" 2>&1; then
      clean[$command]=passed
    else
      clean[$command]=failed
      echo "fails on the unpatched tree: $command"
      tail -20 "$log/clean" | sed 's/^/    /'
    fi
  done < <(headers "$patch" tests)
done

caught=0 survived=0 broken=0
for patch in "${patches[@]}"; do
  name=$(basename "$patch" .patch)
  out=$log/$name
  : >"$out"
  if [ -z "$(headers "$patch" tests)" ]; then
    echo "no tests   $name (its header names none)"
    broken=$((broken + 1))
    continue
  fi
  unproven=
  while IFS= read -r command; do
    [ "${clean[$command]:-}" = passed ] || unproven=1
  done < <(headers "$patch" tests)
  if [ -n "$unproven" ]; then
    echo "unproven   $name (a test it names fails on the unpatched tree)"
    broken=$((broken + 1))
    continue
  fi
  if ! (cd "$scratch" && git apply "$patch") 2>>"$out"; then
    echo "no apply   $name"
    sed 's/^/    /' "$out"
    broken=$((broken + 1))
    continue
  fi
  # shellcheck disable=SC2046
  if ! build $(presets_of "$patch"); then
    echo "no build   $name"
    broken=$((broken + 1))
  elif run_tests "$patch" "$out"; then
    echo "survived   $name"
    survived=$((survived + 1))
  else
    echo "caught     $name"
    caught=$((caught + 1))
  fi
  (cd "$scratch" && git apply -R "$patch") || { echo "could not take $name back out"; exit 1; }
done

echo
echo "mutation check: $caught of $((caught + survived)) caught, $survived survived" \
  "$( ((broken > 0)) && echo "($broken not checked: see above)")"
((survived == 0 && broken == 0))
