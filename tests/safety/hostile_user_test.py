#!/usr/bin/env python3
"""Another user at the work file: `nobody`, who may write in the target's
directory, swaps each new five-digit file there for a link to a root-owned
file, at each moment of the run in turn: as soon as the file appears, at its
first write, when its owner or mode is set, when it is closed, and in a
tight loop that swaps whatever it finds as fast as it can.  The work file
must be written, given its owner and mode and closed only through the
handle that created it, so the root-owned file keeps its bytes, owner and
mode in every try, and the attacker gets nothing it may read.

A swap that lands before the run's last look at the name makes it change
nothing: it sees that the name no longer holds its file.  The attacker
owns the folder, so it may put a link at the target's name at any moment
anyway (also between that look and the rename, which then moves its link
into place); what must hold is that root never writes, chmods or chowns
through such a link.  How often each happened is reported, to show that
the race was run at all.

    tests/safety/hostile_user_test.py [TRIES]    default 30 tries per moment

Needs root (to run the attacker and the victim's owner apart).
"""
import os
import re
import signal
import stat
import subprocess
import sys

import harness as h

MOMENTS = {
    # inotify events: IN_CREATE, IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE
    "created": 0x100,
    "first write": 0x002,
    "owner or mode set": 0x004,
    "closed": 0x008,
    "any moment (polling)": 0,
    # A piped source is spooled to a scratch file beside the target, which
    # the attacker swaps as well.
    "any moment, piped source (polling)": 0,
}
DIGITS = re.compile(r"^[0-9]{5}$")

ATTACKER = r'''
import ctypes, os, re, signal, struct, sys
directory, victim, mask = sys.argv[1], sys.argv[2], int(sys.argv[3])
digits = re.compile(r"^[0-9]{5}$")
seen = swaps = 0
def report(*_):
    print(seen, swaps, flush=True)
    os._exit(0)
signal.signal(signal.SIGTERM, report)
def swap(name):
    global seen, swaps
    path = os.path.join(directory, name)
    try:
        if os.path.islink(path):
            return  # its own link
        seen += 1
        os.rename(path, os.path.join(directory, "stolen-" + name))
        os.symlink(victim, path)
        swaps += 1
    except OSError:
        pass
os.chdir(directory)
print("ready", flush=True)
if mask == 0:
    while True:
        for name in os.listdir("."):
            if digits.match(name):
                swap(name)
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init()
libc.inotify_add_watch(fd, directory.encode(), mask)
while True:
    data = os.read(fd, 65536)
    offset = 0
    while offset < len(data):
        _, _, _, length = struct.unpack_from("iIII", data, offset)
        name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
        offset += 16 + length
        if digits.match(name):
            swap(name)
'''


def main():
    tries = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    checks = h.root_checks("another user at the work file", timeout=900)
    with h.Scratch("zevrin-hostile.") as scratch:
        exe = h.install(scratch.dir("program"), h.product_catalogue(1))
        inputs = scratch.dir("in")
        # Large enough that the work file lives for many writes.
        source = h.write(os.path.join(inputs, "source.ini"), h.product_source(1, 60000), 0o644)
        selection = h.write(os.path.join(inputs, "selection.txt"), h.product_selection(1), 0o644)
        original = h.BASE_TARGET + "[Big]\r\n" + h.lines("Old", 20000)
        # A file the attacker may neither read nor write.
        private = scratch.dir("private", mode=0o711)
        victim = os.path.join(private, "victim")
        victim_bytes = "root's own bytes\n"
        shared = scratch.dir("shared")
        os.chown(shared, h.NOBODY, h.NOGROUP)
        target = os.path.join(shared, "registry.ini")
        expected_final = (original + h.product_result(1, 60000)).encode()

        for moment, mask in MOMENTS.items():
            attacker = subprocess.Popen(h.as_user(h.NOBODY, h.NOGROUP) +
                                        [sys.executable, "-c", ATTACKER, shared, victim, str(mask)],
                                        stdout=subprocess.PIPE, text=True)
            checks.check(attacker.stdout.readline().strip() == "ready", f"{moment}: the attacker did not start")
            checks.step(moment)
            linked = merged = harmed = at_name = 0
            for attempt in range(tries):
                if os.path.islink(target):
                    os.unlink(target)
                h.write(target, original, 0o644)
                if os.path.lexists(victim):
                    os.unlink(victim)
                h.write(victim, victim_bytes, 0o600)
                victim_before = h.state(victim)
                if "piped" in moment:
                    with open(source, "rb") as stdin:
                        code, output = h.run(exe, "/dev/stdin", target, selection, stdin=stdin)
                else:
                    code, output = h.run(exe, source, target, selection)
                checks.check(code == 0 and not output, f"{moment}, try {attempt}: exit {code}, printed {output!r}")
                changes = h.differences(victim_before, h.state(victim))
                harmed += bool(changes)
                checks.check(not changes, f"{moment}, try {attempt}: the root-owned file changed: {changes}")
                if os.path.islink(target):
                    at_name += 1
                elif h.read(target) == expected_final:
                    merged += 1
                else:
                    linked += 1
                    checks.check(h.read(target) == original.encode(),
                                 f"{moment}, try {attempt}: the target is neither its old nor its merged bytes")
                for name in os.listdir(shared):
                    path = os.path.join(shared, name)
                    if name.startswith("stolen-"):
                        info = os.lstat(path)
                        # The attacker may hold the renamed work file, but
                        # only what the target's mode lets everyone read.
                        checks.check(not stat.S_ISLNK(info.st_mode) and not info.st_mode & 0o022,
                                     f"{moment}, try {attempt}: the work file it took is writable to others")
                    elif name != "registry.ini":
                        checks.check(DIGITS.match(name) and os.path.islink(path),
                                     f"{moment}, try {attempt}: zevrin left {name!r} beside the target")
                    os.unlink(path)
            attacker.send_signal(signal.SIGTERM)
            seen, swaps = map(int, attacker.communicate(timeout=10)[0].split())
            checks.note(f"{moment}: {tries} tries, {seen} work files seen, {swaps} swapped, {linked} runs refused a swap "
                        f"that landed before their last look, {at_name} got the attacker's link renamed to the target's name, "
                        f"{merged} merged untouched; the root-owned file changed in {harmed} tries")
            # The work file is renamed into place before it is closed, so its
            # close is seen under the target's name, never under one that a
            # swap could take.
            # On a busy machine an attacker may miss a run's work file (the
            # last try's event can still be queued when it is stopped, a
            # poller can sleep through a whole run); one that sees fewer
            # than half of them proves too little.
            if moment == "closed":
                checks.check(swaps == 0, f"{moment}: the attacker swapped {swaps} work files at their close")
            else:
                needed = 1 if "polling" in moment else (tries + 1) // 2
                checks.check(seen >= needed, f"{moment}: the attacker saw {seen} work files in {tries} tries; "
                             "the test proves nothing")
    checks.finish()


if __name__ == "__main__":
    main()
