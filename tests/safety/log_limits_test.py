#!/usr/bin/env python3
"""A log block that cannot be written whole leaves the log as it was: under
a file-size limit that falls anywhere inside the block (its first byte, a
line, its last byte), and on a full disk (a small tmpfs), the log keeps its
bytes from before the run, so that no half block is left for the next
run's block to be glued to.  The run itself merges as it would without a
log, and the next run's block follows the old text cleanly.

Every run must exit 0 and print nothing.  Needs root (a mount).
"""
import os
import subprocess

import harness as h

MERGED = (h.BASE_TARGET + h.product_result(1)).encode()
OLD_LOG = b"".join(b"an earlier line of the log %d\r\n" % n for n in range(200))


def run(case, target, log, prefix=()):
    argv = list(prefix) + [case.exe, h.command(case.source, target, case.selection, f"/SILENT /LOG={log}")]
    done = subprocess.run(argv, capture_output=True, timeout=60)
    return done.returncode, done.stdout + done.stderr


def block_size(case, folder):
    """The length of one run's block in this case's log, with the names
    that the case uses (the same for every run: the time stamp has a fixed
    width)."""
    target = h.write(os.path.join(folder, "registry.ini"), h.BASE_TARGET)
    log = os.path.join(folder, "log.txt")
    run(case, target, log)
    size = os.path.getsize(log)
    os.unlink(target)
    os.unlink(log)
    return size


def size_limits(checks, case):
    folder = case.scratch.dir("limits")
    block = block_size(case, folder)
    for name, room in [("the block's first byte", 0), ("a byte of it", 1), ("its first line", 40),
                       ("half of it", block // 2), ("all but its last byte", block - 1)]:
        target = h.write(os.path.join(folder, "registry.ini"), h.BASE_TARGET)
        log = h.write(os.path.join(folder, "log.txt"), OLD_LOG)
        limit = len(OLD_LOG) + room
        code, output = run(case, target, log, ["prlimit", f"--fsize={limit}"])
        checks.check(code == 0 and not output, f"limit at {name}: exit {code}, printed {output!r}")
        checks.check(h.read(target) == MERGED, f"limit at {name}: the target was not merged")
        after = h.read(log)
        checks.check(after == OLD_LOG, f"limit at {name}: the log holds {len(after) - len(OLD_LOG)} bytes more "
                     f"(of a {block}-byte block): {after[len(OLD_LOG):][-60:]!r}")
        code, _ = run(case, target, log)
        after = h.read(log)
        tail = after[len(OLD_LOG):]
        checks.check(code == 0 and after.startswith(OLD_LOG) and tail.startswith(b"Zevrin ")
                     and tail.count(b"Zevrin ") == 1 and tail.endswith(b"\r\n\r\n"),
                     f"limit at {name}: the next run's block does not follow the old text cleanly")
        checks.check(not h.leftovers(folder, ["registry.ini", "log.txt"]),
                     f"limit at {name}: left {h.leftovers(folder, ['registry.ini', 'log.txt'])}")


def full_disk(checks, case):
    folder = case.scratch.dir("full-disk")
    logs = os.path.join(folder, "logs")
    if not case.scratch.mount_tmpfs(logs, size="16k"):
        checks.skip("no tmpfs could be mounted")
        return
    target = h.write(os.path.join(folder, "registry.ini"), h.BASE_TARGET)
    # All but 100 bytes of the tmpfs's four pages.
    old = (OLD_LOG * 3)[:16384 - 100]
    log = h.write(os.path.join(logs, "log.txt"), old)
    code, output = run(case, target, log)
    checks.check(code == 0 and not output, f"full disk: exit {code}, printed {output!r}")
    checks.check(h.read(target) == MERGED, "full disk: the target was not merged")
    after = h.read(log)
    checks.check(after == old, f"full disk: the log holds {len(after) - len(old)} bytes more: "
                 f"{after[len(old):][-60:]!r}")


def main():
    checks = h.root_checks("log limits")
    with h.Scratch("zevrin-log-limits.") as scratch:
        case = h.ProductCase(scratch)
        checks.run_groups((size_limits, full_disk), case)
        scratch.check_temp_empty(checks)
    checks.finish()


if __name__ == "__main__":
    main()
