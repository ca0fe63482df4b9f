#!/bin/bash
# Zevrin.exe under double-byte active code pages, with folder names whose
# last character has the trail byte 0x5C, the byte of "\": 機能, 表 and ソ in
# code page 932, 乗 in 936, 功 and 許 in 950 (949 has no such trail byte).
# Each is used as an existing and as a new folder for the target, as the
# folder of the log (made, then appended to; a log's folder is never made),
# and as the folder of the program with its Zevrin.dat; every run must merge
# the example as the POSIX zevrin does and put nothing elsewhere.
# The command line is handed over in the code page's bytes
# (probes/launch.exe).  The code page comes from the Unix locale, compiled
# here with localedef (tests/wine/test_code_pages.sh does the same); the
# Win32 layer's own path cases (Win32PathsTest.*) run under each as well.
set -uo pipefail
source tests/wine/lib.sh
source tests/wine/files_lib.sh

use_scratch code_page_paths
expected=$(posix_result "$scratch") || exit 1
expected_new=$(posix_result "$scratch" new) || exit 1

locales=$scratch/locales
mkdir -p "$locales"

# launch CHARSET LINE_FILE TEXT...: the command line TEXT in CHARSET, run
# under the locale that `locale` names.
launch() {
  local charset=$1 line=$2
  shift 2
  printf '%s' "$*" | iconv -f UTF-8 -t "$charset" >"$line" || { fail "cannot write $* in $charset"; return 1; }
  LOCPATH=$locales LC_ALL=$locale.UTF-8 wine "$ZEVRIN_PROBES/launch.exe" "$(wine_path "$line")"
  local status=$?
  ((status == 0)) || fail "exit code $status: $*"
}

for entry in "ja_JP:932:CP932:機能 表 ソ" "zh_CN:936:CP936:乗" "zh_TW:950:CP950:功 許"; do
  IFS=: read -r locale acp charset names <<<"$entry"
  if ! build_locale "$locales" "$locale"; then
    fail "localedef cannot build $locale.UTF-8"
    continue
  fi
  if (cd "$ZEVRIN_WIN_BUILD" && LOCPATH=$locales LC_ALL=$locale.UTF-8 \
      wine tests/zevrin_tests.exe --gtest_filter='Win32PathsTest.*' --gtest_brief=1) >"$scratch/unit.txt" 2>&1 &&
     ! grep -q Skipped "$scratch/unit.txt"; then
    pass "code page $acp: the Win32 layer's path cases"
  else
    fail "code page $acp: the Win32 layer's path cases"
    cat "$scratch/unit.txt"
  fi
  base=$scratch/$acp
  n=0
  for name in $names; do
    n=$((n + 1))
    # The program in such a folder, with its catalogue beside it.
    bin=$base/bin/$name
    mkdir -p "$bin"
    exe=$(install_zevrin "$bin")
    cp "$example/Zevrin.dat" "$bin/"

    # An existing folder for the target and the log.
    dir=$base/existing-$n/$name
    put_inputs "$dir"
    launch "$charset" "$base/line" "\"$(wine_path "$exe")\" $(wine_path "$dir/source.ini")|$(wine_path "$dir/target.ini")|$(wine_path "$dir/selection.txt")|/SILENT /LOG=$(wine_path "$dir/run.log")"
    same_bytes "$acp, $name: a target in an existing folder (and the program in one)" "$dir/target.ini" "$expected"
    [[ -s $dir/run.log ]] && pass "$acp, $name: the log in an existing folder" || fail "$acp, $name: no log in $dir"
    only_entries "$acp, $name: nothing else in the existing folder" "$dir" source.ini selection.txt target.ini run.log
    only_entries "$acp, $name: nothing beside the existing folder" "$base/existing-$n" "$name"

    # Where the work file is made: with the target held open (sharing all
    # but deletion) the replacement is tried again for about two seconds,
    # while the work file waits beside the target.  A work file made in the
    # parent folder would be renamed into place without a trace otherwise.
    parent=$base/existing-$n
    rm -f "$scratch/ready" "$scratch/release"
    LOCPATH=$locales LC_ALL=$locale.UTF-8 wine "$ZEVRIN_PROBES/hold.exe" "$(wine_path "$dir/target.ini")" read-write \
      "$(wine_path "$scratch/ready")" "$(wine_path "$scratch/release")" </dev/null &
    holder=$!
    for _ in $(seq 300); do [[ -e $scratch/ready ]] && break; sleep 0.1; done
    printf '%s' "\"$(wine_path "$exe")\" $(wine_path "$dir/source.ini")|$(wine_path "$dir/target.ini")|$(wine_path "$dir/selection.txt")|/SILENT" |
      iconv -f UTF-8 -t "$charset" >"$base/line-held"
    LOCPATH=$locales LC_ALL=$locale.UTF-8 wine "$ZEVRIN_PROBES/launch.exe" "$(wine_path "$base/line-held")" &
    run=$!
    seen=
    # Until the work file shows or the run ends (at most a minute: Wine may
    # take many seconds to start the run on a busy machine).
    for _ in $(seq 3000); do
      compgen -G "$dir/[0-9][0-9][0-9][0-9][0-9]" >/dev/null && { seen=beside; break; }
      compgen -G "$parent/[0-9][0-9][0-9][0-9][0-9]" >/dev/null && { seen=parent; break; }
      kill -0 "$run" 2>/dev/null || break
      sleep 0.02
    done
    wait "$run"
    touch "$scratch/release"
    wait "$holder"
    [[ $seen == beside ]] && pass "$acp, $name: the work file is made beside the target" ||
      fail "$acp, $name: where the work file was seen: ${seen:-nowhere}"
    only_entries "$acp, $name: nothing left beside the existing folder" "$parent" "$name"

    # A new folder for the target; the log appended to in the existing one.
    inputs=$base/inputs-$name
    put_inputs "$inputs" no-target
    launch "$charset" "$base/line" "\"$(wine_path "$exe")\" $(wine_path "$inputs/source.ini")|$(wine_path "$base/new/$name/target.ini")|$(wine_path "$inputs/selection.txt")|/SILENT /LOG=$(wine_path "$dir/run.log")"
    same_bytes "$acp, $name: a target in a new folder" "$base/new/$name/target.ini" "$expected_new"
    only_entries "$acp, $name: nothing else in the new folder" "$base/new/$name" target.ini
    only_entries "$acp, $name: nothing beside the new folder" "$base/new" "$name"
    blocks=$(grep -c "outcome: the target was replaced" "$dir/run.log")
    ((blocks == 2)) && pass "$acp, $name: the log appended to" || fail "$acp, $name: $blocks replaced blocks in the log"
    only_entries "$acp, $name: nothing else in the log's folder" "$dir" source.ini selection.txt target.ini run.log
    rm -rf "$base/new"
  done
done
finish
