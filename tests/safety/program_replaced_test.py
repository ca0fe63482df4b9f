#!/usr/bin/env python3
"""The program's own file replaced or removed while a run waits for its
source (a FIFO that nobody has opened yet), as an upgrade or an uninstall
of zevrin would do it:

- replaced by a new file at its name, or removed: the run still reads the
  catalogue beside it and registers the selected filters;
- removed together with its folder's catalogue: the catalogue cannot be
  told from one that was never there, so it counts as unreadable and the
  run changes nothing; never does it merge as though there were no
  catalogue.

The run is known to wait once it sits in the open of the FIFO (its
/proc/<pid>/syscall names openat); the FIFO is opened for writing only
after the program has been replaced.
"""
import os
import shutil
import subprocess

import harness as h

OPENAT = "257 "  # x86-64


def wait_in_fifo_open(process, fifo):
    """Returns once the run blocks in the open of `fifo`."""
    steady = 0
    while steady < 200:
        if process.poll() is not None:
            return False
        try:
            with open(f"/proc/{process.pid}/syscall") as f:
                call = f.read()
            with open(f"/proc/{process.pid}/wchan") as f:
                wchan = f.read()
        except OSError:
            return False
        # Where the kernel names the place it waits in, it is the FIFO's open.
        steady = steady + 1 if call.startswith(OPENAT) and (wchan in ("0", "") or "wait_for_partner" in wchan or "fifo" in wchan) else 0
        os.sched_yield()
    return True


def main():
    checks = h.root_checks("program replaced")
    if os.uname().machine != "x86_64":
        checks.skip("the system call number of openat is known here for x86-64 only")
        checks.finish()
    with h.Scratch("zevrin-program-replaced.") as scratch:
        inputs = scratch.dir("in")
        source_bytes = h.product_source(1)
        selection = h.write(os.path.join(inputs, "selection.txt"), h.product_selection(1))
        merged = (h.BASE_TARGET + h.product_result(1)).encode()

        def replace(program_dir, exe):
            fresh = os.path.join(program_dir, ".zevrin.new")
            shutil.copy2(h.program(), fresh)
            os.rename(fresh, exe)

        def remove(program_dir, exe):
            os.unlink(exe)

        def remove_all(program_dir, exe):
            os.unlink(exe)
            os.unlink(os.path.join(program_dir, "Zevrin.dat"))

        # (case, what happens to the program while the run waits, the targets that may result)
        cases = [
            ("the program replaced", replace, [merged]),
            ("the program removed", remove, [merged]),
            ("the program and its catalogue removed", remove_all, [h.BASE_TARGET.encode()]),
        ]
        for number, (label, change, allowed) in enumerate(cases):
            program_dir = scratch.dir(f"program{number}")
            exe = h.install(program_dir, h.product_catalogue(1))
            fifo = os.path.join(inputs, f"source{number}.fifo")
            os.mkfifo(fifo)
            target = h.write(os.path.join(scratch.dir(f"out{number}"), "t.ini"), h.BASE_TARGET)
            log = os.path.join(scratch.path, f"log{number}.txt")
            process = subprocess.Popen([exe, h.command(fifo, target, selection, f"/SILENT /LOG={log}")],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if not checks.check(wait_in_fifo_open(process, fifo), f"{label}: the run did not wait for its source"):
                process.kill()
                process.wait()
                continue
            change(program_dir, exe)
            with open(fifo, "wb") as writer:
                writer.write(source_bytes.encode("latin-1"))
            output = process.communicate(timeout=60)[0]
            checks.check(process.returncode == 0 and not output, f"{label}: exit {process.returncode}, "
                                                                 f"printed {output!r}")
            got = h.read(target)
            checks.check(got in allowed, f"{label}: the target holds\n{got.decode('latin-1')}")
            text = h.read(log).decode("latin-1") if os.path.exists(log) else ""
            checks.check("catalogue: missing" not in text, f"{label}: the log says the catalogue is missing:\n{text}")
    checks.finish()


if __name__ == "__main__":
    main()
