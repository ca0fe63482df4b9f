#!/bin/bash
# The release: `cmake --build --preset windows --target package` makes
# Zevrin-1.0-win32.zip, which must hold exactly Zevrin.exe, README.md, the
# documents docs/*.md that it links to, LICENSE (MIT, the Zevrin authors),
# the example files below examples/ and a SHA256SUMS of all the others that
# `sha256sum -c` accepts; every file the very bytes of the build and the tree.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

use_scratch package
zip=$ZEVRIN_WIN_BUILD/Zevrin-1.0-win32.zip
rm -f "$zip"
log=$scratch/build.log
if ! cmake --build --preset windows -j "$(nproc)" --target package >"$log" 2>&1; then
  tail -n 40 "$log"
  fail "the package target fails"
  finish
fi
[[ -f $zip ]] && pass "the package target makes ${zip##*/}" || { fail "no ${zip##*/}"; finish; }

# Each file of the zip and where its bytes come from.
python3 - "$zip" "$scratch/unpacked" "$ZEVRIN_EXE" <<'PY' || failures=$((failures + 1))
import glob, os, sys, zipfile
zip_path, out, exe = sys.argv[1:]
expected = {
    "Zevrin.exe": exe,
    "README.md": "README.md",
    "LICENSE": "LICENSE",
    "examples/Zevrin.dat": "examples/Zevrin.dat",
    "examples/source.ini": "examples/source.ini",
    "examples/target.ini": "examples/target.ini",
    "examples/selection.txt": "examples/selection.txt",
    "examples/installer/zevrin.nsi": "examples/installer/zevrin.nsi",
    "examples/installer/zevrin.wxs": "examples/installer/zevrin.wxs",
    "SHA256SUMS": None,
}
docs = glob.glob("docs/*.md")
expected.update({doc: doc for doc in docs})
bad = 0
def check(ok, what):
    global bad
    print(("ok: " if ok else "FAIL: ") + what)
    bad += not ok
check("docs/installers.md" in docs, "the tree's docs/ holds the installer guide")
with zipfile.ZipFile(zip_path) as z:
    names = [i.filename for i in z.infolist() if not i.is_dir()]
    folders = {i.filename.rstrip("/") for i in z.infolist() if i.is_dir()}
    check(sorted(names) == sorted(expected), f"the zip holds exactly {sorted(expected)} ({sorted(names)})")
    check(len(names) == len(set(names)), "no file twice")
    wanted_folders = {os.path.dirname(n) for n in expected} - {""}
    check(folders <= wanted_folders, f"no folder but those of the files ({sorted(folders)})")
    z.extractall(out)
for name, origin in expected.items():
    path = os.path.join(out, name)
    if origin is None or not os.path.exists(path):
        continue
    with open(path, "rb") as a, open(origin, "rb") as b:
        check(a.read() == b.read(), f"{name} is the bytes of {origin}")
sys.exit(1 if bad else 0)
PY

if [[ -f $scratch/unpacked/SHA256SUMS ]]; then
  if check=$(cd "$scratch/unpacked" && sha256sum --strict -c SHA256SUMS 2>&1); then
    pass "sha256sum -c SHA256SUMS accepts every line"
  else
    fail "sha256sum -c SHA256SUMS: $check"
  fi
  listed=$(awk '{print $2}' "$scratch/unpacked/SHA256SUMS" | sort)
  present=$(cd "$scratch/unpacked" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort)
  [[ $listed == "$present" ]] && pass "SHA256SUMS names every other file once" ||
    fail "SHA256SUMS names $(echo $listed), the zip holds $(echo $present)"
fi

license=$scratch/unpacked/LICENSE
if [[ -f $license ]]; then
  first=$(head -n 1 "$license")
  copyright=$(grep -c '^Copyright (c) [0-9]\{4\} The Zevrin authors$' "$license")
  grant=$(grep -c '^Permission is hereby granted, free of charge, to any person obtaining a copy$' "$license")
  [[ $first == "MIT License" && $copyright == 1 && $grant == 1 ]] &&
    pass "LICENSE is the MIT license of the Zevrin authors" || fail "LICENSE is not the MIT license of the Zevrin authors"
fi
finish
