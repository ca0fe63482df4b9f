#!/usr/bin/env python3
"""SIGTERM, SIGINT, SIGHUP and SIGQUIT (an installer's Cancel, Ctrl-C, a
closed terminal, Ctrl-\\) at spread-out moments of a large merge.  Each run
either finishes (exit 0) or ends by its signal, and leaves:

- the target with exactly its old bytes or its final bytes;
- nothing beside it: no work file, no lock file (the signals are caught,
  and the run's own files removed before it ends);
- nothing in the temporary directory.

The moments are aimed from the measured length of a clean run; a run that
finished before its signal came is tried again at an earlier moment.

Two moments are made exact:
- the work file's creation: under strace every openat returns only after
  a pause, and the signal is sent as soon as the work file's name appears,
  so it arrives while the file is made but before the call has returned;
- SIGHUP ignored, as nohup leaves it: sent once the work file is there,
  it is still ignored; the run finishes and merges.

The other signals that end a process by default and come from outside
(SIGXCPU at a CPU-time limit, SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1,
SIGUSR2, SIGIO, SIGPWR, SIGSTKFLT) are each sent to a run stopped while its
work file is there: it ends by that signal and leaves nothing either.

SIGKILL cannot be caught; tests/safety/kill_test.sh covers it.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import harness as h

SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT]
OTHER_SIGNALS = [getattr(signal, name) for name in ("SIGXCPU", "SIGALRM", "SIGVTALRM", "SIGPROF", "SIGUSR1", "SIGUSR2",
                                                    "SIGIO", "SIGPWR", "SIGSTKFLT") if hasattr(signal, name)]
MOMENTS = 15  # per signal
RETRIES = 6   # per moment, each at half the moment before
WORK_FILE = re.compile(r"^[0-9]{5}$")


def wait_for_work_file(folder, run, timeout=120):
    """Polls until a work file is in `folder`; False when the run ended or
    the time ran out first."""
    deadline = time.monotonic() + timeout
    while not any(WORK_FILE.match(name) for name in os.listdir(folder)):
        if run.poll() is not None or time.monotonic() > deadline:
            return False
        time.sleep(0.0005)
    return True


def main():
    checks = h.Checks("caught signals", timeout=900)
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
        checks.step("a clean run")
        started = time.monotonic()
        subprocess.run(argv, env=env, check=True, timeout=600)
        duration = time.monotonic() - started
        final = h.read(target)
        checks.check(final != old, "the merge changes nothing; the input proves nothing")
        # A handler that never ends the process is seen here.
        patience = max(60.0, 20 * duration)

        def end(run, what):
            try:
                return run.wait(timeout=patience)
            except subprocess.TimeoutExpired:
                run.kill()
                run.wait()
                checks.check(False, f"{what}: the run did not end within {patience:.0f} s")
                return None

        def look(what):
            """Checks what the run left; True when it left files."""
            checks.check(h.read(target) in (old, final), f"{what}: the target is neither old nor final")
            beside = h.leftovers(out, ["filters.ini"])
            checks.check(beside == [], f"{what}: left beside the target: {beside}")
            for name_left in beside:
                os.unlink(os.path.join(out, name_left))
            checks.check(os.listdir(tmp) == [], f"{what}: the temporary directory holds {os.listdir(tmp)}")
            return bool(beside)

        ended_by_signal = 0
        retries = 0
        left = 0
        for number in SIGNALS:
            name = signal.Signals(number).name
            checks.step(f"{name} at spread-out moments")
            for moment in range(MOMENTS):
                delay = duration * 0.9 * (2 * moment + 1) / (2 * MOMENTS)
                for attempt in range(RETRIES):
                    h.write(target, old)
                    run = subprocess.Popen(argv, env=env)
                    time.sleep(delay)
                    run.send_signal(number)
                    code = end(run, f"{name} after {delay:.3f} s")
                    checks.check(code in (0, -number), f"{name} after {delay:.3f} s: exit {code}")
                    left += look(f"{name} after {delay:.3f} s")
                    if code != 0:
                        break
                    # Finished before its signal came: a busy machine's
                    # clean run was faster than the first; try earlier.
                    retries += 1
                    delay /= 2
                ended_by_signal += code == -number
        checks.note(f"clean run {duration * 1000:.0f} ms; {ended_by_signal} of {len(SIGNALS) * MOMENTS} moments "
                    f"ended by their signal ({retries} runs finished first and were tried earlier), {left} left files")
        checks.check(ended_by_signal >= len(SIGNALS) * MOMENTS // 2,
                     "too few runs were caught mid-run for the test to mean anything")

        for number in SIGNALS:
            name = signal.Signals(number).name
            checks.step(f"{name} as the work file is made")
            for attempt in range(RETRIES):
                h.write(target, old)
                run = subprocess.Popen(["strace", "-o", "/dev/null", "-e", "trace=openat",
                                        "-e", "inject=openat:delay_exit=200000"] + argv, env=env)
                seen = wait_for_work_file(out, run, timeout=patience)
                pid = h.child_of(run.pid)
                if seen and pid:
                    os.kill(pid, number)
                # strace ends as its program did.
                code = end(run, f"{name} as the work file is made")
                checks.check(seen, f"{name} as the work file is made: no work file was seen")
                look(f"{name} as the work file is made")
                if code != 0:
                    break
                retries += 1  # the run had finished: the machine is busy
            checks.check(code == -number, f"{name} as the work file is made: exit {code}, not ended by the signal")

        # The other signals that end a process by default and come from
        # outside: a CPU-time limit (SIGXCPU), timers, a supervisor's own
        # choice.  Each is sent while the run is stopped with its work file
        # made, so it comes mid-run however busy the machine is.
        for number in OTHER_SIGNALS:
            name = signal.Signals(number).name
            checks.step(f"{name} while the work file is there")
            for attempt in range(RETRIES):
                h.write(target, old)
                run = subprocess.Popen(argv, env=env)
                seen = wait_for_work_file(out, run, timeout=patience)
                if seen:
                    run.send_signal(signal.SIGSTOP)
                    run.send_signal(number)
                    run.send_signal(signal.SIGCONT)
                code = end(run, f"{name} while the work file is there")
                look(f"{name} while the work file is there")
                if code != 0:
                    break
                retries += 1  # the run had finished: the machine is busy
            checks.check(code == -number, f"{name} while the work file is there: exit {code}, not ended by it")

        checks.step("SIGHUP ignored, as nohup leaves it")
        h.write(target, old)
        run = subprocess.Popen(argv, env=env, preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        seen = wait_for_work_file(out, run, timeout=patience)
        if seen:
            run.send_signal(signal.SIGSTOP)
            run.send_signal(signal.SIGHUP)
            run.send_signal(signal.SIGCONT)
        code = end(run, "SIGHUP ignored")
        checks.check(seen, "SIGHUP ignored: the run ended before its work file was seen; the case proves nothing")
        checks.check(code == 0 and h.read(target) == final,
                     f"SIGHUP ignored and sent mid-run: exit {code}, the target "
                     f"{'merged' if h.read(target) == final else 'not merged'}")
        look("SIGHUP ignored")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
