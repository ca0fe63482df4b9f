#!/usr/bin/env python3
"""The target's inode flags (chattr) and the targets that a rename cannot
replace, with the real zevrin as root, on a tmpfs of the test's own:

- the flags that an administrator sets on a file (nodump, noatime) are the
  new target's too, and a flag that the folder hands to new files is not,
  unless the old target had it: a nodump folder must not drop a target from
  the backups that it was in;
- an immutable target, an append-only one and a file bind-mounted over the
  target's name refuse the rename: each run changes nothing, leaves nothing
  beside the target, and its log says that the target was left as it was,
  with the system's words for why;
- a folder that is append-only takes new names but lets none go, so no
  rename can replace the target there and nothing made there could be
  removed again: a run, for an existing target or a missing one, makes
  nothing there (no lock file, no work file) and its log says why.

Every run must exit 0 and print nothing.  Needs root (mounts, chattr).
"""
import os
import subprocess

import harness as h

IMMUTABLE, APPEND, NODUMP, NOATIME = 0x10, 0x20, 0x40, 0x80

MERGED = (h.BASE_TARGET + h.product_result(1)).encode()

FLAGS = [
    # (case, the folder's flags, the target's flags)
    ("nodump", 0, NODUMP),
    ("nodump and noatime", 0, NODUMP | NOATIME),
    ("a nodump folder, a target without", NODUMP, 0),
    ("a noatime folder, a nodump target", NOATIME, NODUMP),
]

UNREPLACEABLE = [
    # (case, what makes the target one that cannot be replaced, the
    # system's words for the rename's failure)
    ("immutable", "immutable", "Operation not permitted"),
    ("append-only", "append", "Operation not permitted"),
    ("a file bind-mounted over it", "bind", "Device or resource busy"),
]



KEPT = NODUMP | NOATIME


def flags_kept(checks, case, top):
    for n, (name, folder_flags, target_flags) in enumerate(FLAGS):
        folder = case.scratch.dir(top, f"flags-{n}")
        target = h.write(os.path.join(folder, "registry.ini"), h.BASE_TARGET, 0o644)
        h.set_flags(target, (h.flags_of(target) & ~KEPT) | target_flags)
        h.set_flags(folder, h.flags_of(folder) | folder_flags)
        before = h.flags_of(target)
        code, output = case.run(target)
        checks.check(code == 0 and not output, f"{name}: exit {code}, printed {output!r}")
        checks.check(h.read(target) == MERGED, f"{name}: not merged")
        after = h.flags_of(target)
        checks.check(after & KEPT == before & KEPT, f"{name}: flags {before:#x} became {after:#x}")
        checks.check(not h.leftovers(folder, ["registry.ini"]), f"{name}: left {h.leftovers(folder, ['registry.ini'])}")


def runs_change_nothing(checks, case, name, target, log):
    """A merge and a removal of `target` with /LOG=`log`: each exits 0,
    prints nothing, leaves the target as it was and nothing beside it.
    The log's outcome lines."""
    folder = os.path.dirname(target)
    before = h.state(target)
    for options in ("/SILENT", "/SILENT /REMOVE"):
        code, output = h.run(case.exe, case.source, target, case.selection, options=f"{options} /LOG={log}")
        checks.check(code == 0 and not output, f"{name}, {options}: exit {code}, printed {output!r}")
        checks.check(not h.differences(before, h.state(target)),
                     f"{name}, {options}: the target changed: {h.differences(before, h.state(target))}")
        left = h.leftovers(folder, [os.path.basename(target)])
        checks.check(not left, f"{name}, {options}: left {left}")
    return [line for line in h.read(log).decode("latin-1").splitlines() if "outcome:" in line]


def unreplaceable_targets(checks, case, top):
    for n, (name, how, words) in enumerate(UNREPLACEABLE):
        folder = case.scratch.dir(top, f"unreplaceable-{n}")
        # Merged already, so that the removal has something to remove.
        target = h.write(os.path.join(folder, "registry.ini"), MERGED, 0o644)
        log = os.path.join(case.scratch.dir("logs"), f"{n}.txt")
        if how == "bind":
            other = h.write(os.path.join(case.scratch.dir(top, "elsewhere"), f"{n}.ini"), MERGED, 0o644)
            subprocess.run(["mount", "--bind", other, target], check=True)
            case.scratch.mounts.append(target)
        else:
            h.set_flags(target, h.flags_of(target) | (IMMUTABLE if how == "immutable" else APPEND))
        outcomes = runs_change_nothing(checks, case, name, target, log)
        checks.check(len(outcomes) == 2 and all("left as it was" in line and line.endswith(words) for line in outcomes),
                     f"{name}: the log's outcomes are {outcomes}")
        if how != "bind":
            h.set_flags(target, h.flags_of(target) & ~(IMMUTABLE | APPEND))


def append_only_folders(checks, case, top):
    """A folder that takes new names but lets none go (chattr +a): no
    rename can replace the target there, and nothing made there could be
    removed again, so a run makes nothing there at all."""
    for n, (name, existing) in enumerate([("an append-only folder", True),
                                          ("a missing target in an append-only folder", False)]):
        folder = case.scratch.dir(top, f"append-only-{n}")
        target = os.path.join(folder, "registry.ini")
        if existing:
            h.write(target, MERGED, 0o644)
        log = os.path.join(case.scratch.dir("logs"), f"append-only-{n}.txt")
        h.set_flags(folder, h.flags_of(folder) | APPEND)
        try:
            outcomes = runs_change_nothing(checks, case, name, target, log)
            checks.check(len(outcomes) == 2 and outcomes[0].endswith("the target's folder is append-only"),
                         f"{name}: the log's outcomes are {outcomes}")
        finally:
            h.set_flags(folder, h.flags_of(folder) & ~APPEND)


def main():
    checks = h.root_checks("target flags")
    with h.Scratch("zevrin-target-flags.") as scratch:
        case = h.ProductCase(scratch)
        top = os.path.join(scratch.path, "flags")
        if not scratch.mount_tmpfs(top):
            checks.skip("no tmpfs could be mounted")
        else:
            probe = h.write(os.path.join(top, "probe"), "")
            try:
                h.set_flags(probe, h.flags_of(probe) | NODUMP | NOATIME)
                h.set_flags(probe, h.flags_of(probe) & ~(NODUMP | NOATIME))
            except OSError as error:
                checks.skip(f"this tmpfs takes no inode flags: {error}")
            else:
                os.unlink(probe)
                checks.run_groups((flags_kept, unreplaceable_targets, append_only_folders), case, "flags")
        scratch.check_temp_empty(checks)
    checks.finish()


if __name__ == "__main__":
    main()
