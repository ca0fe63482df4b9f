#!/usr/bin/env python3
"""A product's whole life in one filter manager's file, through the real
program: install, modify, upgrade, repair and uninstall, the way
docs/installers.md tells a setup to run Zevrin, and the obvious ways that go
wrong; two products that share a vendor section, uninstalled in both orders.

Each product has a program folder of its own, as the recipes ask: zevrin,
the catalogue Zevrin.dat, its registration file filters.ini and the
selection list selection.txt, kept there until its uninstall.  Every run
uses /EXITCODE, so each must exit 0 (merged, removed or nothing to remove).
After the steps marked so, the target must hold exactly the bytes of a file
in expected/, each written by hand from the rules; "target.ini" is the
filter manager's file as it was before any product came.

  lifecycle_test.py BUILD/src/zevrin
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# Steps:
#   ("install", product, source, components)  copy the source and write the
#        selection list into the product's folder, then merge
#   ("remove", product)       /REMOVE with the product's files as they are
#   ("merge", product)        the merge again with the product's files
#   ("uninstall", product)    /REMOVE, then delete the product's files
#   ("list", product, components)   write the product's selection list anew
#   ("edit", old, new)        the user edits the target's text
#   ("expect", name)          the target holds expected/<name> (or target.ini)
A1 = ("install", "A", "a-v1.ini", ["Document", "Spreadsheet"])
SEQUENCES = {
    "install and uninstall": [
        A1, ("expect", "a1-document-spreadsheet.ini"),
        ("uninstall", "A"), ("expect", "target.ini"),
    ],
    "a removal that finds nothing to remove": [
        A1, ("remove", "A"), ("expect", "target.ini"),
        ("remove", "A"), ("expect", "target.ini"),
        ("uninstall", "A"), ("expect", "target.ini"),
    ],
    "modify: remove with the old list, merge with the new": [
        A1,
        ("remove", "A"), ("install", "A", "a-v1.ini", ["Document"]), ("expect", "a1-document.ini"),
        ("remove", "A"), ("install", "A", "a-v1.ini", ["Document", "Spreadsheet"]),
        ("expect", "a1-document-spreadsheet.ini"),
        ("uninstall", "A"), ("expect", "target.ini"),
    ],
    "modify the obvious way: rerun with fewer components": [
        A1, ("install", "A", "a-v1.ini", ["Document"]), ("expect", "a1-document-spreadsheet.ini"),
        ("uninstall", "A"), ("expect", "spreadsheet-left-for-good.ini"),
    ],
    "modify the obvious way: /REMOVE the components taken away": [
        A1, ("list", "A", ["Spreadsheet"]), ("remove", "A"), ("expect", "document-without-foreign-sections.ini"),
    ],
    "upgrade: remove v1 with v1's files, then install v2": [
        ("install", "A", "a-v1.ini", ["Document"]), ("expect", "a1-document.ini"),
        ("remove", "A"), ("install", "A", "a-v2.ini", ["Document", "PDF Export"]),
        ("expect", "a2-document-pdf.ini"),
        ("uninstall", "A"), ("expect", "target.ini"),
    ],
    "upgrade the obvious way: v2 over v1": [
        ("install", "A", "a-v1.ini", ["Document"]),
        ("install", "A", "a-v2.ini", ["Document", "PDF Export"]), ("expect", "a2-over-a1.ini"),
        ("uninstall", "A"), ("expect", "viewer-settings-left-for-good.ini"),
    ],
    "upgrade with v1 removed after v2 is in (a late RemoveExistingProducts)": [
        ("install", "V1", "a-v1.ini", ["Document"]),
        ("install", "V2", "a-v2.ini", ["Document", "PDF Export"]), ("expect", "a2-over-a1.ini"),
        ("uninstall", "V1"), ("expect", "a2-after-a-late-a1-removal.ini"),
    ],
    "repair: the merge again": [
        ("install", "A", "a-v1.ini", ["Document"]),
        ("edit", "Zoom=100", "Zoom=150"),
        ("edit", "FilterNo1=ZDOC01, doc.flt\r\n", "FilterNo1=ZDOC01, doc.flt\r\nFilterNo2=ZUSR99, mine.flt\r\n"),
        ("expect", "a1-edited-by-the-user.ini"),
        ("merge", "A"), ("expect", "a1-document.ini"),
        ("uninstall", "A"), ("expect", "target.ini"),
    ],
    "a shared vendor section, B uninstalled first": [
        ("install", "A", "a-family.ini", ["Document", "Spreadsheet"]), ("expect", "a1-document-spreadsheet.ini"),
        ("install", "B", "b-family.ini", ["Spreadsheet", "PDF Export"]), ("expect", "a-and-b-family.ini"),
        # A still uses Spreadsheet: B's uninstaller leaves it out of its list.
        ("list", "B", ["PDF Export"]), ("uninstall", "B"), ("expect", "a1-document-spreadsheet.ini"),
        ("uninstall", "A"), ("expect", "target.ini"),
    ],
    "a shared vendor section, A uninstalled first": [
        ("install", "A", "a-family.ini", ["Document", "Spreadsheet"]),
        ("install", "B", "b-family.ini", ["Spreadsheet", "PDF Export"]), ("expect", "a-and-b-family.ini"),
        ("list", "A", ["Document"]), ("uninstall", "A"), ("expect", "b-family-left.ini"),
        ("uninstall", "B"), ("expect", "target.ini"),
    ],
    "a shared vendor section the obvious way: each product its own entries": [
        A1,
        ("install", "B", "b-own.ini", ["Spreadsheet", "PDF Export"]), ("expect", "b-own-over-a1.ini"),
        ("uninstall", "B"), ("expect", "a1-without-its-filters.ini"),
    ],
}


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def run_sequence(program, steps, scratch):
    target = os.path.join(scratch, "Filter Manager", "registry.ini")
    os.makedirs(os.path.dirname(target))
    shutil.copyfile(os.path.join(HERE, "target.ini"), target)
    problems = []

    def folder(product):
        path = os.path.join(scratch, "Program Files", product)
        if not os.path.isdir(path):
            os.makedirs(path)
            shutil.copy2(program, os.path.join(path, "zevrin"))
            shutil.copyfile(os.path.join(HERE, "Zevrin.dat"), os.path.join(path, "Zevrin.dat"))
        return path

    def run(number, product, options):
        app = folder(product)
        text = (f"{app}/filters.ini | {target} | {app}/selection.txt | /SILENT /EXITCODE {options}").rstrip()
        done = subprocess.run([os.path.join(app, "zevrin"), text], capture_output=True, timeout=60)
        if (done.returncode, done.stdout, done.stderr) != (0, b"", b""):
            problems.append(f"step {number} {product} {options or 'merge'}: exit {done.returncode}, "
                            f"printed {done.stdout + done.stderr!r}")

    for number, step in enumerate(steps, 1):
        kind = step[0]
        if kind in ("install", "list"):
            app = folder(step[1])
            components = step[-1]
            write(os.path.join(app, "selection.txt"), b"".join(f"{c} Filters,selected\r\n".encode() for c in components))
            if kind == "install":
                shutil.copyfile(os.path.join(HERE, step[2]), os.path.join(app, "filters.ini"))
                run(number, step[1], "")
        elif kind == "merge":
            run(number, step[1], "")
        elif kind in ("remove", "uninstall"):
            run(number, step[1], "/REMOVE")
            if kind == "uninstall":
                shutil.rmtree(folder(step[1]))
        elif kind == "edit":
            old, new = step[1].encode(), step[2].encode()
            data = read(target)
            if old not in data:
                problems.append(f"step {number}: the target holds no {old!r} to edit")
            write(target, data.replace(old, new, 1))
        elif kind == "expect":
            name = step[1]
            expected = read(os.path.join(HERE, name if name == "target.ini" else os.path.join("expected", name)))
            got = read(target)
            if got != expected:
                problems.append(f"step {number}: the target is not {name}:\n      {got!r}")
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    program = os.path.abspath(sys.argv[1])
    failed = 0
    for name, steps in SEQUENCES.items():
        with tempfile.TemporaryDirectory(prefix="zevrin-lifecycle-") as scratch:
            problems = run_sequence(program, steps, scratch)
        print(f"{'FAIL' if problems else 'ok  '} {name}")
        for problem in problems:
            print(f"     {problem}")
        failed += bool(problems)
    used = {step[1] for steps in SEQUENCES.values() for step in steps if step[0] == "expect"}
    unused = sorted(set(os.listdir(os.path.join(HERE, "expected"))) - used)
    if unused:
        print(f"FAIL expected files that no sequence checks: {unused}")
        failed += 1
    print(f"{len(SEQUENCES) - failed} of {len(SEQUENCES)} sequences as the recipes say")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
