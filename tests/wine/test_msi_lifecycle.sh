#!/bin/bash
# The Windows Installer example, examples/installer/zevrin.wxs, through a
# product's life under Wine's msiexec: built with wixl (and msibuild for the
# IniFile rows and what wixl drops; tests/wine/wixl_package.py checks the
# built tables), then installed, a feature removed and added again
# (REMOVE=, ADDLOCAL=), repaired, upgraded to a second version (a major
# upgrade that removes the first before it installs), and uninstalled (/x).
# After each step the filter manager's file must hold the bytes that
# tests/lifecycle/expected/ gives for that step, the same files that the
# POSIX lifecycle test checks.  Then a registration that fails (a UTF-16
# target, which Zevrin leaves alone: /EXITCODE makes it exit 5) must fail
# the install through Return="check" and leave nothing installed, and a
# failure after the registration must roll the install back and run the
# rollback action.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

use_lifecycle msi "Filter Manager/registry.ini" "$WINEPREFIX/drive_c/Program Files/Zevrin Example"

# build NAME VERSION SOURCE [-q SQL]...: the package NAME.msi from the
# example, with SOURCE as its filters.ini.
build() {
  local name=$1 version=$2 source=$3 dir=$scratch/$1
  shift 3
  mkdir -p "$dir"
  cp "$ZEVRIN_EXE" "$dir/Zevrin.exe"
  cp "$life/Zevrin.dat" "$dir/Zevrin.dat"
  cp "$life/$source" "$dir/filters.ini"
  local out
  if out=$(python3 tests/wine/wixl_package.py examples/installer/zevrin.wxs "$dir/$name.msi" \
      -D "Version=$version" -D ZevrinExe=Zevrin.exe -D ZevrinDat=Zevrin.dat -D FiltersIni=filters.ini \
      -D "Registry=$(wine_path "$registry")" "$@" 2>&1); then
    pass "$name: built with wixl and msibuild, its tables as the source says"
  else
    fail "$name: $(grep -v GLib <<<"$out")"
  fi
}

# msiexec ARGS...: runs Wine's msiexec silently; returns its exit code.
msiexec() {
  wine msiexec "$@" /qn >/dev/null 2>&1
}

product_code() {
  msiinfo export "$scratch/$1/$1.msi" Property | awk '$1 == "ProductCode" { print $2 }' | tr -d '\r'
}

installed() {
  local out
  out=$(wine reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$(product_code "$1")" 2>&1)
  [[ $out == *DisplayName* ]]
}

package() { wine_path "$scratch/$1/$1.msi"; }

build v1 1.0.0 a-v1.ini
build v2 2.0.0 a-v2.ini
# A failure after the registration: a second run of Zevrin.exe whose source
# is missing, which /EXITCODE makes exit 1.
build late 1.0.0 a-v1.ini \
  -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('FailLater', 3090, 'ZevrinExe', 'Z:\\missing.ini | Z:\\missing.ini | Z:\\missing.txt | /SILENT /EXITCODE')" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('FailLater', 'NOT REMOVE', 5160)"
((failures == 0)) || finish

cp "$life/target.ini" "$registry"
msiexec /i "$(package v1)" ADDLOCAL=Main,Document,Spreadsheet
status=$?
((status == 0)) && installed v1 && pass "install: msiexec /i exits 0, the product is installed" ||
  fail "install: msiexec /i exits $status"
expect install a1-document-spreadsheet.ini
[[ $(tr -d '\r' <"$app/selection.txt") == $'[Selected]\nDocument Filters,1=1\nSpreadsheet Filters,1=1' ]] &&
  pass "install: the selection list holds a line per feature" || fail "install: the selection list is $(cat "$app/selection.txt")"

msiexec /i "$(package v1)" REMOVE=Spreadsheet
expect "a feature removed (REMOVE=Spreadsheet)" a1-document.ini
msiexec /i "$(package v1)" ADDLOCAL=Spreadsheet
expect "a feature added (ADDLOCAL=Spreadsheet)" a1-document-spreadsheet.ini
msiexec /i "$(package v1)" REMOVE=Spreadsheet
expect "the feature removed again" a1-document.ini

# Wine's msiexec cannot run /f (MsiReinstallProduct takes no package path,
# and a product code is "not implemented yet"); /f is REINSTALL=ALL with the
# repair's REINSTALLMODE, which is what runs here.
cp "$life/expected/a1-edited-by-the-user.ini" "$registry"
msiexec /i "$(package v1)" REINSTALL=ALL REINSTALLMODE=omus
status=$?
((status == 0)) && pass "repair: exits 0" || fail "repair: exits $status"
expect "repair after the user's edits" a1-document.ini

msiexec /i "$(package v2)" ADDLOCAL=Main,Document,PdfExport
status=$?
((status == 0)) && installed v2 && ! installed v1 && pass "major upgrade: v2 is installed, v1 is not" ||
  fail "major upgrade: exits $status; v2 installed: $(installed v2 && echo yes || echo no), v1: $(installed v1 && echo yes || echo no)"
expect "major upgrade to v2" a2-document-pdf.ini
cmp -s "$app/filters.ini" "$life/a-v2.ini" && pass "major upgrade: v2's registration file is installed" ||
  fail "major upgrade: the installed filters.ini is not v2's"

msiexec /x "$(package v2)"
status=$?
((status == 0)) && ! installed v2 && pass "uninstall: msiexec /x exits 0" || fail "uninstall: msiexec /x exits $status"
expect uninstall target.ini
left=()
for file in Zevrin.exe Zevrin.dat filters.ini; do [[ -e $app/$file ]] && left+=("$file"); done
((${#left[@]} == 0)) && pass "uninstall: the files are gone" || fail "uninstall: left ${left[*]}"

# A registration that cannot be done fails the install.
printf '\xff\xfe[\0O\0]\0\r\0\n\0' >"$registry"
cp "$registry" "$scratch/utf16.ini"
msiexec /i "$(package v1)" ADDLOCAL=Main,Document
status=$?
((status != 0)) && ! installed v1 && pass "a failed registration fails the install (msiexec exits $status)" ||
  fail "a failed registration: msiexec exits $status, installed: $(installed v1 && echo yes || echo no)"
cmp -s "$registry" "$scratch/utf16.ini" && pass "a failed registration: the filter manager's file is as it was" ||
  fail "a failed registration changed the filter manager's file"
[[ ! -e $app/Zevrin.exe && ! -e $app/filters.ini ]] && pass "a failed registration: the rollback took the files out" ||
  fail "a failed registration: files are left in $app"

# A failure after the registration rolls the install back, and the rollback
# action runs.  What it leaves in the filter manager's file is not checked
# here: Wine runs the rollback script in the order it was written, so the
# files are gone by the time the rollback action runs, while Windows runs
# it backwards, the rollback action before the files' rollback.
cp "$life/target.ini" "$registry"
msiexec /i "$(package late)" ADDLOCAL=Main,Document /l*v "$(wine_path "$scratch/late.log")"
status=$?
((status != 0)) && ! installed late && pass "a failure after the registration fails the install (msiexec exits $status)" ||
  fail "a failure after the registration: msiexec exits $status"
log=$(tr -d '\0' <"$scratch/late.log" 2>/dev/null)
# A failed action's "Return value" is 3 on Windows, 0 in Wine's log.
[[ $log =~ FailLater\.\ Return\ value\ [03]\.(.*)$ && ${BASH_REMATCH[1]} == *": RollbackRegisterFilters."* ]] &&
  pass "a failure after the registration: the rollback action runs" ||
  fail "a failure after the registration: no rollback action in the log"
[[ ! -e $app/Zevrin.exe ]] && pass "a failure after the registration: the files are rolled back" ||
  fail "a failure after the registration: Zevrin.exe is left"

finish
