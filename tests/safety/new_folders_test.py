#!/usr/bin/env python3
"""The folders made for a missing target:

- a run that then changes nothing (a UTF-16 source, which is never merged)
  removes again the folders it made, and only those: a folder that was
  there before stays;
- another run that made the same folders, and then needed them no longer,
  removes them between this run's making them and its open of the last
  (a preloaded shim, preload_shim.c, removes it there): the run makes them
  anew and merges, as a queue of runs loses nothing;
- 2,000 missing folders are made under `ulimit -s 128` (one after the
  other, not by recursion), and the target is merged into the last.

(That each new folder is synced into its parent from the top is seen under
strace in durability_test.py.)
"""
import os
import shlex
import subprocess

import harness as h


def main():
    checks = h.Checks("new folders")
    with h.Scratch("zevrin-folders.") as scratch:
        exe = h.install(scratch.dir("program"), h.product_catalogue(1))
        inputs = scratch.dir("in")
        source = h.write(os.path.join(inputs, "source.ini"), h.product_source(1))
        utf16 = h.write(os.path.join(inputs, "utf16.ini"), b"\xff\xfe" + h.product_source(1).encode("utf-16-le"))
        selection = h.write(os.path.join(inputs, "selection.txt"), h.product_selection(1))

        out = scratch.dir("out")
        code, output = h.run(exe, utf16, os.path.join(out, "x", "y", "z", "registry.ini"), selection)
        checks.check(code == 0 and not output, f"UTF-16 source: exit {code}, printed {output!r}")
        checks.check(os.listdir(out) == [], f"UTF-16 source into new folders: left {os.listdir(out)}")
        os.mkdir(os.path.join(out, "kept"))
        code, output = h.run(exe, utf16, os.path.join(out, "kept", "y", "registry.ini"), selection)
        checks.check(os.listdir(out) == ["kept"] and os.listdir(os.path.join(out, "kept")) == [],
                     "UTF-16 source into a folder that was there: "
                     f"{os.listdir(out)}, {os.listdir(os.path.join(out, 'kept'))} left")
        code, output = h.run(exe, source, os.path.join(out, "x", "y", "z", "registry.ini"), selection)
        checks.check(h.read(os.path.join(out, "x", "y", "z", "registry.ini")) == h.product_result(1).encode(),
                     "a source that merges into new folders: not merged")

        raced = os.path.join(out, "raced", "y")
        target = os.path.join(raced, "registry.ini")
        code, output = h.run(exe, source, target, selection, env=h.shimmed(h.shim(scratch.path), unmake=raced))
        checks.check(code == 0 and not output, f"folders removed by another run: exit {code}, printed {output!r}")
        checks.check(os.path.isfile(target) and h.read(target) == h.product_result(1).encode(),
                     "folders removed by another run before the open: the target was not merged")

        deep = scratch.dir("deep")
        levels = os.path.join(deep, *(["d"] * 2000))
        target = os.path.join(levels, "registry.ini")
        line = h.command(source, target, selection)
        done = subprocess.run(["bash", "-c", f"ulimit -s 128 && exec {shlex.quote(exe)} {shlex.quote(line)}"],
                              capture_output=True, timeout=120)
        checks.check(done.returncode == 0, f"2,000 new folders under ulimit -s 128: exit {done.returncode}")
        checks.check(os.path.isfile(target) and h.read(target) == h.product_result(1).encode(),
                     "2,000 new folders under ulimit -s 128: the target was not merged")
        # Deeper than the scratch directory's own removal goes.
        subprocess.run(["rm", "-rf", deep], check=True)
    checks.finish()


if __name__ == "__main__":
    main()
