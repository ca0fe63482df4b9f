#!/bin/bash
# Zevrin.exe on the paths of a real machine, each run compared byte for
# byte with what the POSIX zevrin makes of the same inputs: a target path of
# about 300 characters and an exe installed under such a path; a target that
# is a link (a Unix link seen through Z:) and an exe started through one;
# forward slashes, a drive-relative path and a missing folder in a path
# written with forward slashes.  Those last runs start in a current
# directory on another file system (tmpfs), where a work file put beside
# the program instead of beside the target could not be renamed into place.
set -uo pipefail
source tests/wine/lib.sh
source tests/wine/files_lib.sh

scratch=$(make_scratch paths)
cwd=$(mktemp -d /dev/shm/zevrin-cwd.XXXXXX)
linked_real=$(mktemp -d /dev/shm/zevrin-linked.XXXXXX)
drive=$WINEPREFIX/dosdevices/t:
cleanup() {
  rm -rf "$scratch" "$cwd" "$linked_real"
  rm -f "$drive"
}
trap cleanup EXIT

expected=$(posix_result "$scratch") || exit 1
expected_new=$(posix_result "$scratch" new) || exit 1
bin=$scratch/bin
mkdir -p "$bin"
exe=$(install_zevrin "$bin")
cp "$example/Zevrin.dat" "$bin/"

# run EXE SOURCE TARGET SELECTION: one run from the tmpfs directory, with
# the fields as given (Windows paths).
run() {
  (cd "$cwd" && zevrin_run "$1" "$2|$3|$4|/SILENT")
  local status=$?
  ((status == 0)) || fail "exit code $status"
}

# ---- A target path of about 300 characters ------------------------------------
long=$(long_dir "$scratch/long" 300)
put_inputs "$long"
target=$long/target.ini
echo "target path: $(wine_path "$target" | wc -c) characters"
run "$exe" "$(wine_path "$long/source.ini")" "$(wine_path "$target")" "$(wine_path "$long/selection.txt")"
same_bytes "a target path of $(wine_path "$target" | wc -c) characters is merged" "$target" "$expected"
only_entries "nothing is left beside the long target" "$long" source.ini selection.txt target.ini

# ---- An exe installed under such a path ---------------------------------------------
long_bin=$(long_dir "$scratch/long-bin" 300)
long_exe=$(install_zevrin "$long_bin")
cp "$example/Zevrin.dat" "$long_bin/"
echo "exe path: $(wine_path "$long_exe" | wc -c) characters"
inputs=$scratch/for-long-exe
put_inputs "$inputs"
# Started by wine itself: CreateProcessA, and so probes/launch.exe, refuses
# a program path beyond MAX_PATH (error 123).  The fields hold no blank, so
# Wine passes them unquoted.
(cd "$cwd" && wine "$long_exe" "$(wine_path "$inputs/source.ini")|$(wine_path "$inputs/target.ini")|$(wine_path "$inputs/selection.txt")|/SILENT")
status=$?
((status == 0)) || fail "exit code $status"
same_bytes "an exe under a path of $(wine_path "$long_exe" | wc -c) characters finds its catalogue" \
  "$inputs/target.ini" "$expected"

# ---- A target that is a link --------------------------------------------------------
# The link's file lies on another file system (tmpfs), as a link to another
# volume's file would.  (This Wine's own rename onto a link's name reaches
# the file that it names, so the link stayed even before links were
# resolved; Windows' symbolic links, which Wine cannot make, do not.)
mkdir -p "$linked_real" "$scratch/linked"
put_inputs "$scratch/linked"
mv "$scratch/linked/target.ini" "$linked_real/registry.ini"
ln -s "$linked_real/registry.ini" "$scratch/linked/target.ini"
# The link's own name: wine_path would resolve it.
run "$exe" "$(wine_path "$scratch/linked/source.ini")" "$(wine_path "$scratch/linked")\\target.ini" \
  "$(wine_path "$scratch/linked/selection.txt")"
if [[ -L $scratch/linked/target.ini && $(readlink "$scratch/linked/target.ini") == "$linked_real/registry.ini" ]]; then
  pass "the linked target is still the same link"
else
  fail "the linked target is no longer the link: $(ls -l "$scratch/linked/target.ini")"
fi
same_bytes "the file that the link names is merged" "$linked_real/registry.ini" "$expected"
only_entries "nothing is left beside the linked file" "$linked_real" registry.ini
only_entries "nothing is left beside the link" "$scratch/linked" source.ini selection.txt target.ini

# ---- An exe started through a link ----------------------------------------------------
# The catalogue is read beside the exe's real file; beside the link there is
# none.
mkdir -p "$scratch/link-bin"
ln -s ../bin/Zevrin.exe "$scratch/link-bin/Zevrin.exe"
inputs=$scratch/for-linked-exe
put_inputs "$inputs"
run "$scratch/link-bin/Zevrin.exe" "$(wine_path "$inputs/source.ini")" "$(wine_path "$inputs/target.ini")" \
  "$(wine_path "$inputs/selection.txt")"
same_bytes "an exe started through a link reads the catalogue beside its real file" \
  "$inputs/target.ini" "$expected"

# ---- A link re-pointed while the run waits for the lock -------------------------------
# probes/hold_lock.exe holds the lock of the file that the linked folder
# names; once the run is seen waiting at that lock file, the link is
# re-pointed to another folder and the lock let go.  The run examines the
# path again once it holds the lock: the file that the path names now is
# the one merged, and the one it named at first keeps its bytes.
relinked=$scratch/relinked
put_inputs "$relinked/first"
put_inputs "$relinked/second"
ln -s first "$relinked/fm"
rm -f "$scratch/ready-relink" "$scratch/release-relink" "$scratch/watch-relink" "$scratch/seen-relink"
# The link's own name (wine_path would resolve it).
linked="$(wine_path "$relinked")\\fm"
wine "$ZEVRIN_PROBES/hold_lock.exe" "$linked\\target.ini" "$(wine_path "$scratch/ready-relink")" \
  "$(wine_path "$scratch/release-relink")" </dev/null &
holder=$!
for _ in $(seq 300); do [[ -e $scratch/ready-relink ]] && break; sleep 0.1; done
if [[ -e $relinked/first/target.ini.zevrin-lock ]]; then
  # Two opens of the held lock file: the run has looked at it and tried it.
  python3 tests/wine/watch_opens.py "$relinked/first" target.ini.zevrin-lock 2 "$scratch/watch-relink" \
    "$scratch/seen-relink" &
  watcher=$!
  for _ in $(seq 300); do [[ -e $scratch/watch-relink ]] && break; sleep 0.1; done
  zevrin_start "$exe" "$linked\\source.ini|$linked\\target.ini|$linked\\selection.txt|/SILENT"
  relink_run=$zevrin_job
  wait "$watcher" || fail "the run was never seen at the held lock file"
  ln -sfn second "$relinked/fm"
  touch "$scratch/release-relink"
  wait "$holder"
  wait "$relink_run" || fail "the re-linked run: exit code $?"
  same_bytes "the folder that the link names once the lock is held is merged" "$relinked/second/target.ini" "$expected"
  same_bytes "the folder that it named before keeps its target" "$relinked/first/target.ini" "$example/target.ini"
  only_entries "nothing is left in the folder named before" "$relinked/first" source.ini selection.txt target.ini
else
  touch "$scratch/release-relink"
  wait "$holder"
  fail "hold_lock.exe did not take the lock of the linked folder's target"
fi

# ---- How the target field is written --------------------------------------------------------
slashed() { wine_path "$1" | tr '\\' /; }

inputs=$scratch/slashes
put_inputs "$inputs"
run "$exe" "$(slashed "$inputs/source.ini")" "$(slashed "$inputs/target.ini")" "$(slashed "$inputs/selection.txt")"
same_bytes "forward slashes" "$inputs/target.ini" "$expected"
only_entries "nothing is left beside a target written with forward slashes" "$inputs" \
  source.ini selection.txt target.ini

inputs=$scratch/new-folder
put_inputs "$inputs" no-target
run "$exe" "$(wine_path "$inputs/source.ini")" "$(slashed "$inputs/new/deeper/target.ini")" \
  "$(wine_path "$inputs/selection.txt")"
same_bytes "a missing folder in a path with forward slashes is made" "$inputs/new/deeper/target.ini" "$expected_new"
only_entries "nothing else in the new folder" "$inputs/new/deeper" target.ini

# T: is the drive-relative case: "T:target.ini" names the file in T:'s
# current folder (its root here), not in the current directory.
inputs=$scratch/drive
put_inputs "$inputs"
ln -sfn "$inputs" "$drive"
run "$exe" "T:source.ini" "T:target.ini" "T:selection.txt"
same_bytes "a drive-relative path" "$inputs/target.ini" "$expected"
only_entries "nothing is left beside the drive-relative target" "$inputs" source.ini selection.txt target.ini

only_entries "nothing was put in the current directory" "$cwd"

# ---- The exe's imports ------------------------------------------------------------------------
# GetFinalPathNameByHandleW is looked up by name at run time (Windows XP has
# none); were it imported, the exe would not start there.
imports=$(i686-w64-mingw32-objdump -p "$ZEVRIN_EXE")
if [[ $imports == *GetFinalPathNameByHandle* ]]; then
  fail "GetFinalPathNameByHandleW is in the import table"
elif ! grep -a -q GetFinalPathNameByHandleW "$ZEVRIN_EXE"; then
  fail "the exe does not name GetFinalPathNameByHandleW at all: links would go unresolved"
else
  pass "GetFinalPathNameByHandleW is looked up at run time, not imported"
fi
finish
