#!/bin/bash
# Zevrin.exe on names that the plain form of a path reads otherwise than the
# "\\?\" form: a name that ends in dots or blanks ("t.ini.", "dir "), and a
# file named as a device ("aux.ini"), reached through a link (a Unix link
# seen through Z:), as the folder of a new target, or in a chain of folders
# that the run makes.  Beside each stands a decoy: the name that the plain
# form would reach instead.  Every case runs in a folder whose paths stay
# below the 248 characters of the plain form, and in one whose paths are
# above it (the cases with links below it only, see there).  A run replaces the file that the path names, or changes nothing
# and says why; it never writes the decoy.  And the program itself started
# through a link to its folder "bin.", beside a decoy "bin".
set -uo pipefail
source tests/wine/lib.sh
source tests/wine/files_lib.sh
use_example odd-names
expected_new=$(posix_result "$scratch" new) || exit 1
old=$example/target.ini
n=0

# run DIR TARGET: merges the example's inputs in DIR into the target field
# TARGET (a Windows path), logging to DIR's log.txt.
run() {
  local dir=$1 win
  win=$(wine_path "$dir")
  zevrin_run "$exe" "$win\\source.ini|$2|$win\\selection.txt|/SILENT /LOG=$win\\log.txt"
  local status=$?
  ((status == 0)) || fail "$case: exit code $status"
}

# outcome DIR: the log's outcome line.
outcome() { grep -a 'outcome:' "$1/log.txt" | tail -n 1; }

# merged_or_kept WHAT FILE DIR: FILE holds the merge and the log says
# "replaced", or FILE is as it was and the log says why nothing changed.
# (On Windows the first; under Wine, whose final path of a file drops its
# trailing dots and blanks, the second.)
merged_or_kept() {
  local line
  line=$(outcome "$3")
  if cmp -s "$2" "$expected" && [[ $line == *"was replaced"* ]]; then
    pass "$case: $1 is merged"
  elif cmp -s "$2" "$old" && [[ $line == *"leads elsewhere"* ]]; then
    pass "$case: $1 is left as it was, and the log says why"
  else
    fail "$case: $1 is neither merged nor left as it was with a reason ($line)"
  fi
}

# The program started through a link to its folder "bin.", beside the
# decoy folder "bin" with a catalogue that knows no filter: the catalogue
# beside the program's real file is read.  Started through
# probes/launch.exe with the link's name as written (wine_path would
# resolve the link).
case="the program in \"bin.\" through a link"
d=$scratch/program; put_inputs "$d"
install_example "$d/bin." >/dev/null
mkdir "$d/bin"; printf 'ZZ, Nothing\r\n' >"$d/bin/Zevrin.dat"
ln -s bin. "$d/app"
win=$(wine_path "$d")
printf '"%s" %s' "$win\app\Zevrin.exe" "$win\source.ini|$win\target.ini|$win\selection.txt|/SILENT" >"$d/command"
wine "$ZEVRIN_PROBES/launch.exe" "$win\command"
status=$?
((status == 0)) || fail "$case: exit code $status"
same_bytes "$case: the target is merged with the program's own catalogue" "$d/target.ini" "$expected"

for length in short long; do
  if [[ $length == short ]]; then
    base=$scratch/short
    mkdir -p "$base"
  else
    base=$(long_dir "$scratch/long" 250)
  fi

  # A link to a file whose name ends in dots or blanks; the decoy is that
  # name without them.  Only below the limit: this Wine's
  # GetFinalPathNameByHandleW fails on a path longer than MAX_PATH, so a
  # link there is not resolved at all (docs/testing.md, "What needs a real
  # Windows").
  links=(. ' ' '. .')
  devices=(aux.ini nul con.txt)
  [[ $length == long ]] && links=() devices=()
  for end in "${links[@]}"; do
    case="$length, a link to \"real.ini$end\""
    d=$base/link$((++n)); put_inputs "$d" no
    cp "$old" "$d/real.ini$end"; cp "$old" "$d/real.ini"; ln -s "real.ini$end" "$d/t.ini"
    run "$d" "$(wine_path "$d")\\t.ini"
    merged_or_kept "the file the link names" "$d/real.ini$end" "$d"
    same_bytes "$case: the decoy is untouched" "$d/real.ini" "$old"
    [[ -L $d/t.ini ]] && pass "$case: the link stays a link" || fail "$case: the link is gone"
    only_entries "$case: nothing else is left" "$d" source.ini selection.txt log.txt t.ini real.ini "real.ini$end"
  done

  # The log's path another link to the same file: the log is never written
  # into the file that the target's link names, whatever the run makes of
  # it.
  for end in "${links[@]}"; do
    case="$length, the log as a link to \"real.ini$end\""
    d=$base/log$((++n)); put_inputs "$d" no
    cp "$old" "$d/real.ini$end"; cp "$old" "$d/real.ini"; ln -s "real.ini$end" "$d/t.ini"
    ln -s "real.ini$end" "$d/l.ini"
    win=$(wine_path "$d")
    zevrin_run "$exe" "$win\\source.ini|$win\\t.ini|$win\\selection.txt|/SILENT /LOG=$win\\l.ini"
    if cmp -s "$d/real.ini$end" "$old" || cmp -s "$d/real.ini$end" "$expected"; then
      pass "$case: no log is written into the target"
    else
      fail "$case: the target holds $(wc -c <"$d/real.ini$end") bytes"
    fi
    same_bytes "$case: the decoy is untouched" "$d/real.ini" "$old"
  done

  # A link to a file named as a device.
  for name in "${devices[@]}"; do
    case="$length, a link to \"$name\""
    d=$base/device$((++n)); put_inputs "$d" no
    cp "$old" "$d/$name"; ln -s "$name" "$d/t.ini"
    run "$d" "$(wine_path "$d")\\t.ini"
    same_bytes "$case: the file the link names is merged" "$d/$name" "$expected"
    [[ -L $d/t.ini ]] && pass "$case: the link stays a link" || fail "$case: the link is gone"
    only_entries "$case: nothing else is left" "$d" source.ini selection.txt log.txt t.ini "$name"
  done

  # A new target in a folder whose name ends in a blank, beside the decoy
  # folder without it.
  case="$length, a new target in \"dir \""
  d=$base/new-in$((++n)); put_inputs "$d" no; mkdir "$d/dir " "$d/dir"
  run "$d" "$(wine_path "$d")\\dir \\t.ini"
  same_bytes "$case: the target is made there" "$d/dir /t.ini" "$expected_new"
  only_entries "$case: nothing is made in the decoy" "$d/dir"
  only_entries "$case: nothing else is in the folder" "$d/dir " t.ini

  # A new target whose missing folders begin with one whose name ends in a
  # blank.
  case="$length, a new target in the missing \"new \\sub\""
  d=$base/chain$((++n)); put_inputs "$d" no
  run "$d" "$(wine_path "$d")\\new \\sub\\t.ini"
  same_bytes "$case: the target is made there" "$d/new /sub/t.ini" "$expected_new"
  only_entries "$case: no other folder is made" "$d" source.ini selection.txt log.txt "new "

  # The target in the "\\?\" form, whose trailing dot the system keeps:
  # an existing "both.ini." beside the decoy "both.ini", and a new
  # "new.ini." beside the decoy "new.ini".
  case="$length, the target \\\\?\\...\\both.ini."
  d=$base/long-form$((++n)); put_inputs "$d" no
  cp "$old" "$d/both.ini."; cp "$old" "$d/both.ini"
  run "$d" "\\\\?\\$(wine_path "$d")\\both.ini."
  merged_or_kept "the target" "$d/both.ini." "$d"
  same_bytes "$case: the decoy is untouched" "$d/both.ini" "$old"
  case="$length, the new target \\\\?\\...\\new.ini."
  cp "$old" "$d/new.ini"
  run "$d" "\\\\?\\$(wine_path "$d")\\new.ini."
  same_bytes "$case: the target is made" "$d/new.ini." "$expected_new"
  same_bytes "$case: the decoy is untouched" "$d/new.ini" "$old"

  # A component of three dots, which the system's full path turns into
  # "..": a name read once, never the folder above it.
  case="$length, a target in \"x\\...\""
  d=$base/dots$((++n)); put_inputs "$d" no; mkdir "$d/x"; cp "$old" "$d/t.ini"
  run "$d" "$(wine_path "$d")\\x\\...\\t.ini"
  same_bytes "$case: the file in the folder above is untouched" "$d/t.ini" "$old"

  # An existing target in a folder whose name ends in a blank, and one in a
  # folder named "dir." reached through a link; each beside a decoy.
  for folder in 'dir ' dir.; do
    case="$length, a target in \"$folder\""
    d=$base/in$((++n)); put_inputs "$d" no
    mkdir "$d/$folder" "$d/dir-decoy"; cp "$old" "$d/$folder/t.ini"
    mv "$d/dir-decoy" "$d/${folder%[ .]}"; cp "$old" "$d/${folder%[ .]}/t.ini"
    if [[ $folder == dir. ]]; then
      ln -s "$folder" "$d/lnk"
      run "$d" "$(wine_path "$d")\\lnk\\t.ini"
    else
      run "$d" "$(wine_path "$d")\\$folder\\t.ini"
    fi
    merged_or_kept "the target" "$d/$folder/t.ini" "$d"
    same_bytes "$case: the decoy is untouched" "$d/${folder%[ .]}/t.ini" "$old"
    only_entries "$case: nothing else is in the folder" "$d/$folder" t.ini
  done
done
finish
