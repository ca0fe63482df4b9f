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

A target whose path is longer than PATH_MAX, which the run cannot reach
and so leaves as it is, is a run file all the same: a log at it through a
hard link or a link to its folder, or at its lock file's name, is neither
written nor made.
"""
import os

import harness as h


def snapshot(directory):
    return {name: h.state(os.path.join(directory, name)) for name in sorted(os.listdir(directory))}


def deep_folder(top, link, depth=24):
    """A folder under `top` whose path is longer than PATH_MAX, made and
    reached one folder at a time, and `link`, a short path to it (a link to
    the folder half way down, which holds a link to the rest): its path and
    a descriptor of it."""
    at, path = os.open(top, os.O_RDONLY | os.O_DIRECTORY), top
    for level in range(depth):
        if level == depth // 2:
            os.symlink(path, link)
            os.symlink("/".join(["d" * 200] * (depth - level)), "rest", dir_fd=at)
        os.mkdir("d" * 200, dir_fd=at)
        inner = os.open("d" * 200, os.O_RDONLY | os.O_DIRECTORY, dir_fd=at)
        os.close(at)
        at, path = inner, path + "/" + "d" * 200
    return path, at


def contents(at):
    """Each name in the folder `at` with its bytes."""
    result = {}
    for name in sorted(os.listdir(at)):
        fd = os.open(name, os.O_RDONLY, dir_fd=at)
        try:
            result[name] = os.read(fd, 1 << 20)
        finally:
            os.close(fd)
    return result


def beyond_path_max(checks, scratch, exe, source, selection):
    # (log path, given the target's folder, a link to it and a folder for hard links; target there before)
    logs = [
        ("a hard link", lambda out, link, other: os.path.join(other, "hard.ini"), True),
        ("a link to its folder", lambda out, link, other: os.path.join(link, "t.ini"), True),
        ("a link to its folder, the target missing", lambda out, link, other: os.path.join(link, "t.ini"), False),
        ("the lock file's name", lambda out, link, other: out + "//t.ini.zevrin-lock", True),
    ]
    for case, (spelling, log_of, existing) in enumerate(logs):
        label = f"a target beyond PATH_MAX, log at it by {spelling}"
        link = os.path.join(scratch.path, f"deep-link{case}")
        out, at = deep_folder(scratch.dir(f"deep{case}"), link)
        link = os.path.join(link, "rest")
        other = scratch.dir(f"deep-other{case}")
        if existing:
            fd = os.open("t.ini", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=at)
            os.write(fd, h.BASE_TARGET.encode())
            os.close(fd)
        if spelling == "a hard link":
            os.link("t.ini", os.path.join(other, "hard.ini"), src_dir_fd=at)
        before = contents(at)
        for options in ("/SILENT", "/SILENT /REMOVE"):
            code, output = h.run(exe, source, out + "/t.ini", selection, options=f"{options} /LOG={log_of(out, link, other)}")
            checks.check(code == 0 and not output, f"{label}, {options}: exit {code}, printed {output!r}")
            after = contents(at)
            checks.check(after == before, f"{label}, {options}: the target's folder changed: "
                         f"{ {name: len(data) for name, data in before.items()} } became "
                         f"{ {name: len(data) for name, data in after.items()} }")
        os.close(at)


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
        beyond_path_max(checks, scratch, exe, source, selection)
    checks.finish()


if __name__ == "__main__":
    main()
