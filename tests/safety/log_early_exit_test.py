#!/usr/bin/env python3
"""A /LOG path that names one of the run's own files while the run ends
before its rewrite: the log is never appended to the target nor made at its
name or at its lock file's.

The ways to end early: an unreadable catalogue or selection list (a folder
at the name), a UTF-16 source in a removal, bytes at the lock file's name,
a removal of a missing target.  The log paths: the target by another
spelling ("out//t.ini"), a hard link to it, the target through a link to
its folder, the lock file's name.  In every case the target's folder holds
what it held before, byte for byte.
"""
import os

import harness as h


def snapshot(directory):
    return {name: h.state(os.path.join(directory, name)) for name in sorted(os.listdir(directory))}


def main():
    checks = h.root_checks("log at a run file, early exits")
    with h.Scratch("zevrin-log-early.") as scratch:
        exe = h.install(scratch.dir("program"), h.product_catalogue(1))
        no_catalogue_exe = h.install(scratch.dir("program-folder-catalogue"), None)
        os.mkdir(os.path.join(os.path.dirname(no_catalogue_exe), "Zevrin.dat"))
        inputs = scratch.dir("in")
        source = h.write(os.path.join(inputs, "source.ini"), h.product_source(1))
        utf16 = h.write(os.path.join(inputs, "utf16.ini"),
                        b"\xff\xfe" + h.product_source(1).encode("utf-16-le"))
        selection = h.write(os.path.join(inputs, "selection.txt"), h.product_selection(1))
        folder_selection = scratch.dir("in", "folder-selection")

        # (way out, program, source, selection, options, target there before, bytes at the lock's name)
        exits = [
            ("unreadable catalogue", no_catalogue_exe, source, selection, "/SILENT", True, False),
            ("unreadable selection list", exe, source, folder_selection, "/SILENT", True, False),
            ("UTF-16 source in a removal", exe, utf16, selection, "/SILENT /REMOVE", True, False),
            ("bytes at the lock file's name", exe, source, selection, "/SILENT", True, True),
            ("removal of a missing target", exe, source, selection, "/SILENT /REMOVE", False, False),
        ]
        # (log path, given the target's folder, a link to it and a folder for hard links)
        logs = [
            ("another spelling", lambda out, link, other: out + "//t.ini"),
            ("a hard link", lambda out, link, other: os.path.join(other, "hard.ini")),
            ("a link to its folder", lambda out, link, other: os.path.join(link, "t.ini")),
            ("the lock file's name", lambda out, link, other: os.path.join(out, ".", "t.ini.zevrin-lock")),
        ]
        case = 0
        for way, program, run_source, run_selection, options, existing, lock_bytes in exits:
            for spelling, log_of in logs:
                label = f"{way}, log at the target by {spelling}"
                if spelling == "a hard link" and not existing:
                    continue
                case += 1
                out = scratch.dir(f"out{case}")
                link = os.path.join(scratch.path, f"link{case}")
                os.symlink(out, link)
                other = scratch.dir(f"other{case}")
                target = os.path.join(out, "t.ini")
                if existing:
                    h.write(target, h.BASE_TARGET)
                if lock_bytes:
                    h.write(os.path.join(out, "t.ini.zevrin-lock"), "[Held]\r\nnot a lock=1\r\n")
                if spelling == "a hard link":
                    os.link(target, os.path.join(other, "hard.ini"))
                before = snapshot(out)
                log = log_of(out, link, other)
                code, output = h.run(program, run_source, target, run_selection, options=f"{options} /LOG={log}")
                checks.check(code == 0 and not output, f"{label}: exit {code}, printed {output!r}")
                after = snapshot(out)
                changed = [f"{name}: {h.differences(before.get(name), after.get(name))}"
                           for name in sorted(set(before) | set(after)) if before.get(name) != after.get(name)]
                checks.check(not changed, f"{label}: the target's folder changed: {changed}")
    checks.finish()


if __name__ == "__main__":
    main()
