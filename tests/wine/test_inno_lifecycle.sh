#!/bin/bash
# The Inno Setup recipe of docs/installers.md through a product's life under
# Wine.  Inno Setup's compiler does not run here, so the recipe's steps are
# done as its [Code] does them: the command lines that its Exec calls hand
# Zevrin.exe (the quoted program path, then the parameters as written) are
# started directly, the files are copied where [Files] puts them, and the
# selection list is written as WriteSelection writes it.  Install, a rerun
# with fewer components (a modify), a rerun after the user's edits (a
# repair), the second version over the first (an upgrade) and the
# uninstall, each checked against tests/lifecycle/expected/; each run's exit
# code is checked as the recipe checks it.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

use_lifecycle inno "Common Files/Zanto/Filter Manager/registry.ini"

# run_zevrin OPTIONS: RunZevrin of the recipe; returns Zevrin's exit code.
run_zevrin() {
  local params
  params="$(wine_path "$app")\\filters.ini | $(wine_path "$registry") | $(wine_path "$app")\\selection.txt | /SILENT /EXITCODE $1"
  zevrin_run "$app/Zevrin.exe" "$params"
}

# setup SOURCE COMPONENTS...: the setup run, step by step.
setup() {
  local source=$1 status
  shift
  # PrepareToInstall
  if [[ -f $app/selection.txt && -f $app/Zevrin.exe ]]; then
    run_zevrin /REMOVE
    status=$?
    ((status == 0)) || { fail "$source: the removal before the files exits $status"; return; }
  fi
  # [Files]
  mkdir -p "$app"
  cp "$ZEVRIN_EXE" "$app/Zevrin.exe"
  cp "$life/Zevrin.dat" "$app/Zevrin.dat"
  cp "$life/$source" "$app/filters.ini"
  # ssPostInstall: WriteSelection, then the merge
  local component
  : >"$app/selection.txt"
  for component in "$@"; do printf '%s Filters,selected\r\n' "$component" >>"$app/selection.txt"; done
  run_zevrin ""
}

cp "$life/target.ini" "$registry"
setup a-v1.ini Document Spreadsheet
status=$?
((status == 0)) && pass "install: Zevrin exits 0" || fail "install: Zevrin exits $status"
expect install a1-document-spreadsheet.ini

setup a-v1.ini Document
expect "modify: the setup again with fewer components" a1-document.ini

cp "$life/expected/a1-edited-by-the-user.ini" "$registry"
setup a-v1.ini Document
expect "repair after the user's edits" a1-document.ini

setup a-v2.ini Document "PDF Export"
status=$?
((status == 0)) && pass "upgrade: Zevrin exits 0" || fail "upgrade: Zevrin exits $status"
expect "upgrade: v2 over v1" a2-document-pdf.ini

# usUninstall, then the uninstaller deletes the files.
run_zevrin /REMOVE
status=$?
((status == 0)) && pass "uninstall: Zevrin exits 0" || fail "uninstall: Zevrin exits $status"
expect uninstall target.ini
run_zevrin /REMOVE
status=$?
((status == 0)) && pass "uninstall again: nothing to remove, Zevrin exits 0" || fail "uninstall again: exits $status"
rm -rf "$app"

registration_fails "Zevrin" "the setup's exit code" a-v1.ini Document

finish
