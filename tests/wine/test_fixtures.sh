#!/bin/bash
# Every end-to-end fixture case through Zevrin.exe under Wine, with paths as
# Wine shows them to Windows programs (Z:\...) and each command line handed
# over byte for byte: the targets must be the same bytes that the POSIX
# zevrin gives, and nothing may be left in the prefix's temporary directory.
set -uo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
ZEVRIN_LAUNCH=$ZEVRIN_PROBES/launch.exe ZEVRIN_WINE_TEMP=$WINEPREFIX/temp \
  python3 "$here/../fixtures/run.py" wine "$ZEVRIN_EXE"
