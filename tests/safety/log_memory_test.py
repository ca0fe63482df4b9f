#!/usr/bin/env python3
"""The log costs what the merge costs.

- A source of one vendor section with a 4,000-byte name and 30,000 entries,
  under an address-space limit (`ulimit -v`) in which the run without
  /LOG merges: the run with /LOG merges to the same bytes and writes its
  whole block (every entry, the outcome line last).
- The same for a removal (/REMOVE) from a target whose section of that
  name holds all 30,000 entries.
- A vendor name that heads 200 sections of one entry each: the merge
  rebuilds it 200 times, each time with all 200 entries, but the log notes
  each entry once.
- A source whose vendor values do not fit in the limit at all: read again
  as its section is written, it merges; under a name that also heads a
  second section, whose values are held, the run changes nothing, and its
  block says that there was not enough memory.
"""
import os
import shlex
import subprocess

import harness as h

LIMIT_KB = 100000


def main():
    checks = h.Checks("log memory")
    with h.Scratch("zevrin-log-memory.") as scratch:
        bin_dir = scratch.dir("program")
        entries = 30000
        catalogue = "".join(f"ID{i:06d}, Comp{i % 7}\r\n" for i in range(0, entries, 2))
        exe = h.install(bin_dir, catalogue)
        inputs = scratch.dir("in")
        name = "ZANTO " + "N" * 3994
        source = h.write(os.path.join(inputs, "long-name.ini"), f"[{name}]\r\n" + "".join(
            f"K{i}=ID{i:06d}, f{i}.flt\r\n" for i in range(entries)))
        selection = h.write(os.path.join(inputs, "selection.txt"), "Comp1,1\r\nComp3,1\r\n")
        out = scratch.dir("out")
        log = os.path.join(scratch.path, "run.log")

        def run(source, target, options):
            line = h.command(source, target, selection, options)
            done = subprocess.run(["bash", "-c", f"ulimit -v {LIMIT_KB} && exec {shlex.quote(exe)} {shlex.quote(line)}"],
                                  capture_output=True, timeout=120)
            return done.returncode

        plain = os.path.join(out, "plain.ini")
        logged = os.path.join(out, "logged.ini")
        checks.check(run(source, plain, "/SILENT") == 0, "without /LOG: exit code")
        checks.check(os.path.exists(plain), "without /LOG the run does not merge in the limit; the case means nothing")
        checks.check(run(source, logged, f"/SILENT /LOG={log}") == 0, "with /LOG: exit code")
        checks.check(os.path.exists(logged) and h.read(logged) == h.read(plain),
                     "with /LOG the target is not the one without it")
        text = h.read(log).decode("latin-1") if os.path.exists(log) else ""
        noted = text.count(f"  vendor entry [{name}] ID")
        checks.check(noted == entries, f"the log notes {noted} of {entries} entries")
        checks.check(text.endswith(f"  outcome: the target was replaced (new, {os.path.getsize(plain)} bytes now)"
                                   "\r\n\r\n") if os.path.exists(plain) else False,
                     "the log's block does not end with its outcome")
        if os.path.exists(log):
            os.unlink(log)

        # A removal from a target whose section of that long name holds
        # every entry: the same, for its notes.
        registered = h.write(os.path.join(inputs, "registered.ini"), f"[{name}]\r\n" + "".join(
            f"FilterNo{i + 1}=ID{i:06d}, f{i}.flt\r\n" for i in range(entries)) + "\r\n")
        removed_plain = os.path.join(out, "removed-plain.ini")
        removed_logged = os.path.join(out, "removed-logged.ini")
        for path in (removed_plain, removed_logged):
            h.write(path, h.read(registered))
        checks.check(run(source, removed_plain, "/SILENT /REMOVE") == 0, "removal without /LOG: exit code")
        checks.check(h.read(removed_plain) != h.read(registered),
                     "the removal without /LOG removes nothing in the limit; the case means nothing")
        checks.check(run(source, removed_logged, f"/SILENT /REMOVE /LOG={log}") == 0, "removal with /LOG: exit code")
        checks.check(h.read(removed_logged) == h.read(removed_plain),
                     "with /LOG the removal's target is not the one without it")
        text = h.read(log).decode("latin-1") if os.path.exists(log) else ""
        noted = text.count(f"  vendor entry [{name}] ID")
        checks.check(noted == entries, f"the removal's log notes {noted} of {entries} entries")
        checks.check(text.endswith(f" bytes before, {os.path.getsize(removed_plain)} bytes now)\r\n\r\n"),
                     "the removal's block does not end with its outcome")
        if os.path.exists(log):
            os.unlink(log)

        repeated = h.write(os.path.join(inputs, "repeated.ini"), "".join(
            f"[ZANTO Repeated]\r\nK=ID{i:06d}, f{i}.flt\r\n" for i in range(200)))
        checks.check(run(repeated, os.path.join(out, "repeated.ini"), f"/SILENT /LOG={log}") == 0,
                     "a repeated vendor name: exit code")
        text = h.read(log).decode("latin-1") if os.path.exists(log) else ""
        noted = sorted(set(l for l in text.split("\r\n") if l.startswith("  vendor entry [ZANTO Repeated] ")))
        count = text.count("  vendor entry [ZANTO Repeated] ")
        checks.check(count == 200 and len(noted) == 200,
                     f"a repeated vendor name: {count} entry lines, {len(noted)} different, 200 expected")
        if os.path.exists(log):
            os.unlink(log)

        # Values that do not fit in the limit: read again as their section is
        # written, they need no room; held, since their name heads a second
        # section, they do not fit.
        entries_text = "".join(f"K{i}=ID{i:07d}, {'x' * 60}.flt\r\n" for i in range(1000000))
        for label, text_of_source, fits in (
                ("values read again", "[ZANTO Huge]\r\n" + entries_text, True),
                ("values held", "[ZANTO Huge]\r\n" + entries_text + "[ZANTO Huge]\r\nK=ID, last.flt\r\n", False)):
            huge = h.write(os.path.join(inputs, "huge.ini"), text_of_source)
            target = os.path.join(out, "huge.ini")
            if os.path.exists(target):
                os.unlink(target)
            checks.check(run(huge, target, f"/SILENT /LOG={log}") == 0, f"{label}: exit code")
            text = h.read(log).decode("latin-1") if os.path.exists(log) else ""
            if fits:
                made = h.read(target) if os.path.exists(target) else None
                checks.check(made == b"[ZANTO Huge]\r\n\r\n", f"{label}: the target holds {made!r}")
                checks.check(text.endswith(" bytes now)\r\n\r\n"), f"{label}: the log's block ends {text[-120:]!r}")
            else:
                checks.check(not os.path.exists(target), f"{label}, out of memory: the target was made")
                checks.check(
                    text.endswith("  outcome: the target was left as it was: there was not enough memory\r\n\r\n"),
                    f"{label}, out of memory: the log's block ends {text[-120:]!r}")
            if os.path.exists(log):
                os.unlink(log)
    checks.finish()


if __name__ == "__main__":
    main()
