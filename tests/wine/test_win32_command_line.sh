#!/bin/bash
# Where Zevrin.exe's own name ends on the command line that Windows gives
# it, as the C runtime of any Windows program ends it: the line is handed to
# CreateProcessA byte for byte (probes/launch.exe), the program's name
# quoted, followed by the fields with no blank, one blank or a tab between.
# Each run must merge the example as the POSIX zevrin does.
set -uo pipefail
source tests/wine/lib.sh
source tests/wine/files_lib.sh

use_scratch command_line
expected=$(posix_result "$scratch") || exit 1
bin=$scratch/bin
mkdir -p "$bin"
exe=$(install_zevrin "$bin")
cp "$example/Zevrin.dat" "$bin/"

# launch NAME SEPARATOR: the quoted name, SEPARATOR, then the fields.
launch() {
  local dir=$scratch/$1 line=$scratch/$1.line
  put_inputs "$dir"
  printf '"%s"%s%s|%s|%s|/SILENT' "$(wine_path "$exe")" "$2" "$(wine_path "$dir/source.ini")" \
    "$(wine_path "$dir/target.ini")" "$(wine_path "$dir/selection.txt")" >"$line"
  wine "$ZEVRIN_PROBES/launch.exe" "$(wine_path "$line")"
  local status=$?
  ((status == 0)) || fail "$1: exit code $status"
  same_bytes "$1: the fields after the quoted name are read" "$dir/target.ini" "$expected"
}

launch no-blank ''
launch one-blank ' '
launch tab-and-blanks $'\t  '
finish
