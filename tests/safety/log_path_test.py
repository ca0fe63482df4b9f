#!/usr/bin/env python3
"""The /LOG path as an attacker or an unlucky setup leaves it, with the real
zevrin run as root:

- a symbolic link at the log path, put there by `nobody` in a sticky shared
  folder or in a folder that nobody owns, to a root-only 0600 file, to a
  missing path, or to the target: the file it names is not written, the
  missing one not created, the target is exactly the merge;
- a folder of the log path that is a link nobody put in a sticky shared
  folder, to a root-only folder: nothing is written or made there, also
  while nobody swaps that folder with a folder of its own over and over;
  the same link of root's, or of nobody's in a folder that nobody owns, is
  followed;
- a FIFO at the log path with no reader, and with a reader that never
  reads; a terminal device; /dev/stdout and /proc/self/fd/1 into a pipe
  whose reader has gone: the run neither hangs nor dies, and writes nothing
  there;
- a log path that names the source, the selection list, the catalogue or
  the target, however spelled (another spelling, a hard link, a folder
  through a link): the file is not written, and the target is the merge;
- a removal whose log path names its missing target: the target stays
  missing;
- the log's open (under strace) follows no link;
- an ordinary log: its outcome line gives the target's sizes before and
  after as they are.

Every case exits 0 within a few seconds and gives the target the bytes of
the same run without /LOG.
"""
import os
import pty
import re
import select
import subprocess

import harness as h

TIMEOUT = 20
SWAPPED_RUNS = 200

# FLIP LINK STOP: exchanges the names FLIP and LINK as fast as it can until
# STOP exists.
FLIPPER = r"""
import ctypes, os, sys
flip, link, stop = (os.fsencode(a) for a in sys.argv[1:4])
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
while not os.path.exists(stop):
    for _ in range(1000):
        libc.renameat2(AT_FDCWD, flip, AT_FDCWD, link, RENAME_EXCHANGE)
"""


def main():
    checks = h.root_checks("log path")
    with h.Scratch("zevrin-log-path.") as scratch:
        program = scratch.dir("program")
        exe = h.install(program, h.product_catalogue(1))
        catalogue = os.path.join(program, "Zevrin.dat")
        inputs = scratch.dir("in")
        source = h.write(os.path.join(inputs, "source.ini"), h.product_source(1), 0o644)
        selection = h.write(os.path.join(inputs, "selection.txt"), h.product_selection(1), 0o644)
        os.symlink(inputs, os.path.join(scratch.path, "inputs-link"))
        out = scratch.dir("out")
        target = os.path.join(out, "registry.ini")
        merged = (h.BASE_TARGET + h.product_result(1)).encode()
        shared = scratch.dir("shared", mode=0o1777)
        owned = scratch.dir("owned")
        os.chown(owned, h.NOBODY, h.NOGROUP)
        secret = h.write(os.path.join(scratch.path, "secret"), "root only\n", 0o600)

        def as_nobody(*argv):
            subprocess.run(h.as_user(h.NOBODY, h.NOGROUP) + list(argv), check=True)

        def run(log, stdout=subprocess.DEVNULL, target_before=h.BASE_TARGET, options="/SILENT"):
            if target_before is None:
                if os.path.lexists(target):
                    os.unlink(target)
            else:
                h.write(target, target_before)
            argv = [exe, h.command(source, target, selection, f"{options} /LOG={log}")]
            try:
                done = subprocess.run(argv, stdout=stdout, stderr=subprocess.PIPE, timeout=TIMEOUT)
                return done.returncode
            except subprocess.TimeoutExpired:
                return "no end"

        def expect(label, code, watched=(), before=None, target_bytes=merged):
            checks.check(code == 0, f"{label}: exit {code}")
            checks.check(h.read(target) == target_bytes, f"{label}: the target is not the merge alone")
            for path, state in zip(watched, before or ()):
                checks.check(h.state(path) == state, f"{label}: {path} changed: "
                             f"{h.differences(state, h.state(path))}")

        # Links planted by nobody.
        for folder_label, folder in (("sticky shared folder", shared), ("folder nobody owns", owned)):
            log = os.path.join(folder, "setup.log")
            missing = os.path.join(scratch.path, f"created-{os.path.basename(folder)}")
            for link_label, to in (("a root-only file", secret), ("a missing path", missing),
                                   ("the target", target)):
                as_nobody("ln", "-sfn", to, log)
                watched = [secret, missing]
                before = [h.state(p) for p in watched]
                expect(f"link in a {folder_label} to {link_label}", run(log), watched, before)
                checks.check(os.path.islink(log), f"link in a {folder_label} to {link_label}: the link went")
                os.unlink(log)

        # A folder of the log path that is a link: one that nobody put in the
        # sticky shared folder is never followed (it could send the block
        # into any file, as Linux's fs.protected_symlinks says, whatever that
        # setting); one of root's there, or one of nobody's in a folder that
        # nobody owns, is followed as the system follows it.
        hidden = scratch.dir("root-only-folder", mode=0o700)
        kept = h.write(os.path.join(hidden, "setup.log"), "root only\n", 0o600)
        fresh = scratch.dir("root-only-empty", mode=0o700)
        for link_label, to, watched in (("a root-only folder's file", hidden, kept),
                                        ("a root-only folder", fresh, os.path.join(fresh, "setup.log"))):
            link = os.path.join(shared, "logs")
            as_nobody("ln", "-sfn", to, link)
            before = h.state(watched)
            expect(f"a folder link of nobody's in a sticky shared folder, to {link_label}",
                   run(os.path.join(link, "setup.log")), [watched], [before])
            os.unlink(link)
        for link_label, folder, owner in (("root's in a sticky shared folder", shared, None),
                                          ("nobody's in a folder nobody owns", owned, (h.NOBODY, h.NOGROUP))):
            link = os.path.join(folder, "logs")
            os.symlink(fresh, link)
            if owner:
                os.lchown(link, *owner)
            expect(f"a folder link of {link_label}", run(os.path.join(link, "setup.log")))
            written = os.path.join(fresh, "setup.log")
            checks.check(os.path.exists(written) and h.read(written).startswith(b"Zevrin "),
                         f"a folder link of {link_label}: the log was not written through it")
            if os.path.exists(written):
                os.unlink(written)
            os.unlink(link)

        # The same folder swapped, over and over, between a folder of
        # nobody's and nobody's link to the root-only folder: whatever was
        # seen of the path a moment before, the open never goes through the
        # link.
        flip = os.path.join(shared, "flip")
        flip_link = os.path.join(shared, "flip-link")
        as_nobody("mkdir", flip)
        as_nobody("ln", "-sfn", hidden, flip_link)
        stop = os.path.join(scratch.path, "stop-flipping")
        flipper = subprocess.Popen(h.as_user(h.NOBODY, h.NOGROUP) + ["python3", "-c", FLIPPER, flip, flip_link, stop])
        before = h.state(kept)
        codes = [run(os.path.join(flip, "setup.log")) for _ in range(SWAPPED_RUNS)]
        h.write(stop, "")
        flipper.wait(timeout=TIMEOUT)
        checks.check(all(code == 0 for code in codes), f"a folder swapped with a link: exits {set(codes)}")
        checks.check(h.state(kept) == before, f"a folder swapped with a link of nobody's: {kept} was written: "
                     f"{h.differences(before, h.state(kept))}")

        # A log in a folder that is missing, directly or behind a link: not
        # written in the folder above, nor anywhere else.
        os.symlink(os.path.join(fresh, "gone"), os.path.join(fresh, "to-gone"))
        for label, log in (("a missing folder", os.path.join(fresh, "gone", "setup.log")),
                           ("a link to a missing folder", os.path.join(fresh, "to-gone", "setup.log"))):
            expect(f"a log in {label}", run(log))
            checks.check(sorted(os.listdir(fresh)) == ["to-gone"], f"a log in {label}: {os.listdir(fresh)} made")

        # A FIFO with no reader, then one whose reader never reads.
        fifo = os.path.join(shared, "fifo.log")
        os.mkfifo(fifo, 0o666)
        expect("FIFO without a reader", run(fifo))
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        expect("FIFO whose reader never reads", run(fifo))
        try:
            got = os.read(reader, 65536)
        except BlockingIOError:
            got = b""
        checks.check(got == b"", f"FIFO whose reader never reads: {len(got)} bytes were written to it")
        os.close(reader)

        # A terminal: nothing may reach it.
        master, slave = pty.openpty()
        expect("a terminal device", run(os.ttyname(slave)))
        ready, _, _ = select.select([master], [], [], 0.2)
        checks.check(not ready, "a terminal device: the block was written to the terminal")
        os.close(master)
        os.close(slave)

        # Standard output into a pipe whose reader has gone.
        for path in ("/dev/stdout", "/proc/self/fd/1"):
            read_end, write_end = os.pipe()
            os.close(read_end)
            code = run(path, stdout=write_end)
            os.close(write_end)
            expect(f"{path} into a closed pipe", code)

        # The run's own files, however spelled.
        spelled = [
            ("the source", source, os.path.join(inputs, ".", "source.ini")),
            ("the source through a hard link", source, None),
            ("the selection list through a linked folder", selection,
             os.path.join(scratch.path, "inputs-link", "selection.txt")),
            ("the catalogue", catalogue, os.path.join(program, "..", "program", "Zevrin.dat")),
        ]
        for label, path, log in spelled:
            if log is None:
                log = os.path.join(shared, "hard.log")
                os.link(path, log)
            before = [h.state(path)]
            expect(f"the log is {label}", run(log), [path], before)
            if os.path.dirname(log) == shared:
                os.unlink(log)
        expect("the log is the target", run(target))
        expect("the log is the target, spelled otherwise", run(os.path.join(out, ".", "registry.ini")))
        expect("the log is the target as a folder", run(os.path.join(target, ".")))
        other = h.write(os.path.join(scratch.path, "other.log"), "kept\n", 0o644)
        before = [h.state(other)]
        expect("the log is a file as a folder", run(os.path.join(other, ".")), [other], before)
        expect("the log is the missing target", run(target, target_before=None),
               target_bytes=h.product_result(1).encode())
        expect("the log is the missing target, spelled otherwise",
               run(out + "//registry.ini", target_before=None), target_bytes=h.product_result(1).encode())

        for spelled in (target, out + "//registry.ini", os.path.join(out, ".", "registry.ini")):
            code = run(spelled, target_before=None, options="/SILENT /REMOVE")
            checks.check(code == 0, f"a removal whose log is its missing target ({spelled}): exit {code}")
            checks.check(not os.path.lexists(target),
                         f"a removal whose log is its missing target ({spelled}): the target was made")

        # The log is opened without following a link, whatever was seen
        # of its name just before.
        trace = os.path.join(scratch.path, "log.trace")
        traced = os.path.join(shared, "traced.log")
        h.write(target, h.BASE_TARGET)
        subprocess.run(["strace", "-o", trace, "-e", "trace=open,openat",
                        exe, h.command(source, target, selection, f"/SILENT /LOG={traced}")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT)
        opens = [line for line in h.read(trace).decode("latin-1").splitlines()
                 if f'"{traced}"' in line or f'"{os.path.basename(traced)}"' in line]
        checks.check(opens and all("O_NOFOLLOW" in line for line in opens),
                     f"the log is opened following links: {opens}")

        # An ordinary log: the outcome line's sizes are the target's.
        log = os.path.join(scratch.path, "plain.log")
        expect("an ordinary log", run(log))
        text = h.read(log).decode("latin-1")
        sizes = re.findall(r"outcome: the target was replaced \((\d+) bytes before, (\d+) bytes now\)", text)
        checks.check(sizes == [(str(len(h.BASE_TARGET)), str(len(merged)))],
                     f"the outcome line gives {sizes}, the target had {len(h.BASE_TARGET)} bytes "
                     f"and has {len(merged)}")
    checks.finish()


if __name__ == "__main__":
    main()
