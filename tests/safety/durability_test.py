#!/usr/bin/env python3
"""The durability steps of a replacement, seen in the system calls of the
real zevrin (strace):

- the work file is created exclusively in the directory of the final file,
  and that very descriptor is synced (fsync or fdatasync, succeeding) while
  it is still open, before the rename;
- exactly one rename puts the work file in place of the final file;
- after the rename, a descriptor of that directory is synced;
- the work file is closed only after the rename, so that someone watching
  for its close never sees it closed under its own name;
- every folder made for a missing target is synced into its parent (a
  descriptor of the parent synced after the folder was made), from the
  top, before the rename.

For an existing target, a missing one, a target named through a link in
another directory (the final file's directory is the one that counts), a
piped source (whose spool file is no work file) and a missing target three
new folders deep.
"""
import os
import re
import shlex
import subprocess

import harness as h

CALLS = "openat,open,close,fsync,fdatasync,rename,renameat,renameat2,mkdir,mkdirat"
# One call as `strace -y` writes it: name, arguments, result.
LINE = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)")
FD = re.compile(r"^(-?\d+|AT_FDCWD)(?:<(.*)>)?(?:\(deleted\))?$")


def split_arguments(text):
    """The arguments of one call: strings stay whole, "<...>" paths too."""
    parts, depth, quoted, current = [], 0, False, ""
    i = 0
    while i < len(text):
        c = text[i]
        if quoted:
            current += c
            if c == "\\":
                current += text[i + 1]
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
            current += c
        elif c in "<{[":
            depth += 1
            current += c
        elif c in ">}]":
            depth -= 1
            current += c
        elif c == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += c
        i += 1
    parts.append(current.strip())
    return parts


def unquote(text):
    return text[1:-1].encode("latin-1").decode("unicode_escape") if text.startswith('"') else text


def calls(log):
    for line in log.splitlines():
        match = LINE.match(line)
        if match:
            yield match.group(1), split_arguments(match.group(2)), int(match.group(3))


def examine(log, directory, final, new_folders=()):
    """What went wrong in the trace, given the final file's directory and
    name; an empty list when the steps are all there and in order."""
    open_fds = {}       # descriptor -> the path it was opened as
    created = {}        # path -> [descriptor or None once closed, synced before the rename]
    renames = []
    directory_synced_after = False
    closed_before_rename = []
    made = []           # folders made, in order
    folder_synced = {}  # folder -> its parent synced after it was made, before the rename
    for name, args, result in calls(log):
        if name in ("openat", "open") and result >= 0:
            base = args[0] if name == "openat" else "AT_FDCWD"
            path = unquote(args[1] if name == "openat" else args[0])
            flags = args[2] if name == "openat" else args[1]
            at = FD.match(base)
            if at and at.group(2) and not path.startswith("/"):
                path = os.path.join(at.group(2), path)
            open_fds[result] = path
            if "O_EXCL" in flags and "O_CREAT" in flags:
                created[path] = [result, False]
        elif name == "close" and result == 0:
            fd = int(FD.match(args[0]).group(1))
            open_fds.pop(fd, None)
            for path, entry in created.items():
                if entry[0] == fd:
                    entry[0] = None
                    if not renames:
                        closed_before_rename.append(path)
        elif name in ("fsync", "fdatasync") and result == 0:
            fd = int(FD.match(args[0]).group(1))
            for entry in created.values():
                if entry[0] == fd and not renames:
                    entry[1] = True
            if renames and open_fds.get(fd) == directory:
                directory_synced_after = True
            if not renames:
                for folder in made:
                    if os.path.dirname(folder) == open_fds.get(fd):
                        folder_synced[folder] = True
        elif name in ("mkdir", "mkdirat") and result == 0:
            path = unquote(args[0] if name == "mkdir" else args[1])
            made.append(os.path.normpath(path))
        elif name in ("rename", "renameat", "renameat2") and result == 0:
            if name == "rename":
                old, new = unquote(args[0]), unquote(args[1])
            else:
                old_at, new_at = FD.match(args[0]).group(2), FD.match(args[2]).group(2)
                old, new = os.path.join(old_at or "", unquote(args[1])), os.path.join(new_at or "", unquote(args[3]))
            renames.append((old, new))
    problems = []
    final_path = os.path.join(directory, final)
    if len(renames) != 1 or renames[0][1] != final_path:
        problems.append(f"renames {renames}, one onto {final_path} expected")
    work = renames[0][0] if renames else None
    if work not in created or os.path.dirname(work) != directory or \
            not re.fullmatch(r"[0-9]{5}", os.path.basename(work)):
        problems.append(f"the renamed file {work} was not created exclusively, with a five-digit name, "
                        "beside the final file")
    elif not created[work][1]:
        problems.append("the work file's own descriptor was not synced before the rename")
    if not directory_synced_after:
        problems.append("the directory was not synced after the rename")
    if work in closed_before_rename:
        problems.append("the work file was closed before its rename")
    if made != list(new_folders):
        problems.append(f"folders made {made}, {list(new_folders)} expected, from the top")
    for folder in new_folders:
        if not folder_synced.get(folder):
            problems.append(f"the new folder {folder} was not synced into its parent before the rename")
    return problems


def main():
    checks = h.strace_checks("durability steps")
    with h.Scratch("zevrin-durability.") as scratch:
        exe = h.install(scratch.dir("program"), h.product_catalogue(1))
        inputs = scratch.dir("in")
        source = h.write(os.path.join(inputs, "source.ini"), h.product_source(1, 20000))
        selection = h.write(os.path.join(inputs, "selection.txt"), h.product_selection(1))
        out = os.path.realpath(scratch.dir("out"))
        links = scratch.dir("links")
        os.symlink(os.path.join(out, "linked.ini"), os.path.join(links, "linked.ini"))
        cases = [
            # (case, target as given, final file's name, target there before, source on stdin)
            ("existing target", os.path.join(out, "registry.ini"), "registry.ini", True, False),
            ("missing target", os.path.join(out, "new.ini"), "new.ini", False, False),
            ("target through a link", os.path.join(links, "linked.ini"), "linked.ini", True, False),
            ("piped source", os.path.join(out, "piped.ini"), "piped.ini", True, True),
            ("three new folders", os.path.join(out, "a", "b", "c", "deep.ini"), "a/b/c/deep.ini", False, False),
        ]
        for label, given, final, existing, piped in cases:
            checks.step(label)
            new_folders = [os.path.join(out, *"abc"[:n]) for n in (1, 2, 3)] if "/" in final else []
            if existing:
                h.write(os.path.join(out, final), h.BASE_TARGET)
            log = os.path.join(scratch.path, "trace")
            trace = ["strace", "-f", "-qq", "-y", "-s", "4096", "-e", f"trace={CALLS}", "-o", log]
            line = h.command("/dev/stdin" if piped else source, given, selection)
            shell = " ".join(map(shlex.quote, trace + [exe, line]))
            if piped:
                shell = f"cat {shlex.quote(source)} | {shell}"
            done = subprocess.run(["bash", "-c", shell], capture_output=True, timeout=60)
            checks.check(done.returncode == 0 and not done.stdout + done.stderr,
                         f"{label}: exit {done.returncode}, printed {done.stdout + done.stderr!r}")
            merged = (h.BASE_TARGET if existing else "") + h.product_result(1, 20000)
            checks.check(h.read(os.path.join(out, final)) == merged.encode(),
                         f"{label}: not merged")
            with open(log, encoding="latin-1") as f:
                problems = examine(f.read(), os.path.dirname(os.path.join(out, final)),
                                   os.path.basename(final), new_folders)
            for problem in problems:
                checks.check(False, f"{label}: {problem}")
            checks.check(not problems, f"{label}: the steps are all there")
    checks.finish()


if __name__ == "__main__":
    main()
