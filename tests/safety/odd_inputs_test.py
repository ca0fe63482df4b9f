#!/usr/bin/env python3
"""Odd inputs, with the real zevrin:

- a source, selection list or Zevrin.dat that exists but cannot be read
  (no permission, as nobody; a directory; a device, one that reads as empty
  and one that never ends): the run ends and changes nothing, the target's
  bytes, mode, times and inode included;
- a missing source: nothing is touched, not even a read-only target's mode;
- a source, selection list or target under a lease of another user's (a
  file server's oplock), who lets go once the open asks it to: the run
  waits for it (about two seconds at most) and merges, or removes;
- a piped source (`cat s.ini | zevrin "/dev/stdin|..."`), and a source,
  selection list and Zevrin.dat that are FIFOs fed by another process in
  small pieces: the result is exactly that of the same bytes in regular
  files.

Every run must exit 0 and print nothing.  Needs root (devices, nobody).
"""
import os
import shlex
import stat
import subprocess
import sys
import threading
import time

import harness as h

MERGED = (h.BASE_TARGET + h.product_result(1)).encode()


class Inputs:
    """Product 1's inputs in a directory that everyone may read, a program
    with its catalogue, and a target in a directory that nobody owns."""

    def __init__(self, scratch, name):
        self.top = scratch.dir(name)
        self.bin = os.path.join(self.top, "program")
        self.exe = h.install(self.bin, h.product_catalogue(1))
        self.catalogue = os.path.join(self.bin, "Zevrin.dat")
        self.source = h.write(os.path.join(self.top, "source.ini"), h.product_source(1), 0o644)
        self.selection = h.write(os.path.join(self.top, "selection.txt"), h.product_selection(1), 0o644)
        self.out = scratch.dir(name, "out")
        os.chown(self.out, h.NOBODY, h.NOGROUP)
        self.target = h.write(os.path.join(self.out, "registry.ini"), h.BASE_TARGET, 0o644)
        os.chown(self.target, h.NOBODY, h.NOGROUP)


def spoil(path, how):
    """Puts something that exists but cannot be read at `path`."""
    if os.path.isdir(path) and not os.path.islink(path):
        os.rmdir(path)
    elif os.path.lexists(path):
        os.unlink(path)
    if how == "unreadable":
        h.write(path, "P1A, Product 1 Import\r\nProduct 1 Import Filters,1\r\n", 0o600)
    elif how == "a directory":
        os.mkdir(path)
    elif how == "an empty device":
        os.mknod(path, 0o644 | stat.S_IFCHR, os.makedev(1, 3))
    elif how == "an endless device":
        os.mknod(path, 0o644 | stat.S_IFCHR, os.makedev(1, 5))


SPOILED = [
    # (input, how; runs as nobody where root would read it regardless)
    (which, how) for which in ("source", "selection list", "Zevrin.dat")
    for how in ("unreadable", "a directory", "an empty device", "an endless device")
]


def unreadable_inputs(checks, scratch):
    for which, how in SPOILED:
        case = Inputs(scratch, f"spoiled-{which}-{how}".replace(" ", "-"))
        path = {"source": case.source, "selection list": case.selection, "Zevrin.dat": case.catalogue}[which]
        user = (h.NOBODY, h.NOGROUP) if how == "unreadable" else None
        # The same run with the input intact would change the target.
        before = h.state(case.target)
        spoil(path, how)
        code, output = h.run(case.exe, case.source, case.target, case.selection, user=user, timeout=20)
        label = f"{which} that is {how}" + (" (as nobody)" if user else "")
        checks.check(code == 0 and not output, f"{label}: exit {code} (None: did not end), printed {output!r}")
        checks.check(not h.differences(before, h.state(case.target)),
                     f"{label}: the target changed: {h.differences(before, h.state(case.target))}")
        checks.check(not h.leftovers(case.out, ["registry.ini"]),
                     f"{label}: left behind {h.leftovers(case.out, ['registry.ini'])}")
    # The control: the same inputs, intact, merge as nobody.
    case = Inputs(scratch, "intact")
    code, output = h.run(case.exe, case.source, case.target, case.selection, user=(h.NOBODY, h.NOGROUP))
    checks.check(code == 0 and h.read(case.target) == MERGED, "intact inputs: nobody's run did not merge")


MISSING_SOURCES = [
    ("missing", "no-such.ini"),
    ("in a missing directory", "no-such-dir/source.ini"),
    ("below a regular file", "source.ini/source.ini"),
]


def missing_source(checks, scratch):
    for label, name in MISSING_SOURCES:
        case = Inputs(scratch, "missing-" + label.replace(" ", "-"))
        os.chmod(case.target, 0o444)
        # Old times, so that a rewrite within the same tick still shows.
        os.utime(case.target, ns=(10**18, 10**18))
        before = h.state(case.target)
        code, output = h.run(case.exe, os.path.join(case.top, name), case.target, case.selection)
        checks.check(code == 0 and not output, f"source {label}: exit {code}, printed {output!r}")
        checks.check(not h.differences(before, h.state(case.target)),
                     f"source {label}: the target changed: {h.differences(before, h.state(case.target))}")
        checks.check(not h.leftovers(case.out, ["registry.ini"]), f"source {label}: left behind")


def feed(path, data, pieces):
    """Writes `data` into the FIFO `path` in `pieces` parts, with pauses, so
    that the reader sees short reads; runs in a thread of its own."""
    def writer():
        try:
            with open(path, "wb") as fifo:
                step = max(1, len(data) // pieces)
                # The first bytes one at a time: a mark can arrive cut in two.
                for i in range(min(4, len(data))):
                    fifo.write(data[i:i + 1])
                    fifo.flush()
                    time.sleep(0.01)
                for start in range(4, len(data), step):
                    fifo.write(data[start:start + step])
                    fifo.flush()
        except BrokenPipeError:
            pass  # the reader stopped early; the result's check says so
    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    return thread


# A source larger than a pipe's buffer, which replaces a section that the
# target has and keeps one known filter, starting with a UTF-8 mark.
STREAM_SOURCE = ("\ufeff".encode("utf-8").decode("latin-1") + h.product_source(1, 40000) +
                 "[ZANTO Manager Filters]\r\nOld=M1, manager-new.flt\r\nNew=P1B, unused.flt\r\n")
STREAM_TARGET = h.BASE_TARGET + "[Product 1 Settings]\r\nStale=1\r\n[Tail]\r\nKeep=1\r\n"

STREAMS = [
    # (case, the inputs that are FIFOs, how the source is handed over)
    ("piped source", (), "pipe"),
    ("source on stdin from a file", (), "redirect"),
    ("FIFO source", ("source",), "path"),
    ("FIFO selection list", ("selection list",), "path"),
    ("FIFO Zevrin.dat", ("Zevrin.dat",), "path"),
    ("every input a FIFO", ("source", "selection list", "Zevrin.dat"), "path"),
]


def streamed_inputs(checks, scratch):
    reference = Inputs(scratch, "stream-reference")
    h.write(reference.source, STREAM_SOURCE)
    h.write(reference.target, STREAM_TARGET)
    code, output = h.run(reference.exe, reference.source, reference.target, reference.selection)
    expected = h.read(reference.target)
    checks.check(code == 0 and not output and expected != STREAM_TARGET.encode() and b"FilterNo1=M1" in expected,
                 "streams: the regular-file run gave no usable reference")
    for label, fifos, handover in STREAMS:
        case = Inputs(scratch, "stream-" + label.replace(" ", "-"))
        h.write(case.source, STREAM_SOURCE)
        h.write(case.target, STREAM_TARGET)
        paths = {"source": case.source, "selection list": case.selection, "Zevrin.dat": case.catalogue}
        feeders = []
        for which in fifos:
            data = h.read(paths[which])
            os.unlink(paths[which])
            os.mkfifo(paths[which], 0o644)
            feeders.append(feed(paths[which], data, 7))
        line = shlex.quote(h.command("/dev/stdin" if handover != "path" else case.source, case.target, case.selection))
        shell = {"pipe": f"cat {shlex.quote(case.source)} | {shlex.quote(case.exe)} {line}",
                 "redirect": f"{shlex.quote(case.exe)} {line} < {shlex.quote(case.source)}",
                 "path": f"{shlex.quote(case.exe)} {line}"}[handover]
        try:
            done = subprocess.run(["bash", "-c", shell], capture_output=True, timeout=60)
            code, output = done.returncode, done.stdout + done.stderr
        except subprocess.TimeoutExpired:
            code, output = None, b""
        for thread in feeders:
            thread.join(timeout=5)
        checks.check(code == 0 and not output, f"{label}: exit {code} (None: did not end), printed {output!r}")
        result = h.read(case.target)
        checks.check(result == expected, f"{label}: the result differs from the regular files' "
                     f"({len(result)} bytes, {len(expected)} expected)")
        checks.check(not h.leftovers(case.out, ["registry.ini"]),
                     f"{label}: left behind {h.leftovers(case.out, ['registry.ini'])}")


# Holds a write lease on a file of its own (as a file server holds one for a
# client's oplock) and lets go when the system says that someone opens it.
LEASE_HOLDER = r"""
import fcntl, os, signal, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
signal.signal(signal.SIGIO, lambda *_: fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK))
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
print("held", flush=True)
time.sleep(120)
"""


def leased_inputs(checks, scratch):
    """A source, selection list or target under a lease of its owner's
    (nobody), who lets go once told: the run waits for it and merges, as it
    would with the file free; and a removal from a leased target."""
    merged = (h.BASE_TARGET + h.product_result(1)).encode()
    for which, options in (("source", "/SILENT"), ("selection list", "/SILENT"), ("target", "/SILENT"),
                           ("target", "/SILENT /REMOVE")):
        label = f"{which} under a lease{', removal' if 'REMOVE' in options else ''}"
        case = Inputs(scratch, "leased-" + label.replace(" ", "-").replace(",", ""))
        if "REMOVE" in options:
            h.write(case.target, merged)
        path = {"source": case.source, "selection list": case.selection, "target": case.target}[which]
        os.chown(path, h.NOBODY, h.NOGROUP)
        holder = subprocess.Popen(h.as_user(h.NOBODY, h.NOGROUP) + [sys.executable, "-c", LEASE_HOLDER, path],
                                  stdout=subprocess.PIPE, text=True)
        try:
            if not checks.check(holder.stdout.readline().strip() == "held", f"{label}: no lease was taken"):
                continue
            code, output = h.run(case.exe, case.source, case.target, case.selection, options=options)
        finally:
            holder.kill()
            holder.wait()
        want = h.BASE_TARGET.encode() if "REMOVE" in options else merged
        checks.check(code == 0 and not output, f"{label}: exit {code}, printed {output!r}")
        checks.check(h.read(case.target) == want, f"{label}: the target is not the result of the run")
        checks.check(not h.leftovers(case.out, ["registry.ini"]), f"{label}: left behind")


def main():
    checks = h.root_checks("odd inputs")
    with h.Scratch("zevrin-odd-inputs.") as scratch:
        checks.run_groups((unreadable_inputs, missing_source, streamed_inputs, leased_inputs), scratch)
        scratch.check_temp_empty(checks)
    checks.finish()


if __name__ == "__main__":
    main()
