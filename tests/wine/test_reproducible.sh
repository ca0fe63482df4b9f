#!/bin/bash
# Zevrin.exe is the same bytes from every build of one tree: the windows
# preset is built in two copies of the source tree, in folders of different
# names and lengths, and both programs must equal the one that the test run
# built in the repository itself.  A time stamp or a build path anywhere in
# the program makes them differ.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

use_scratch reproducible
jobs=$(nproc 2>/dev/null || echo 2)

# The files of the tree as git sees it (committed or not, ignored ones left out).
mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard)
copy_tree() {
  mkdir -p "$1"
  local file
  for file in "${files[@]}"; do
    [[ -e $file ]] && printf '%s\0' "$file"
  done | xargs -0 cp --parents -t "$1"
}

exes=("$ZEVRIN_EXE")
for tree in "$scratch/a" "$scratch/second-checkout/of/zevrin"; do
  copy_tree "$tree"
  log=$scratch/build.log
  if ! (cd "$tree" && cmake --preset windows && cmake --build --preset windows -j "$jobs" --target Zevrin) \
      >"$log" 2>&1; then
    tail -n 40 "$log"
    fail "the windows preset does not build in $tree"
    finish
  fi
  exes+=("$tree/build/windows/src/app/win32/Zevrin.exe")
done

reference=$(sha256sum <"${exes[0]}" | cut -d' ' -f1)
for exe in "${exes[@]}"; do
  sum=$(sha256sum <"$exe" | cut -d' ' -f1)
  echo "sha256 $sum  ${exe#"$PWD/"}"
  if [[ $sum == "$reference" ]]; then
    pass "the same bytes from ${exe#"$PWD/"}"
  else
    fail "${exe#"$PWD/"} differs from ${exes[0]#"$PWD/"}; first differing bytes (offset, octal values):"
    cmp -l "${exes[0]}" "$exe" | head -n 10
  fi
done
finish
