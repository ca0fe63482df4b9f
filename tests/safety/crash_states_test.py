#!/usr/bin/env python3
"""Every state that a power loss may leave, found by replaying the file
operations of real runs (strace) on a model of the folder tree:

- a file's data lives in pages; a page written since the file's last sync
  may be lost, any subset of them, and so may a size not yet synced;
- a folder's entries (names made, renamed, removed) are durable only once
  the folder itself is synced; until then each changed name may show its
  old or its new entry, independently of the others;
- so a rename may land before the data of the file it renames.

After every traced call of a merge, a removal, a run that changes nothing
and a merge into three missing folders, the target in every such state
must hold its bytes from before the run or its final bytes (whole: every
page and the size), and once the run has returned only its final bytes.
"""
import itertools
import os
import shlex
import subprocess

import durability_test as traced
import harness as h

CALLS = ("openat,open,creat,write,pwrite64,writev,lseek,ftruncate,fsync,fdatasync,close,dup,dup2,dup3,fcntl,"
         "rename,renameat,renameat2,mkdir,mkdirat,unlink,unlinkat,rmdir")
PAGE = 4096
MOST_DIRTY_PAGES = 12  # every subset of them is tried


class Node:
    def __init__(self, kind, pages=None, size=0):
        self.kind = kind
        self.pages = dict(pages or {})  # page number -> token of the write that last wrote it
        self.durable_pages = dict(self.pages)
        self.size = self.durable_size = size
        self.entries = {}  # a folder's names
        self.durable_entries = {}

    def sync(self):
        self.durable_pages, self.durable_size = dict(self.pages), self.size
        self.durable_entries = dict(self.entries)

    def write(self, offset, count, token):
        for page in range(offset // PAGE, (offset + count - 1) // PAGE + 1):
            self.pages[page] = (token, page)
        self.size = max(self.size, offset + count)

    def truncate(self, size):
        self.pages = {page: token for page, token in self.pages.items() if page * PAGE < size}
        self.size = size

    def dirty(self):
        return sorted(page for page in set(self.pages) | set(self.durable_pages)
                      if self.pages.get(page) != self.durable_pages.get(page))

    def contents(self):
        """Every content that a power loss may leave: (pages, size)."""
        dirty = self.dirty()
        assert len(dirty) <= MOST_DIRTY_PAGES, f"{len(dirty)} unsynced pages: make the inputs smaller"
        for kept in itertools.chain.from_iterable(itertools.combinations(dirty, n) for n in range(len(dirty) + 1)):
            pages = dict(self.durable_pages)
            for page in kept:
                if page in self.pages:
                    pages[page] = self.pages[page]
                else:
                    pages.pop(page, None)
            for size in {self.durable_size, self.size}:
                yield {page: token for page, token in pages.items() if page * PAGE < size}, size


class Model:
    """The folder tree under `root`, as the traced calls change it."""

    def __init__(self, root):
        self.root_path = root
        self.root = self.load(root)
        self.fds = {}  # descriptor -> [node, offset, appending]
        self.calls = 0

    def load(self, path):
        if os.path.isdir(path) and not os.path.islink(path):
            node = Node("dir")
            for name in os.listdir(path):
                node.entries[name] = self.load(os.path.join(path, name))
            node.sync()
            return node
        size = os.path.getsize(path)
        return Node("file", {page: ("before", path, page) for page in range((size + PAGE - 1) // PAGE)}, size)

    def parts(self, path):
        path = os.path.normpath(path)
        if path == self.root_path:
            return []
        if not path.startswith(self.root_path + "/"):
            return None
        return path[len(self.root_path) + 1:].split("/")

    def lookup(self, path, durable=False):
        """The folder holding `path` and its name there, or (None, None)."""
        parts = self.parts(path)
        if not parts:
            return None, None
        folder = self.root
        for part in parts[:-1]:
            folder = (folder.durable_entries if durable else folder.entries).get(part)
            if folder is None or folder.kind != "dir":
                return None, None
        return folder, parts[-1]

    def node(self, path):
        parts = self.parts(path)
        if parts == []:
            return self.root
        folder, name = self.lookup(path)
        return folder.entries.get(name) if folder else None

    def apply(self, name, args, result):
        self.calls += 1
        token = ("call", self.calls)

        def fd_of(text):
            return int(traced.FD.match(text).group(1))

        def path_at(base, path):
            path = traced.unquote(path)
            if path.startswith("/"):
                return path
            at = traced.FD.match(base)
            return os.path.join(at.group(2) or "", path)

        if name in ("openat", "open", "creat") and result >= 0:
            path = path_at(args[0], args[1]) if name == "openat" else path_at("AT_FDCWD", args[0])
            flags = args[2] if name == "openat" else args[1] if name == "open" else "O_CREAT|O_TRUNC"
            folder, leaf = self.lookup(path)
            node = self.node(path)
            if folder is not None and node is None and "O_CREAT" in flags:
                node = folder.entries[leaf] = Node("file")
            if node is not None:
                if "O_TRUNC" in flags:
                    node.truncate(0)
                self.fds[result] = [node, 0, "O_APPEND" in flags]
        elif name in ("write", "writev", "pwrite64") and result > 0 and fd_of(args[0]) in self.fds:
            held = self.fds[fd_of(args[0])]
            node = held[0]
            offset = int(args[3]) if name == "pwrite64" else node.size if held[2] else held[1]
            node.write(offset, result, token)
            if name != "pwrite64":
                held[1] = offset + result
        elif name == "lseek" and result >= 0 and fd_of(args[0]) in self.fds:
            self.fds[fd_of(args[0])][1] = result
        elif name == "ftruncate" and result == 0 and fd_of(args[0]) in self.fds:
            self.fds[fd_of(args[0])][0].truncate(int(args[1]))
        elif name in ("fsync", "fdatasync") and result == 0 and fd_of(args[0]) in self.fds:
            self.fds[fd_of(args[0])][0].sync()
        elif name == "close" and result == 0:
            self.fds.pop(fd_of(args[0]), None)
        elif (name in ("dup", "dup2", "dup3") or (name == "fcntl" and "F_DUPFD" in args[1])) and result >= 0:
            if fd_of(args[0]) in self.fds:
                self.fds[result] = list(self.fds[fd_of(args[0])])
        elif name in ("rename", "renameat", "renameat2") and result == 0:
            if name == "rename":
                old, new = path_at("AT_FDCWD", args[0]), path_at("AT_FDCWD", args[1])
            else:
                old, new = path_at(args[0], args[1]), path_at(args[2], args[3])
            old_folder, old_name = self.lookup(old)
            new_folder, new_name = self.lookup(new)
            if old_folder is not None and new_folder is not None:
                new_folder.entries[new_name] = old_folder.entries.pop(old_name)
        elif name in ("mkdir", "mkdirat") and result == 0:
            path = path_at("AT_FDCWD", args[0]) if name == "mkdir" else path_at(args[0], args[1])
            folder, leaf = self.lookup(path)
            if folder is not None:
                folder.entries[leaf] = Node("dir")
        elif name in ("unlink", "unlinkat", "rmdir") and result == 0:
            path = path_at(args[0], args[1]) if name == "unlinkat" else path_at("AT_FDCWD", args[0])
            folder, leaf = self.lookup(path)
            if folder is not None:
                folder.entries.pop(leaf, None)

    def targets(self, path):
        """Every node (or None) that `path` may name after a power loss now:
        each folder entry on the way durable or as it stands."""
        parts = self.parts(path)
        found = []

        def walk(folder, rest):
            options = {id(n): n for n in (folder.durable_entries.get(rest[0]), folder.entries.get(rest[0]))}
            for node in options.values():
                if len(rest) == 1 or node is None:
                    found.append(node)
                elif node.kind == "dir":
                    walk(node, rest[1:])
                else:
                    found.append(None)
        walk(self.root, parts)
        return found


def content_of(node):
    return None if node is None else (dict(node.pages), node.size)


def bad_states(model, target, old, final, returned):
    """The crash states of the model now in which the target is neither old
    nor final (only final, once the run has returned); and how many were
    looked at."""
    bad, seen = [], 0
    for node in model.targets(target):
        options = [None] if node is None else list(node.contents())
        for content in options:
            seen += 1
            allowed = [final] if returned else [old, final]
            if content not in allowed:
                bad.append("missing" if content is None else f"{len(content[0])} pages, {content[1]} bytes")
    return bad, seen


def main():
    checks = h.strace_checks("crash states")
    with h.Scratch("zevrin-crash-states.") as scratch:
        exe = h.install(scratch.dir("program"), h.product_catalogue(1))
        inputs = scratch.dir("in")
        source = h.write(os.path.join(inputs, "source.ini"), h.product_source(1, 100))
        other = h.write(os.path.join(inputs, "other.ini"), h.product_source(2, 10))
        selection = h.write(os.path.join(inputs, "selection.txt"), h.product_selection(1))
        installed = h.BASE_TARGET + h.product_result(1, 100)
        # (case, the target under out/, its bytes before (None: missing), source, options)
        cases = [
            ("merge", "t.ini", h.BASE_TARGET, source, "/SILENT"),
            ("removal", "t.ini", installed, source, "/SILENT /REMOVE"),
            ("a run that changes nothing", "t.ini", h.BASE_TARGET, other, "/SILENT /REMOVE"),
            ("merge into missing folders", "a/b/c/t.ini", None, source, "/SILENT"),
        ]
        total = 0
        for number, (label, name, before, run_source, options) in enumerate(cases):
            out = os.path.realpath(scratch.dir(f"out{number}"))
            target = os.path.join(out, name)
            if before is not None:
                h.write(target, before)
            # Two models of the tree before the run: one to learn the final
            # bytes from the whole replay, one to look at every state on the way.
            whole, model = Model(out), Model(out)
            old = content_of(model.node(target))
            log = os.path.join(scratch.path, f"trace{number}")
            trace = ["strace", "-f", "-qq", "-y", "-s", "1", "-e", f"trace={CALLS}", "-o", log]
            done = subprocess.run(trace + [exe, h.command(run_source, target, selection, options)],
                                  capture_output=True, timeout=60)
            checks.check(done.returncode == 0 and not done.stdout + done.stderr,
                         f"{label}: exit {done.returncode}, printed {done.stdout + done.stderr!r}")
            with open(log, encoding="latin-1") as f:
                calls = list(traced.calls(f.read()))
            for call in calls:
                whole.apply(*call)
            final = content_of(whole.node(target))
            got = h.read(target) if os.path.exists(target) else None
            checks.check(final is not None and got is not None and final[1] == len(got),
                         f"{label}: the model's final target ({final and final[1]} bytes) is not the file's "
                         f"({got and len(got)} bytes)")
            checks.check(before is None or (got == before.encode()) == (final == old),
                         f"{label}: the model and the file disagree on whether the target changed")
            problems = []
            for index in range(len(calls) + 1):
                if index > 0:
                    model.apply(*calls[index - 1])
                bad, seen = bad_states(model, target, old, final, returned=index == len(calls))
                total += seen
                if bad:
                    after = "the run returned" if index == len(calls) else \
                        f"call {index} ({calls[index - 1][0]} {calls[index - 1][1][:2]})"
                    problems.append(f"after {after}: {bad[0]}")
            for problem in problems[:5]:
                checks.check(False, f"{label}: a power loss {problem}")
            checks.check(not problems, f"{label}: {len(problems)} points leave a bad state")
        checks.note(f"{total} crash states looked at")
    checks.finish()


if __name__ == "__main__":
    main()
