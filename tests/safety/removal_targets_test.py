#!/usr/bin/env python3
"""A removal (/REMOVE) whose target's folder cannot be searched or is not
there, with the real zevrin:

- run as `nobody`, who may not search the target's folder, with /LOG: the
  log says that the target could not be read, and nothing changes;
- into folders that are missing (seen under strace): the removal makes no
  folder and no lock file, and leaves nothing.

Needs root (to run as nobody, and strace).
"""
import os
import re
import subprocess

import harness as h


def main():
    checks = h.root_checks("removal targets")
    with h.Scratch("zevrin-removal-targets.") as scratch:
        exe = h.install(scratch.dir("program"), h.product_catalogue(1))
        inputs = scratch.dir("in")
        source = h.write(os.path.join(inputs, "source.ini"), h.product_source(1), 0o644)
        selection = h.write(os.path.join(inputs, "selection.txt"), h.product_selection(1), 0o644)
        installed = h.BASE_TARGET + h.product_result(1)

        checks.step("a folder nobody may search")
        closed = scratch.dir("closed", mode=0o700)
        target = h.write(os.path.join(closed, "registry.ini"), installed, 0o644)
        logs = scratch.dir("logs")
        os.chown(logs, h.NOBODY, h.NOGROUP)
        log = os.path.join(logs, "removal.log")
        before = h.state(target), h.state(closed)
        code, output = h.run(exe, source, target, selection, user=(h.NOBODY, h.NOGROUP),
                             options=f"/SILENT /REMOVE /LOG={log}")
        checks.check(code == 0 and not output, f"a folder nobody may search: exit {code}, printed {output!r}")
        checks.check((h.state(target), h.state(closed)) == before, "a folder nobody may search: the target or "
                     "its folder changed")
        text = h.read(log).decode("latin-1") if os.path.exists(log) else ""
        checks.check(re.search(r"  outcome: the target was left as it was: the target could not be read", text),
                     f"a folder nobody may search: the log does not say the target could not be read:\n{text}")

        checks.step("missing folders, under strace")
        out = scratch.dir("out")
        trace = os.path.join(scratch.path, "removal.trace")
        missing = os.path.join(out, "x", "y", "registry.ini")
        done = subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=mkdir,mkdirat,open,openat,creat",
                               exe, h.command(source, missing, selection, "/SILENT /REMOVE")],
                              capture_output=True, timeout=60)
        checks.check(done.returncode == 0 and not done.stderr and not done.stdout,
                     f"missing folders: exit {done.returncode}, printed {done.stdout + done.stderr!r}")
        calls = h.read(trace).decode("latin-1").splitlines()
        made = [line for line in calls if re.search(r"\bmkdir(at)?\(", line) or
                (".zevrin-lock" in line and "O_CREAT" in line)]
        checks.check(made == [], f"missing folders: the removal made {made}")
        checks.check(os.listdir(out) == [], f"missing folders: left {os.listdir(out)}")
    checks.finish()


if __name__ == "__main__":
    main()
