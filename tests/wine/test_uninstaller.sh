#!/bin/bash
# The NSIS example's uninstaller: the setup compiled with makensis and run
# silently under Wine into a folder whose path holds blanks, then its
# uninstaller run silently, which runs Zevrin.exe with /REMOVE.  The filter
# manager's file must then hold the lines it held before the setup, each
# with CR LF (a file that was missing comes back empty), and the same bytes
# as the POSIX zevrin's install and removal of the same inputs; the
# uninstaller must have deleted the files the setup installed.  Once with a
# filter manager's file that holds no section of the example source (the
# example target without those), once with none.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

zevrin=$ZEVRIN_POSIX_BUILD/src/zevrin
use_scratch uninstaller

# The example target without the sections that the example source names.
own_lines() {
  python3 - "$1" "$2" <<'PY'
import re, sys
source = open(sys.argv[1], "rb").read().split(b"\n")
named = {m.group(1).strip().upper() for line in source if (m := re.match(rb"\s*\[([^\]]*)\]", line))}
out, keep = [], True
for line in open(sys.argv[2], "rb").read().split(b"\r\n")[:-1]:
    m = re.match(rb"\s*\[([^\]]*)\]", line)
    if m:
        keep = m.group(1).strip().upper() not in named
    if keep:
        out.append(line + b"\r\n")
sys.stdout.buffer.write(b"".join(out))
PY
}

# uninstall_case NAME EXISTING: EXISTING is 1 when the filter manager's
# file is there before the setup runs.
uninstall_case() {
  local name=$1 existing=$2 dir registry app
  example_case "$name"
  : >"$dir/original.ini"
  if ((existing)); then
    mkdir -p "${registry%/*}"
    own_lines examples/source.ini examples/target.ini >"$dir/original.ini"
    [[ -s $dir/original.ini ]] || { fail "$name: the example target has no lines of its own"; return; }
    cp "$dir/original.ini" "$registry"
  fi

  build_example_setup "$name" "$dir" "$registry" || return
  zevrin_run "$dir/setup.exe" "/S /D=$(wine_path "$app")" ||
    { fail "$name: the silent setup exits $?"; return; }
  [[ -f $app/uninstall.exe ]] && pass "$name: the setup wrote its uninstaller" ||
    { fail "$name: the setup wrote no uninstall.exe"; return; }
  [[ -f $registry ]] && ! cmp -s "$registry" "$dir/original.ini" &&
    pass "$name: the setup registered the filters" || fail "$name: the setup did not change the filter manager's file"

  # The same install and removal on POSIX, on copies of the same inputs.
  local reference=$dir/posix
  mkdir -p "$reference/bin" "$reference/files"
  cp "$zevrin" "$app/Zevrin.dat" "$reference/bin/"
  cp "$app/filters.ini" "$app/selection.txt" "$reference/files/"
  ((existing)) && cp "$dir/original.ini" "$reference/files/registry.ini"
  local fields="$reference/files/filters.ini | $reference/files/registry.ini | $reference/files/selection.txt"
  "$reference/bin/zevrin" "$fields | /SILENT"
  "$reference/bin/zevrin" "$fields | /SILENT /REMOVE"

  # NSIS runs an uninstaller from a copy in the temporary folder, which it
  # starts without waiting; "_?=" runs it in place, so that the run can be
  # waited for (and the uninstaller cannot delete itself).
  zevrin_run "$app/uninstall.exe" "/S _?=$(wine_path "$app")"
  local status=$?
  ((status == 0)) && pass "$name: the silent uninstaller exits 0" || fail "$name: the silent uninstaller exits $status"

  if [[ ! -f $registry ]]; then
    fail "$name: the uninstaller left no filter manager's file"
  else
    if cmp -s "$registry" "$dir/original.ini"; then
      pass "$name: the filter manager's file holds its own lines again ($(stat -c %s "$registry") bytes)"
    else
      fail "$name: the filter manager's file is not what it was before the setup"
      diff <(tr -d '\r' <"$dir/original.ini") <(tr -d '\r' <"$registry") | head -n 20
    fi
    cmp -s "$registry" "$reference/files/registry.ini" &&
      pass "$name: the filter manager's file holds the bytes the POSIX install and removal give" ||
      fail "$name: the filter manager's file differs from the POSIX run's"
  fi
  local file left=()
  for file in Zevrin.exe Zevrin.dat filters.ini selection.txt; do
    [[ -e $app/$file ]] && left+=("$file")
  done
  ((${#left[@]} == 0)) && pass "$name: the uninstaller deleted the installed files" ||
    fail "$name: the uninstaller left ${left[*]}"
}

uninstall_case existing-registry 1
uninstall_case missing-registry 0
finish
