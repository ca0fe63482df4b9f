#!/bin/bash
# The NSIS example, examples/installer/zevrin.nsi, through a product's life
# under Wine: compiled with makensis for two versions of the product, then
# installed, run again with fewer components (a modify), run again after
# the user edited the filter manager's file (a repair), the second version
# run over the first (an upgrade), and uninstalled.  After each step the
# filter manager's file must hold the bytes that tests/lifecycle/expected/
# gives for that step, the files the POSIX lifecycle test checks too.  A
# registration that cannot be done (a UTF-16 filter manager's file) must
# make the setup exit with Zevrin's code.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

use_lifecycle nsis "Filter Manager/registry.ini"

# build NAME SOURCE: the setup NAME.exe with SOURCE as its registration file.
build() {
  local log
  if log=$(makensis -V2 -DZEVRIN_DIR="$(cd "$(dirname "$ZEVRIN_EXE")" && pwd)" \
      -DFILTER_REGISTRY="$(wine_path "$registry")" -DSETUP="$scratch/$1.exe" \
      -DSOURCE="$PWD/$life/$2" -DCATALOGUE="$PWD/$life/Zevrin.dat" examples/installer/zevrin.nsi 2>&1); then
    pass "$1: makensis compiles the example"
  else
    fail "$1: makensis failed: $log"
  fi
}

# setup NAME COMPONENTS: runs the setup silently into the product's folder.
setup() {
  zevrin_run "$scratch/$1.exe" "/S /COMPONENTS=$2 /D=$(wine_path "$app")"
}

build v1 a-v1.ini
build v2 a-v2.ini
((failures == 0)) || finish

cp "$life/target.ini" "$registry"
setup v1 Document,Spreadsheet
status=$?
((status == 0)) && pass "install: the setup exits 0" || fail "install: the setup exits $status"
expect install a1-document-spreadsheet.ini
[[ $(tr -d '\r' <"$app/selection.txt") == $'Document Filters,selected\nSpreadsheet Filters,selected' ]] &&
  pass "install: the selection list is kept in the product's folder" || fail "install: no selection list in $app"

setup v1 Document
expect "modify: the setup again with fewer components" a1-document.ini
setup v1 Document,Spreadsheet
expect "modify: the setup again with more components" a1-document-spreadsheet.ini
setup v1 Document
expect "modify: fewer again" a1-document.ini

cp "$life/expected/a1-edited-by-the-user.ini" "$registry"
setup v1 Document
status=$?
((status == 0)) && pass "repair: the setup exits 0" || fail "repair: the setup exits $status"
expect "repair after the user's edits" a1-document.ini

setup v2 Document,PdfExport
status=$?
((status == 0)) && pass "upgrade: the setup exits 0" || fail "upgrade: the setup exits $status"
expect "upgrade: v2 over v1" a2-document-pdf.ini

# "_?=" runs the uninstaller in place, so that it can be waited for.
zevrin_run "$app/uninstall.exe" "/S _?=$(wine_path "$app")"
status=$?
((status == 0)) && pass "uninstall: exits 0" || fail "uninstall: exits $status"
expect uninstall target.ini
left=()
for file in Zevrin.exe Zevrin.dat filters.ini selection.txt; do [[ -e $app/$file ]] && left+=("$file"); done
((${#left[@]} == 0)) && pass "uninstall: the files are gone" || fail "uninstall: left ${left[*]}"

# A registration that cannot be done: Zevrin's code is the setup's.
registration_fails "the setup" "Zevrin's code for a UTF-16 target" v1 Document

finish
