#!/bin/bash
# The POSIX layer's upper-casing and lead bytes against Windows' own, under
# Wine: probes/code_page_probe.exe writes what Windows gives (every single
# byte of 1252 through CharUpperBuffA; the lead bytes and every character of
# 932, 936, 949 and 950 through the explicit conversions), and
# code_page_compare, a target of the default preset built from the POSIX
# layer, checks each result.
#
# Wine takes its active code page from the Unix locale's language, so with a
# Japanese, Chinese or Korean locale compiled here (localedef, from Debian's
# "locales") the probe also runs CharUpperBuffA itself under 932, 936, 949
# and 950 as the active code page, and so do the unit tests' code page cases
# (CodePageTest.* of the Windows zevrin_tests.exe), whose double-byte cases
# run on Windows only under such a code page.  Without localedef those runs
# are left out, and said so.
set -uo pipefail
source tests/wine/lib.sh

use_scratch code_pages

compare=$ZEVRIN_POSIX_BUILD/tests/wine/code_page_compare
[[ -x $compare ]] || { echo "code_page_compare is not built ($compare)"; exit 1; }

# probe NAME ACP [ENV...]: runs the probe with the environment additions and
# checks the active code page that it reports.
outputs=()
probe() {
  local name=$1 acp=$2 output=$scratch/probe_$1.txt
  shift 2
  if ! env "$@" wine "$ZEVRIN_PROBES/code_page_probe.exe" "$(wine_path "$output")"; then
    fail "the probe did not run ($name)"
    return
  fi
  local reported
  reported=$(head -n 1 "$output")
  if [[ $reported != "acp $acp" ]]; then
    fail "$name: expected active code page $acp, the probe reports \"$reported\""
    return
  fi
  outputs+=("$output")
  pass "probe under active code page $acp ($name)"
}

probe default 1252 LC_ALL=C.UTF-8

locales=$scratch/locales
mkdir -p "$locales"
for entry in ja_JP:932 zh_CN:936 ko_KR:949 zh_TW:950; do
  locale=${entry%:*}
  acp=${entry#*:}
  if ! build_locale "$locales" "$locale"; then
    echo "note: localedef cannot build $locale.UTF-8; CharUpperBuffA under $acp is not compared"
    continue
  fi
  probe "$locale" "$acp" LOCPATH="$locales" LC_ALL="$locale.UTF-8"
  if (cd "$ZEVRIN_WIN_BUILD" && LOCPATH=$locales LC_ALL=$locale.UTF-8 \
      wine tests/zevrin_tests.exe --gtest_filter='CodePageTest.*' --gtest_brief=1); then
    pass "the unit tests' code page cases under $acp"
  else
    fail "the unit tests' code page cases under $acp"
  fi
done

if ((${#outputs[@]} > 0)); then
  if "$compare" "${outputs[@]}"; then
    pass "every result agrees"
  else
    fail "the POSIX layer differs from Windows"
  fi
fi
finish
