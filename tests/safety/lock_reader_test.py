#!/usr/bin/env python3
"""Nobody who may not write in the target's folder can delay a run.

`nobody`, who may only read the target's 0755 folder and its 0644 target,
holds every lock it can reach: a shared and an exclusive flock and an fcntl
read lock on every file and folder it can open (the target, its folder and
the folders above, the program and its catalogue, the inputs), for as long
as the run takes.  A run as root must still finish at once and merge.

The lock file itself: `registry.ini.zevrin-lock` beside the target, mode
0600, present while a run holds the lock and gone after it; one left by a
run killed with SIGKILL is simply taken by the next run, which leaves
nothing behind.  Needs root.
"""
import os
import re
import signal
import stat
import subprocess
import sys
import textwrap
import time

import harness as h

HOLDER = textwrap.dedent("""
    import fcntl, os, sys, time
    held = []
    for path in sys.argv[1:]:
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        except OSError:
            continue
        for how in (fcntl.LOCK_EX | fcntl.LOCK_NB, fcntl.LOCK_SH | fcntl.LOCK_NB):
            try:
                fcntl.flock(fd, how)
                break
            except OSError:
                pass
        try:
            fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except OSError:
            pass
        held.append(fd)
    print(len(held), flush=True)
    time.sleep(3600)
""")


def main():
    checks = h.root_checks("lock reader")
    with h.Scratch("zevrin-lock-reader.") as scratch:
        program = scratch.dir("program")
        exe = h.install(program, h.product_catalogue(1))
        inputs = scratch.dir("in")
        source = h.write(os.path.join(inputs, "source.ini"), h.product_source(1), 0o644)
        selection = h.write(os.path.join(inputs, "selection.txt"), h.product_selection(1), 0o644)
        out = scratch.dir("out")
        target = h.write(os.path.join(out, "registry.ini"), h.BASE_TARGET, 0o644)
        lock = target + ".zevrin-lock"
        reachable = [target, out, scratch.path, os.path.dirname(scratch.path), exe,
                     os.path.join(program, "Zevrin.dat"), program, source, selection, inputs]
        holder = subprocess.Popen(h.as_user(h.NOBODY, h.NOGROUP) + [sys.executable, "-c", HOLDER] + reachable,
                                  stdout=subprocess.PIPE, text=True)
        try:
            held = int(holder.stdout.readline() or 0)
            checks.check(held >= 5, f"nobody could open only {held} of the paths")
            started = time.monotonic()
            code, output = h.run(exe, source, target, selection, timeout=30)
            took = time.monotonic() - started
            checks.check(code == 0 and not output, f"exit {code}, printed {output!r}")
            checks.check(took < 10, f"the run took {took:.1f} s while nobody held every lock it could reach")
            checks.check(h.read(target) == (h.BASE_TARGET + h.product_result(1)).encode(),
                         "the run did not merge while nobody held every lock it could reach")
        finally:
            holder.kill()
            holder.wait()
        checks.check(h.leftovers(out, ["registry.ini"]) == [],
                     f"left beside the target: {h.leftovers(out, ['registry.ini'])}")

        # A run that holds the lock, seen through its work file, shows its
        # lock file; killed, it leaves it, and the next run takes it.
        big = h.write(os.path.join(inputs, "big.ini"), h.product_source(1, 300000), 0o644)
        h.write(target, h.BASE_TARGET)
        first = h.stopped_holding_the_lock([exe, h.command(big, target, selection)], out)
        info = os.lstat(lock) if os.path.lexists(lock) else None
        checks.check(info is not None and stat.S_ISREG(info.st_mode) and stat.S_IMODE(info.st_mode) == 0o600,
                     f"the lock holder's lock file: {info}")
        first.kill()
        first.wait()
        checks.check(os.path.lexists(lock), "a run killed with SIGKILL took its lock file with it")
        started = time.monotonic()
        code, output = h.run(exe, source, target, selection, timeout=30)
        checks.check(code == 0 and time.monotonic() - started < 10,
                     f"the run after a killed one: exit {code}, {time.monotonic() - started:.1f} s")
        left = [n for n in h.leftovers(out, ["registry.ini"]) if not re.fullmatch(r"[0-9]{5}", n)]
        checks.check(left == [], f"left beside the target after the next run: {left}")
    checks.finish()


if __name__ == "__main__":
    main()
