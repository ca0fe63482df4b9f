#!/bin/bash
# Zevrin.exe started as a Unicode installer starts it: CreateProcessW with an
# exact UTF-16 command line (probes/launch_wide.exe), with folders whose
# names the active code page cannot hold or whose best-fit look-alikes are
# syntax.  One folder at a time holds the target (existing, and missing with
# its folder), the selection list, the source, the log, or the program with
# its Zevrin.dat.  Each run must give the worked example's bytes at the
# right name, make nothing anywhere else, and name every path in its log
# exactly: a log that the run creates for a path that the code page cannot
# hold is UTF-8 with its mark.  Under code page 1252 (LC_ALL=C.UTF-8) and
# under 932 (a Japanese locale built with localedef).  Then what the log's
# encoding is when it exists already, a UTF-16 selection list that names a
# component in a character 1252 lacks, and a removal in such a folder.
set -uo pipefail
source tests/wine/lib.sh
source tests/wine/files_lib.sh

use_scratch wide_names
expected=$(posix_result "$scratch") || exit 1
expected_new=$(posix_result "$scratch" new) || exit 1
locales=$scratch/locales
mkdir -p "$locales"
locale_env=(LC_ALL=C.UTF-8 LANG=C.UTF-8)

# wide_run EXE TEXT: Zevrin.exe EXE with exactly TEXT (UTF-8 here, UTF-16 to
# Windows) after its quoted name; returns its exit code.
wide_run() {
  local file
  file=$(mktemp "$scratch/command.XXXXXX")
  printf '"%s" %s' "$(wine_path "$1")" "$2" >"$file"
  env "${locale_env[@]}" LOCPATH="$locales" wine "$ZEVRIN_PROBES/launch_wide.exe" "$(wine_path "$file")" </dev/null
  local status=$?
  rm -f "$file"
  return "$status"
}

# has_bytes WHAT FILE TEXT: a check that FILE holds the bytes of TEXT.
has_bytes() {
  if [[ -f $2 ]] && LC_ALL=C grep -qF -- "$3" "$2"; then
    pass "$1"
  else
    fail "$1: $2 lacks $(printf '%s' "$3" | od -An -c | tr -s ' ' | head -c 300)"
  fi
}

# starts_with_mark WHAT FILE YES: a check that FILE starts with the UTF-8
# mark (YES=1) or does not (YES=0).
starts_with_mark() {
  local start
  start=$(head -c 3 "$2" | od -An -tx1 | tr -d ' \n')
  if { (($3)) && [[ $start == efbbbf ]]; } || { ! (($3)) && [[ $start != efbbbf ]]; }; then
    pass "$1"
  else
    fail "$1: $2 starts with $start"
  fi
}

# exactly WHAT DIR ENTRY...: a check that DIR holds these entries (paths
# relative to it, folders included) and nothing else.
exactly() {
  local what=$1 dir=$2 expected actual
  shift 2
  expected=$(printf '%s\n' "$@" | sort)
  actual=$(cd "$dir" && find . -mindepth 1 | sed 's|^\./||' | sort)
  if [[ $actual == "$expected" ]]; then
    pass "$what"
  else
    fail "$what: $dir holds $(tr '\n' ' ' <<<"$actual")"
  fi
}

# log_form TEXT: TEXT as the log holds it: in UTF-8 when `mark` says the
# log is UTF-8, else in the code page's bytes (iconv's name in `charset`).
log_form() {
  if ((mark)); then printf '%s' "$1"; else printf '%s' "$1" | iconv -f UTF-8 -t "$charset"; fi
}

# one_case CP NAME HELD ROLE N: the example with the ROLE's file in a
# folder NAME, which the code page holds (HELD=1) or not.
one_case() {
  local cp=$1 name=$2 held=$3 role=$4 n=$5
  local case=$scratch/$cp/$role-$n
  local exe source target selection log want=$expected field=2 path
  local entries=(source.ini selection.txt target.ini run.log)
  rm -rf "$case"
  put_inputs "$case"
  mkdir -p "$case/bin"
  exe=$(install_zevrin "$case/bin")
  cp "$example/Zevrin.dat" "$case/bin/"
  entries+=(bin bin/Zevrin.exe bin/Zevrin.dat)
  source=$case/source.ini target=$case/target.ini selection=$case/selection.txt log=$case/run.log
  case $role in
    target)
      mkdir -p "$case/$name" && mv "$target" "$case/$name/"
      target=$case/$name/target.ini
      entries=(source.ini selection.txt "$name" "$name/target.ini" run.log bin bin/Zevrin.exe bin/Zevrin.dat) ;;
    new-target)
      rm "$target"
      target=$case/$name/target.ini want=$expected_new
      entries=(source.ini selection.txt "$name" "$name/target.ini" run.log bin bin/Zevrin.exe bin/Zevrin.dat) ;;
    selection)
      mkdir -p "$case/$name" && mv "$selection" "$case/$name/"
      selection=$case/$name/selection.txt field=3
      entries=(source.ini "$name" "$name/selection.txt" target.ini run.log bin bin/Zevrin.exe bin/Zevrin.dat) ;;
    source)
      mkdir -p "$case/$name" && mv "$source" "$case/$name/"
      source=$case/$name/source.ini field=1
      entries=("$name" "$name/source.ini" selection.txt target.ini run.log bin bin/Zevrin.exe bin/Zevrin.dat) ;;
    log)
      mkdir -p "$case/$name"
      log=$case/$name/run.log field=4
      entries=(source.ini selection.txt target.ini "$name" "$name/run.log" bin bin/Zevrin.exe bin/Zevrin.dat) ;;
    program)
      mkdir -p "$case/bin/$name" && mv "$case/bin/Zevrin.exe" "$case/bin/Zevrin.dat" "$case/bin/$name/"
      exe=$case/bin/$name/Zevrin.exe field=0
      entries=(source.ini selection.txt target.ini run.log bin "bin/$name" "bin/$name/Zevrin.exe"
               "bin/$name/Zevrin.dat") ;;
  esac
  local text
  text="$(wine_path "$source")|$(wine_path "$target")|$(wine_path "$selection")|/SILENT /LOG=$(wine_path "$log")"
  wide_run "$exe" "$text"
  local status=$?
  local what="$cp, $name, $role"
  ((status == 0)) && pass "$what: exit code 0" || fail "$what: exit code $status"
  same_bytes "$what: the example's bytes at the target's name" "$target" "$want"
  exactly "$what: nothing made anywhere else" "$case" "${entries[@]}"
  # The log: in UTF-8 with its mark when a path needs it, else in the code
  # page as ever; the command line and the field exactly as given.
  mark=$((held || field == 0 ? 0 : 1))
  starts_with_mark "$what: the log's mark" "$log" "$mark"
  has_bytes "$what: the log's command line" "$log" "$(log_form "  command line: $text")"
  if ((field > 0)); then
    local names=("" source target "selection list" options)
    has_bytes "$what: the log's field $field" "$log" "$(log_form "  field $field, ${names[field]}: $(cut -d'|' -f"$field" <<<"$text")")"
  else
    has_bytes "$what: the catalogue beside the program" "$log" "catalogue: found"
  fi
}

# run_names CP NAME:HELD...: every role in a folder of each name.
run_names() {
  local cp=$1 n=0 entry
  shift
  for entry in "$@"; do
    n=$((n + 1))
    for role in target new-target selection source log program; do
      one_case "$cp" "${entry%:*}" "${entry##*:}" "$role" "$n"
    done
  done
}

charset=CP1252
run_names 1252 "Ольга:0" "Ωmega:0" "a｜b:0" "x／REMOVE:0" "a＂b:0"

# A log that exists already keeps its encoding: text in the code page gets
# the block in the code page, each character that it cannot hold as
# <U+hhhh>; a log with the UTF-8 mark gets UTF-8, also from a run whose
# every path the code page holds, and one with the UTF-16LE mark UTF-16LE.
# A new log for such a run is the code page's text, without a mark.
case=$scratch/1252/existing-logs
for kind in code-page utf8 utf16 new; do
  dir=$case/$kind
  folder=$([[ $kind == code-page || $kind == utf16 ]] && echo "Ωmega" || echo "Café")
  put_inputs "$dir/$folder"
  mkdir -p "$dir/bin"
  exe=$(install_zevrin "$dir/bin")
  cp "$example/Zevrin.dat" "$dir/bin/"
  case $kind in
    code-page) printf 'an earlier run\r\n' >"$dir/run.log" ;;
    utf8) printf '\xEF\xBB\xBFan earlier run\r\n' >"$dir/run.log" ;;
    utf16) printf '\xFF\xFE' >"$dir/run.log" && printf 'an earlier run\r\n' | iconv -t UTF-16LE >>"$dir/run.log" ;;
  esac
  d=$(wine_path "$dir/$folder")
  wide_run "$exe" "$d\\source.ini|$d\\target.ini|$d\\selection.txt|/SILENT /LOG=$(wine_path "$dir/run.log")" ||
    fail "$kind log: exit code"
  same_bytes "$kind log: the target merged" "$dir/$folder/target.ini" "$expected"
  target_line="  field 2, target: $d\\target.ini"
  case $kind in
    code-page)
      starts_with_mark "an existing log in the code page: no mark" "$dir/run.log" 0
      has_bytes "an existing log in the code page: kept" "$dir/run.log" "an earlier run"
      has_bytes "an existing log in the code page: the name escaped" "$dir/run.log" "${target_line//Ω/<U+03A9>}"
      iconv -f CP1252 -t UTF-16LE "$dir/run.log" >/dev/null 2>&1 && ! LC_ALL=C grep -q $'\xCE' "$dir/run.log" &&
        pass "an existing log in the code page: code page text throughout" ||
        fail "an existing log in the code page: other bytes in it" ;;
    utf8)
      has_bytes "an existing UTF-8 log: kept" "$dir/run.log" "an earlier run"
      has_bytes "an existing UTF-8 log: the block in UTF-8" "$dir/run.log" "$target_line"
      [[ $(LC_ALL=C grep -c $'\xEF\xBB\xBF' "$dir/run.log") == 1 ]] && pass "an existing UTF-8 log: one mark" ||
        fail "an existing UTF-8 log: not one mark" ;;
    utf16)
      tail -c +3 "$dir/run.log" | iconv -f UTF-16LE -t UTF-8 >"$scratch/utf16.txt" 2>/dev/null &&
        grep -q "an earlier run" "$scratch/utf16.txt" && grep -qF "$target_line" "$scratch/utf16.txt" &&
        pass "an existing UTF-16 log: the block in UTF-16LE, the name itself" ||
        fail "an existing UTF-16 log: not UTF-16LE throughout, or the name not in it" ;;
    new)
      starts_with_mark "a new log, every path in the code page: no mark" "$dir/run.log" 0
      has_bytes "a new log, every path in the code page: code page text" "$dir/run.log" \
        "$(printf '%s' "$target_line" | iconv -f UTF-8 -t CP1252)" ;;
  esac
done

# A UTF-16 selection list that names "Ωmega Filters" selects nothing under
# 1252, least of all "Omega Filters", and the log says why.
dir=$scratch/1252/utf16-list
mkdir -p "$dir/bin"
exe=$(install_zevrin "$dir/bin")
printf 'O1, Omega Filters\r\nA1, Alpha Filters\r\n' >"$dir/bin/Zevrin.dat"
printf '[ZANTO Filters]\r\nA=O1, omega.flt\r\nB=A1, alpha.flt\r\n' >"$dir/source.ini"
printf '\xFF\xFE' >"$dir/selection.txt"
printf 'Ωmega Filters,1\r\nAlpha Filters,1\r\n' | iconv -f UTF-8 -t UTF-16LE >>"$dir/selection.txt"
d=$(wine_path "$dir")
wide_run "$exe" "$d\\source.ini|$d\\target.ini|$d\\selection.txt|/SILENT /LOG=$d\\run.log" ||
  fail "a UTF-16 list: exit code"
if [[ -f $dir/target.ini ]] && grep -q 'A1, alpha.flt' "$dir/target.ini" && ! grep -q 'O1' "$dir/target.ini"; then
  pass "a UTF-16 list: Ωmega Filters selects nothing, Alpha Filters its filter"
else
  fail "a UTF-16 list: the target is $(cat "$dir/target.ini" 2>&1 | tr '\r\n' '  ')"
fi
has_bytes "a UTF-16 list: the log says why" "$dir/run.log" \
  "selection list: 1 line holds a character that the code page cannot hold, and names nothing"

# /REMOVE on a target in a folder named Ольга: installed, then removed, as
# the POSIX zevrin does it with the same bytes.
posix=$scratch/posix-remove
put_inputs "$posix"
cp "$ZEVRIN_POSIX_BUILD/src/zevrin" "$example/Zevrin.dat" "$posix/"
for options in /SILENT "/SILENT /REMOVE"; do
  "$posix/zevrin" "$posix/source.ini|$posix/target.ini|$posix/selection.txt|$options" </dev/null >/dev/null 2>&1
done
dir=$scratch/1252/remove
put_inputs "$dir/Ольга"
mkdir -p "$dir/bin"
exe=$(install_zevrin "$dir/bin")
cp "$example/Zevrin.dat" "$dir/bin/"
d=$(wine_path "$dir/Ольга")
wide_run "$exe" "$d\\source.ini|$d\\target.ini|$d\\selection.txt|/SILENT" || fail "removal: the install's exit code"
same_bytes "removal in Ольга: installed" "$dir/Ольга/target.ini" "$expected"
wide_run "$exe" "$d\\source.ini|$d\\target.ini|$d\\selection.txt|/SILENT /REMOVE /LOG=$d\\run.log" ||
  fail "removal: exit code"
same_bytes "removal in Ольга: removed as the POSIX zevrin removes" "$dir/Ольга/target.ini" "$posix/target.ini"
has_bytes "removal in Ольга: the log names the target" "$dir/Ольга/run.log" "  field 2, target: $d\\target.ini"
exactly "removal in Ольга: nothing made anywhere else" "$dir" bin bin/Zevrin.exe bin/Zevrin.dat "Ольга" \
  "Ольга/source.ini" "Ольга/selection.txt" "Ольга/target.ini" "Ольга/run.log"

# Code page 932: ¥ best-fits to the backslash's byte; 表 ends in it.
if build_locale "$locales" ja_JP; then
  locale_env=(LC_ALL=ja_JP.UTF-8 LANG=ja_JP.UTF-8)
  charset=CP932
  run_names 932 "a¥b:0" "表:1"
else
  fail "localedef cannot build ja_JP.UTF-8"
fi

finish
