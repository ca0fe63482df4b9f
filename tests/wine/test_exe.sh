#!/bin/bash
# Zevrin.exe as built: a PE32 GUI program that imports only Windows' own
# DLLs and nothing newer than Windows XP has, with no link time in its header
# and its resources read back from the file.
set -uo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
python3 "$here/check_exe.py" "$ZEVRIN_EXE" "$here/../../src/app/win32/zevrin.ico"
