#!/bin/bash
# The NSIS example in examples/installer/, as an installer author would use
# it: compiled with makensis, the setup run silently under Wine into a folder
# whose path holds blanks, and the filter manager's file (also below a folder
# with a blank) must then hold exactly the bytes that the POSIX zevrin gives
# for the same inputs: the product's registration file, the selection list
# that the setup wrote, and the filter manager's file as it was before.
# Once with an existing filter manager's file, once with none.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

zevrin=$ZEVRIN_POSIX_BUILD/src/zevrin
use_scratch installer

# install_case NAME EXISTING: EXISTING is 1 when the filter manager's file
# is there before the setup runs.
install_case() {
  local name=$1 existing=$2 dir registry app
  example_case "$name"
  if ((existing)); then
    mkdir -p "${registry%/*}"
    cp examples/target.ini "$registry"
  fi

  build_example_setup "$name" "$dir" "$registry" || return
  pass "$name: makensis compiles the example"

  zevrin_run "$dir/setup.exe" "/S /D=$(wine_path "$app")"
  local status=$?
  ((status == 0)) && pass "$name: the silent setup exits 0" || fail "$name: the silent setup exits $status"

  local file
  for file in Zevrin.exe Zevrin.dat filters.ini selection.txt; do
    [[ -f $app/$file ]] || { fail "$name: the setup did not install $file"; return; }
  done
  cmp -s "$app/Zevrin.exe" "$ZEVRIN_EXE" && pass "$name: the setup installed the built Zevrin.exe" ||
    fail "$name: the installed Zevrin.exe is not the built one"
  cmp -s "$app/Zevrin.dat" examples/Zevrin.dat && cmp -s "$app/filters.ini" examples/source.ini &&
    pass "$name: the catalogue and the registration file beside it" ||
    fail "$name: the installed catalogue or registration file differs from examples/"
  local selection
  selection=$(cut -d, -f1 "$app/selection.txt" | tr -d '\r' | paste -sd/)
  [[ $selection == "Document Filters/Presentation Filters" ]] &&
    pass "$name: the selection list names the components selected by default" ||
    fail "$name: the selection list names '$selection'"

  # The same merge on POSIX, on copies of the same inputs.
  local reference=$dir/posix
  mkdir -p "$reference/bin" "$reference/files"
  cp "$zevrin" "$app/Zevrin.dat" "$reference/bin/"
  cp "$app/filters.ini" "$app/selection.txt" "$reference/files/"
  ((existing)) && cp examples/target.ini "$reference/files/registry.ini"
  "$reference/bin/zevrin" "$reference/files/filters.ini | $reference/files/registry.ini | $reference/files/selection.txt | /SILENT"
  if [[ ! -f $registry ]]; then
    fail "$name: the setup left no filter manager's file"
  elif cmp -s "$registry" "$reference/files/registry.ini"; then
    pass "$name: the filter manager's file holds the bytes the POSIX run gives"
  else
    fail "$name: the filter manager's file differs from the POSIX run's"
    diff <(tr -d '\r' <"$reference/files/registry.ini") <(tr -d '\r' <"$registry") | head -n 20
  fi
  if ((existing)); then
    cmp -s "$registry" examples/target.ini && fail "$name: the filter manager's file is unchanged" ||
      pass "$name: the merge changed the filter manager's file"
  fi
}

install_case existing-registry 1
install_case missing-registry 0
finish
