#!/usr/bin/env python3
"""Memory that runs out at any moment of a run, with the real zevrin: every
allocation that the program makes once its main has begun is made to fail
in turn (preload_shim.c), once with every allocation after it failing too,
as when memory is gone (an address-space limit, a machine without
overcommit), and once alone.  Walked over:

- a merge into a target, with /LOG;
- a removal (/REMOVE) from a target, with /LOG;
- a merge into folders that are not there yet, with /LOG;
- a merge whose source comes through a pipe (its foreign sections are
  spooled to a scratch file), with /LOG.

After every run: exit 0 and nothing printed (no "terminate called", no
abort); the target holds exactly its old bytes or its final bytes (a
missing one is missing or final); nothing is left beside it (no work file,
no lock file) and no folder made for a target that is still missing;
nothing in the temporary directory; and where the log's block has its
outcome line, that line tells what the target holds.

Needs root (the scratch places are root's); the shim is built here.
"""
import os
import re
import shutil
import subprocess

import harness as h

OLD = h.BASE_TARGET.encode()
MERGED = (h.BASE_TARGET + h.product_result(1)).encode()


class Walk:
    """One kind of run, made once without a fault to count its
    allocations, then once for each allocation failing."""

    def __init__(self, checks, scratch, library, exe, name, old, final, missing_folders=False, piped=None,
                 options="/SILENT"):
        self.checks, self.scratch, self.library, self.exe = checks, scratch, library, exe
        self.name, self.old, self.final, self.piped = name, old, final, piped
        self.top = scratch.dir("walks", name.replace(" ", "-"))
        self.out = os.path.join(self.top, "out")
        self.folder = os.path.join(self.out, "a", "b") if missing_folders else self.out
        self.target = os.path.join(self.folder, "registry.ini")
        self.log = os.path.join(self.top, "zevrin.log")
        self.count_file = os.path.join(self.top, "count")
        self.options = f"{options} /LOG={self.log}"

    def prepare(self):
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.folder if self.old is not None else self.out)
        if self.old is not None:
            h.write(self.target, self.old)
        if os.path.exists(self.log):
            os.unlink(self.log)

    def run(self, source, selection, **shim):
        self.prepare()
        env = h.shimmed(self.library, **shim)
        argv = [self.exe, h.command("/dev/stdin" if self.piped else source, self.target, selection, self.options)]
        try:
            done = subprocess.run(argv, env=env, input=self.piped, capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            return None, b""
        return done.returncode, done.stdout + done.stderr

    def allocations(self, source, selection):
        code, output = self.run(source, selection, memory_count=self.count_file)
        ok = self.checks.check(code == 0 and not output and h.read(self.target) == self.final,
                               f"{self.name}: the run without a fault: exit {code}, printed {output!r}")
        return int(h.read(self.count_file)) if ok else 0

    def problems(self, code, output):
        """What is wrong after a run, [] when nothing is."""
        found = []
        if code != 0 or output:
            found.append(f"exit {code}, printed {output[:200]!r}")
        data = h.read(self.target) if os.path.exists(self.target) else None
        if data not in (self.old, self.final):
            return found + [f"the target holds {'nothing' if data is None else f'{len(data)} bytes'}, "
                            "neither old nor final"]
        left = h.leftovers(self.folder, ["registry.ini"]) if os.path.isdir(self.folder) else []
        if left:
            found.append(f"left beside the target: {left}")
        if data is None and os.listdir(self.out):
            found.append(f"the folders made for a missing target stay: {os.listdir(self.out)}")
        temp = os.listdir(self.scratch.tmp)
        if temp:
            found.append(f"the temporary directory holds {temp}")
            for name in temp:
                os.unlink(os.path.join(self.scratch.tmp, name))
        log = h.read(self.log) if os.path.exists(self.log) else b""
        if b"outcome: the target was replaced" in log and data != self.final:
            found.append("the log says replaced, the target holds its old bytes")
        if b"outcome: the target was left as it was" in log and data != self.old:
            found.append("the log says left as it was, the target changed")
        return found

    def walk(self, source, selection):
        count = self.allocations(source, selection)
        failed = 0
        kinds = set()
        for once in (False, True):
            for n in range(1, count + 2):
                shim = {"memory": n}
                if once:
                    shim["memory_once"] = 1
                found = self.problems(*self.run(source, selection, **shim))
                failed += bool(found)
                kind = re.sub(r"[0-9]+", "#", "; ".join(found))
                if found and kind not in kinds:  # the first of each kind tells the story
                    kinds.add(kind)
                    what = f"allocation {n} of {count} failing{' alone' if once else ' and all after it'}"
                    self.checks.note(f"{self.name}, {what}: {'; '.join(found)}")
        self.checks.check(failed == 0, f"{self.name}: {failed} of {2 * (count + 1)} runs went wrong")


def main():
    checks = h.root_checks("out of memory")
    with h.Scratch("zevrin-out-of-memory.") as scratch:
        library = h.shim(scratch.path)
        exe = h.install(scratch.dir("program"), h.product_catalogue(1))
        inputs = scratch.dir("in")
        source = h.write(os.path.join(inputs, "source.ini"), h.product_source(1))
        selection = h.write(os.path.join(inputs, "selection.txt"), h.product_selection(1))
        walks = [
            Walk(checks, scratch, library, exe, "merge", OLD, MERGED),
            Walk(checks, scratch, library, exe, "removal", MERGED, OLD, options="/SILENT /REMOVE"),
            Walk(checks, scratch, library, exe, "merge into missing folders", None, h.product_result(1).encode(),
                 missing_folders=True),
            Walk(checks, scratch, library, exe, "merge of a piped source", OLD, MERGED,
                 piped=h.product_source(1).encode()),
        ]
        for walk in walks:
            checks.step(walk.name)
            walk.walk(source, selection)
    checks.finish()


if __name__ == "__main__":
    main()
