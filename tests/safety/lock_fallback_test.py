#!/usr/bin/env python3
"""Runs on file systems where flock does not lock, made so by a preloaded
shim (preload_shim.c):

- ENOLCK (an NFS mount without its lock service): the run does its work,
  locked by the exclusive creation of its lock file, and leaves no lock
  file; a merge into missing folders keeps the folders that now hold the
  target; a removal of a missing target makes nothing; runs of several
  products at once all land (none overwrites another's);
- an exclusive flock that needs a descriptor open for writing (NFS): the
  run merges and leaves no lock file;
- flock failing outright (EIO): the run changes nothing and removes what it
  made for the lock, the lock file and the folders made for it;
- a run that can flock, started while another holds the lock by creation
  alone, waits for it: both runs' registrations land.
"""
import os
import subprocess

import harness as h


def lock_files(directory):
    return [name for name in os.listdir(directory) if name.endswith(".zevrin-lock")] \
        if os.path.isdir(directory) else []


def describe(data):
    return "nothing" if data is None else f"{len(data)} bytes ending {data[-40:]!r}"


def main():
    checks = h.root_checks("lock fallback")
    with h.Scratch("zevrin-lock-fallback.") as scratch:
        shim = h.shim(scratch.path)
        exe = h.install(scratch.dir("program"), "".join(h.product_catalogue(k) for k in range(1, 5)))
        inputs = scratch.dir("in")
        sources = {k: h.write(os.path.join(inputs, f"source{k}.ini"), h.product_source(k)) for k in range(1, 5)}
        selections = {k: h.write(os.path.join(inputs, f"selection{k}.txt"), h.product_selection(k))
                      for k in range(1, 5)}
        merged = (h.BASE_TARGET + h.product_result(1)).encode()

        # (case, flock shim, folder under out/ ("" for out itself), target there before,
        #  options, expected target bytes (None: missing), folders expected to remain)
        cases = [
            ("ENOLCK, existing target", "enolck", "", True, "/SILENT", merged, True),
            ("ENOLCK, missing folders", "enolck", "a/b", False, "/SILENT", h.product_result(1).encode(), True),
            ("ENOLCK, removal of a missing target", "enolck", "", False, "/SILENT /REMOVE", None, True),
            ("NFS, existing target", "nfs", "", True, "/SILENT", merged, True),
            ("NFS, missing folders", "nfs", "c/d", False, "/SILENT", h.product_result(1).encode(), True),
            ("EIO, existing target", "eio", "", True, "/SILENT", h.BASE_TARGET.encode(), True),
            ("EIO, missing folders", "eio", "e/f", False, "/SILENT", None, False),
        ]
        for number, (label, mode, folder, existing, options, expected, folders_stay) in enumerate(cases):
            out = scratch.dir(f"out{number}")
            directory = os.path.join(out, folder) if folder else out
            target = os.path.join(directory, "t.ini")
            if existing:
                h.write(target, h.BASE_TARGET)
            log = os.path.join(scratch.path, f"log{number}.txt")
            code, output = h.run(exe, sources[1], target, selections[1], options=f"{options} /LOG={log}",
                                 env=h.shimmed(shim, flock=mode))
            checks.check(code == 0 and not output, f"{label}: exit {code}, printed {output!r}")
            got = h.read(target) if os.path.exists(target) else None
            checks.check(got == expected, f"{label}: the target holds {describe(got)}, {describe(expected)} expected")
            checks.check(lock_files(directory) == [], f"{label}: lock files left: {lock_files(directory)}")
            checks.check(os.path.isdir(directory) == folders_stay or not folder,
                         f"{label}: the folder {folder} {'is gone' if folders_stay else 'was left'}")
            if not folders_stay:
                checks.check(os.listdir(out) == [], f"{label}: left {os.listdir(out)} in the target's folder")
            scratch.check_temp_empty(checks, f"{label}: ")

        # Several products at once, locked by creation alone: each run's
        # registrations must survive the others'.
        out = scratch.dir("together")
        target = os.path.join(out, "t.ini")
        for round_number in range(3):
            h.write(target, h.BASE_TARGET)
            env = h.shimmed(shim, flock="enolck")
            runs = [subprocess.Popen([exe, h.command(sources[k], target, selections[k])], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT) for k in range(1, 5)]
            outputs = [run.communicate(timeout=300)[0] for run in runs]
            checks.check(all(run.returncode == 0 for run in runs) and not any(outputs),
                         f"round {round_number}: exits {[run.returncode for run in runs]}, printed {outputs}")
            got = h.read(target).decode("latin-1")
            lost = [k for k in range(1, 5) if h.product_result(k) not in got]
            checks.check(not lost, f"round {round_number}: the registrations of products {lost} were lost")
            checks.check(lock_files(out) == [], f"round {round_number}: lock files left: {lock_files(out)}")

        # A run that can flock must still wait for one that holds the lock by
        # creation alone: the first reads its source from a FIFO under the
        # lock, the second is started once the lock file stands and must
        # still be polling it when the first one's source is fed.
        out = scratch.dir("mixed")
        target = h.write(os.path.join(out, "t.ini"), h.BASE_TARGET)
        fifo = os.path.join(scratch.path, "source.fifo")
        os.mkfifo(fifo)
        first = subprocess.Popen([exe, h.command(fifo, target, selections[1])], env=h.shimmed(shim, flock="enolck"))
        writer = open(fifo, "wb")
        # The run takes the lock once its source's first bytes are there.
        head, rest = h.read(sources[1])[:100], h.read(sources[1])[100:]
        writer.write(head)
        writer.flush()
        lock = os.path.join(out, "t.ini.zevrin-lock")
        while not os.path.exists(lock) and first.poll() is None:
            os.sched_yield()
        second = subprocess.Popen([exe, h.command(sources[2], target, selections[2])])
        polling = wait_polling(second)
        checks.check(polling, "a run that can flock did not wait for the holder by creation")
        writer.write(rest)
        writer.close()
        first.wait(timeout=300)
        second.wait(timeout=300)
        got = h.read(target).decode("latin-1")
        lost = [k for k in (1, 2) if h.product_result(k) not in got]
        checks.check(not lost, f"a holder by creation and a run that flocks: products {lost} lost")
        checks.check(lock_files(out) == [], f"a holder by creation and a run that flocks: left {lock_files(out)}")
    checks.finish()


def wait_polling(process):
    """True once `process` sleeps between looks at the lock (in
    clock_nanosleep, x86-64 number 230, or nanosleep, 35); False when it ends
    first."""
    while process.poll() is None:
        try:
            with open(f"/proc/{process.pid}/syscall") as f:
                if f.read().split(" ")[0] in ("230", "35"):
                    return True
        except OSError:
            pass
        os.sched_yield()
    return False


if __name__ == "__main__":
    main()
