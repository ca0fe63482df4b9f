#!/usr/bin/env python3
"""SIGTERM, SIGINT, SIGHUP and SIGQUIT (an installer's Cancel, Ctrl-C, a
closed terminal, Ctrl-\\) at spread-out moments of a large merge.  Each run
either finishes (exit 0) or ends by its signal, and leaves:

- the target with exactly its old bytes or its final bytes;
- nothing beside it: no work file, no lock file (the signals are caught,
  and the run's own files removed before it ends);
- nothing in the temporary directory.

SIGKILL cannot be caught; tests/safety/kill_test.sh covers it.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import harness as h

SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT]
MOMENTS = 15  # per signal


def main():
    checks = h.Checks("caught signals")
    base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else os.environ.get("TMPDIR", "/tmp")
    work = tempfile.mkdtemp(prefix="zevrin-signals.", dir=base)
    try:
        bin_dir = os.path.join(work, "bin")
        exe = h.install(bin_dir, None)
        subprocess.run([sys.executable, os.path.join(h.ROOT, "bench", "generate.py"), "--seed", "1",
                        "--size-mb", "20", "--out", os.path.join(work, "in")], check=True,
                       stdout=subprocess.DEVNULL)
        shutil.copy(os.path.join(work, "in", "Zevrin.dat"), os.path.join(bin_dir, "Zevrin.dat"))
        tmp = os.path.join(work, "tmp")
        os.mkdir(tmp)
        env = dict(os.environ, TMPDIR=tmp)
        out = os.path.join(work, "out")
        os.mkdir(out)
        target = os.path.join(out, "filters.ini")
        old = h.read(os.path.join(work, "in", "target.ini"))
        argv = [exe, h.command(os.path.join(work, "in", "source.ini"), target,
                               os.path.join(work, "in", "selection.txt"))]
        h.write(target, old)
        started = time.monotonic()
        subprocess.run(argv, env=env, check=True)
        duration = time.monotonic() - started
        final = h.read(target)
        checks.check(final != old, "the merge changes nothing; the input proves nothing")
        ended_by_signal = 0
        left = 0
        for number in SIGNALS:
            name = signal.Signals(number).name
            for moment in range(MOMENTS):
                h.write(target, old)
                delay = duration * 0.9 * (2 * moment + 1) / (2 * MOMENTS)
                run = subprocess.Popen(argv, env=env)
                time.sleep(delay)
                run.send_signal(number)
                code = run.wait()
                checks.check(code in (0, -number), f"{name} after {delay:.3f} s: exit {code}")
                ended_by_signal += code == -number
                now = h.read(target)
                checks.check(now in (old, final), f"{name} after {delay:.3f} s: the target is neither old nor final")
                beside = h.leftovers(out, ["filters.ini"])
                left += bool(beside)
                checks.check(beside == [], f"{name} after {delay:.3f} s: left beside the target: {beside}")
                for name_left in beside:
                    os.unlink(os.path.join(out, name_left))
                checks.check(os.listdir(tmp) == [], f"{name} after {delay:.3f} s: the temporary directory holds "
                             f"{os.listdir(tmp)}")
        checks.note(f"clean run {duration * 1000:.0f} ms; {ended_by_signal} of {len(SIGNALS) * MOMENTS} runs "
                    f"ended by their signal, {left} left files")
        checks.check(ended_by_signal >= len(SIGNALS) * MOMENTS // 2,
                     "too few runs were caught mid-run for the test to mean anything")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
