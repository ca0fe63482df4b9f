#!/usr/bin/env python3
"""Runs that append to one log at once take turns under the log's lock.

- Two runs at once whose blocks are over 1 MiB each (40,000 vendor entries,
  written in pieces), on a log whose writes are slow (a preloaded shim
  pauses after each): two whole blocks, one after the other.
- A lock on the log held forever: by another user who may only read the
  log, and by root; and a file system that cannot lock (flock fails with
  ENOLCK).  Each run ends with exit 0, merges as a run without /LOG does,
  and appends its whole block after the log's bytes.
"""
import os
import subprocess

import harness as h

ENTRIES = 40000
HEADER = b"Zevrin 1.0 run at "


def blocks_of(data):
    """The log's blocks, or None when it is not whole blocks alone."""
    if not data.endswith(b"\r\n\r\n"):
        return None
    return data[:-4].split(b"\r\n\r\n")


def whole(block, entries):
    lines = block.split(b"\r\n")
    return (lines[0].startswith(HEADER) and sum(line.startswith(HEADER) for line in lines) == 1 and
            sum(line.startswith(b"  vendor entry ") for line in lines) == entries and
            lines[-1].startswith(b"  outcome: the target was replaced"))


def large_blocks_at_once(checks, scratch, shim):
    catalogue = "".join(f"ID{i:06d}, Comp{i % 3}\r\n" for i in range(ENTRIES))
    exe = h.install(scratch.dir("large-program"), catalogue)
    inputs = scratch.dir("large-in")
    source = h.write(os.path.join(inputs, "source.ini"), "[ZANTO Filters]\r\n" + "".join(
        f"K{i}=ID{i:06d}, f{i}.flt\r\n" for i in range(ENTRIES)))
    selection = h.write(os.path.join(inputs, "selection.txt"), "Comp1,1\r\n")
    log = os.path.join(inputs, "slow.log")
    env = h.shimmed(shim, slow="slow.log")
    runs = [subprocess.Popen([exe, h.command(source, os.path.join(inputs, f"t{n}.ini"), selection,
                                             f"/SILENT /LOG={log}")], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for n in (1, 2)]
    codes = [run.wait(timeout=60) for run in runs]
    checks.check(codes == [0, 0], f"large blocks at once: exit codes {codes}")
    data = h.read(log)
    checks.check(len(data) > 2 * 2 ** 20 * 2, f"large blocks at once: the blocks are only {len(data)} bytes in all")
    blocks = blocks_of(data)
    checks.check(blocks is not None and len(blocks) == 2 and all(whole(b, ENTRIES) for b in blocks),
                 "large blocks at once: the log is not two whole blocks, one after the other")


def held_and_unlockable(checks, scratch, shim):
    exe = h.install(scratch.dir("program"), "ID1, Comp\r\n")
    inputs = scratch.dir("in")
    source = h.write(os.path.join(inputs, "source.ini"), "[ZANTO Filters]\r\nK1=ID1, one.flt\r\n")
    selection = h.write(os.path.join(inputs, "selection.txt"), "Comp,1\r\n")
    plain = os.path.join(inputs, "plain.ini")
    code, _ = h.run(exe, source, plain, selection)
    checks.check(code == 0 and os.path.exists(plain), "without /LOG the run does not merge")
    holder = ("import fcntl, os, sys; f = open(sys.argv[1], 'rb'); fcntl.flock(f, fcntl.LOCK_EX); "
              "print('held', flush=True); sys.stdin.read()")
    # (case, the user who holds the log's lock or None, the run's environment)
    cases = [
        ("another user holds the lock", (h.NOBODY, h.NOGROUP), None),
        ("root holds the lock", (0, 0), None),
        ("the file system cannot lock", None, h.shimmed(shim, flock="enolck")),
    ]
    for case, user, env in cases:
        log = h.write(os.path.join(inputs, case.replace(" ", "-") + ".log"), "written before\r\n\r\n", 0o644)
        target = os.path.join(inputs, case.replace(" ", "-") + ".ini")
        held = None
        if user:
            held = subprocess.Popen(h.as_user(*user) + ["python3", "-c", holder, log], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE)
            checks.check(held.stdout.readline() == b"held\n", f"{case}: the holder does not hold the lock")
        try:
            code, output = h.run(exe, source, target, selection, timeout=20, options=f"/SILENT /LOG={log}",
                                 env=env)
        finally:
            if held:
                held.stdin.close()
                held.wait()
        checks.check(code == 0, f"{case}: exit code {code} (None: no end within 20 s)")
        checks.check(os.path.exists(target) and h.read(target) == h.read(plain), f"{case}: the target is not merged")
        blocks = blocks_of(h.read(log))
        checks.check(blocks is not None and len(blocks) == 2 and blocks[0] == b"written before" and
                     whole(blocks[1], 1), f"{case}: the log does not end with the run's whole block")


def main():
    checks = h.root_checks("log lock", timeout=300)
    with h.Scratch("zevrin-log-lock.") as scratch:
        shim = h.shim(scratch.path)
        checks.run_groups([large_blocks_at_once, held_and_unlockable], scratch, shim)
    checks.finish()


if __name__ == "__main__":
    main()
