#!/usr/bin/env python3
"""The run lock against what other runs, other users and a full file
system do to it, with the real zevrin run as root (or as `nobody`):

- a link at the lock file's name, to a missing path: the run ends at once,
  changes nothing and creates nothing through the link;
- a lock file that its holder unlinked while a waiter had it open (the
  waiter's flock held back under strace until then), the next holder's
  file already locked at the name: the waiter does not count the old file
  as the lock, so it never changes the target while the next holder holds
  it, and merges once that one lets go;
- a run as `nobody` while root holds the lock (a root-only lock file it
  cannot open): it waits, then merges;
- a target link re-pointed while the run waits for the lock of the file
  it named: the file it names once the lock is held is the one merged;
- a file system with room for the target's missing folders but not for the
  lock file: the run changes nothing, and the folders it made are gone;
- a run killed after it made its lock file and before it locked it: the
  file it leaves has mode 0600, and the next run takes it at once and
  merges, instead of waiting out the wait for a lock held.
- the wall clock set forward by a day at every look while a run waits for
  the lock (a preloaded shim): the wait is measured on the monotonic clock,
  so the run waits on and merges once the lock is free.

The test plays the other holder itself, as a run does: an flock on
`<target>.zevrin-lock`, the file unlinked before it lets go.  Needs root.
"""
import fcntl
import os
import stat
import subprocess
import time

import harness as h

MERGED = (h.BASE_TARGET + h.product_result(1)).encode()


class Holder:
    """The lock of `target`, held as a run holds it."""

    def __init__(self, target):
        self.path = target + ".zevrin-lock"
        self.fd = os.open(self.path, os.O_RDONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def release(self):
        if self.fd is None:
            return
        if os.path.lexists(self.path) and os.path.samestat(os.lstat(self.path), os.fstat(self.fd)):
            os.unlink(self.path)
        os.close(self.fd)
        self.fd = None


def open_files(pid):
    """What the process's descriptors name ("… (deleted)" for a file
    unlinked since); empty once it has ended."""
    names = []
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                names.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
            except OSError:
                pass
    except OSError:
        pass
    return names


def wait_until(done, process, timeout=60):
    """Polls `done()` until it holds; False when `process` ended first or
    the time ran out."""
    deadline = time.monotonic() + timeout
    while not done():
        if process.poll() is not None or time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


class Case(h.ProductCase):
    def argv(self, target):
        return [self.exe, h.command(self.source, target, self.selection)]


def end(checks, label, run, timeout=60):
    try:
        code = run.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        run.kill()
        code = run.wait()
        checks.check(False, f"{label}: the run did not end within {timeout} s")
        return None
    return code


def merged_once_free(checks, label, run, target, not_merged):
    """Checks that a run waiting at the lock ends with exit 0, the target in
    the folder merged and nothing left beside it."""
    code = end(checks, label, run)
    checks.check(code == 0, f"{label}: exit {code}")
    checks.check(h.read(target) == MERGED, not_merged)
    out = os.path.dirname(target)
    checks.check(h.leftovers(out, ["registry.ini"]) == [], f"left beside the target: {h.leftovers(out, ['registry.ini'])}")


def link_at_the_lock_name(checks, case):
    checks.step("a link at the lock file's name")
    out = case.scratch.dir("linked-lock")
    target = h.write(os.path.join(out, "registry.ini"), h.BASE_TARGET, 0o644)
    for label, to in (("beside the target", os.path.join(out, "made-through-the-link")),
                      ("elsewhere", os.path.join(case.scratch.path, "made-elsewhere"))):
        os.symlink(to, target + ".zevrin-lock")
        code, output = h.run(case.exe, case.source, target, case.selection, timeout=20)
        checks.check(code == 0 and not output,
                     f"a link at the lock's name to a missing path {label}: exit {code} (None: no end), "
                     f"printed {output!r}")
        checks.check(not os.path.lexists(to), f"a link at the lock's name: its missing path {label} was created")
        checks.check(h.read(target) == h.BASE_TARGET.encode(),
                     f"a link at the lock's name to a missing path {label}: the target changed")
        os.unlink(target + ".zevrin-lock")
        if os.path.lexists(to):
            os.unlink(to)
        checks.check(h.leftovers(out, ["registry.ini"]) == [], f"left beside the target: {h.leftovers(out, ['registry.ini'])}")


def unlinked_lock_file(checks, case):
    checks.step("a lock file unlinked while a waiter had it open")
    out = case.scratch.dir("unlinked-lock")
    target = h.write(os.path.join(out, "registry.ini"), h.BASE_TARGET, 0o644)
    first = Holder(target)
    old_lock = first.path
    # The run's first flock waits 2 s before it starts, so that it lands on
    # the old file after the hand-over below.
    run = subprocess.Popen(["strace", "-o", "/dev/null", "-e", "trace=flock",
                            "-e", "inject=flock:delay_enter=2000000:when=1"] + case.argv(target))
    second = None
    try:
        opened = wait_until(lambda: h.child_of(run.pid) and old_lock in open_files(h.child_of(run.pid)), run)
        checks.check(opened, "the run never opened the lock file; the case proves nothing")
        if opened:
            pid = h.child_of(run.pid)
            # The holder lets go as a run does, and the next one has already
            # made and locked a new file at the name.
            os.unlink(old_lock)
            second = Holder(target)
            os.close(first.fd)
            first.fd = None
            wait_until(lambda: old_lock + " (deleted)" not in open_files(pid), run)
            checks.check(h.read(target) == h.BASE_TARGET.encode(),
                         "the run changed the target while the next holder held the lock: "
                         "it took the unlinked file for the lock")
            checks.check(run.poll() is None, "the run ended while the next holder held the lock")
    finally:
        if second:
            second.release()
        first.release()
    merged_once_free(checks, "a lock file unlinked while a waiter had it open", run, target,
                     "a lock file unlinked while a waiter had it open: not merged once free")


def nobody_waits_for_root(checks, case):
    checks.step("a run as nobody while root holds the lock")
    out = case.scratch.dir("nobody-waits")
    os.chown(out, h.NOBODY, h.NOGROUP)
    target = h.write(os.path.join(out, "registry.ini"), h.BASE_TARGET, 0o644)
    os.chown(target, h.NOBODY, h.NOGROUP)
    held = Holder(target)
    run = subprocess.Popen(h.as_user(h.NOBODY, h.NOGROUP) + case.argv(target))
    try:
        # Once it has the target's folder open it is at the lock.
        reached = wait_until(lambda: out in open_files(run.pid), run)
        checks.check(reached, "the run as nobody ended before it reached root's lock")
        time.sleep(0.2)
    finally:
        held.release()
    merged_once_free(checks, "a run as nobody while root holds the lock", run, target,
                     "a run as nobody while root held the lock gave up instead of waiting")


def link_repointed_while_waiting(checks, case):
    checks.step("a target link re-pointed while the run waits")
    first = case.scratch.dir("repointed", "first")
    second = case.scratch.dir("repointed", "second")
    links = case.scratch.dir("repointed", "links")
    first_target = h.write(os.path.join(first, "registry.ini"), h.BASE_TARGET, 0o644)
    second_target = h.write(os.path.join(second, "registry.ini"), h.BASE_TARGET, 0o644)
    link = os.path.join(links, "registry.ini")
    os.symlink(first_target, link)
    held = Holder(first_target)
    run = subprocess.Popen(case.argv(link))
    try:
        reached = wait_until(lambda: first in open_files(run.pid), run)
        checks.check(reached, "the run ended before it waited at the lock of the file the link named")
        os.symlink(second_target, link + ".new")
        os.rename(link + ".new", link)
    finally:
        held.release()
    code = end(checks, "a target link re-pointed while the run waits", run)
    checks.check(code == 0, f"a target link re-pointed while the run waits: exit {code}")
    checks.check(h.read(second_target) == MERGED, "a target link re-pointed while the run waited: "
                 "the file it names now was not merged")
    checks.check(h.read(first_target) == h.BASE_TARGET.encode(), "a target link re-pointed while the run waited: "
                 "the file it named before was merged")
    for folder, name in ((first, "registry.ini"), (second, "registry.ini")):
        checks.check(h.leftovers(folder, [name]) == [], f"left beside {folder}: {h.leftovers(folder, [name])}")


def no_room_for_the_lock_file(checks, case):
    checks.step("no room for the lock file")
    small = os.path.join(case.scratch.path, "small")
    # The root, "x" and "y" take the three inodes; the lock file finds none.
    if not case.scratch.mount_tmpfs(small, "1m", inodes=3):
        checks.skip("no room for the lock file: tmpfs could not be mounted")
        return
    code, output = h.run(case.exe, case.source, os.path.join(small, "x", "y", "registry.ini"), case.selection)
    checks.check(code == 0 and not output, f"no room for the lock file: exit {code}, printed {output!r}")
    checks.check(os.listdir(small) == [], f"no room for the lock file: the folders made are left: {os.listdir(small)}")


def killed_before_locking(checks, case):
    checks.step("a run killed between making its lock file and locking it")
    out = case.scratch.dir("killed-maker")
    target = h.write(os.path.join(out, "registry.ini"), h.BASE_TARGET, 0o644)
    lock = target + ".zevrin-lock"
    killed = subprocess.run(["strace", "-o", "/dev/null", "-e", "trace=flock",
                             "-e", "inject=flock:signal=SIGKILL:when=1"] + case.argv(target), timeout=60)
    checks.check(killed.returncode != 0 and os.path.lexists(lock),
                 f"the run was not killed at its lock (exit {killed.returncode}); the case proves nothing")
    if os.path.lexists(lock):
        mode = os.lstat(lock).st_mode
        checks.check(stat.S_ISREG(mode) and stat.S_IMODE(mode) == 0o600,
                     f"the lock file left by a maker killed before locking it has mode {oct(stat.S_IMODE(mode))}, "
                     "not 0600")
    checks.check(h.read(target) == h.BASE_TARGET.encode(), "the killed run changed the target")
    # The wait for a lock held is two minutes; a leftover must not cost it.
    merged_once_free(checks, "the run after a maker killed before locking", subprocess.Popen(case.argv(target)),
                     target, "the run after a maker killed before locking did not merge")


def wall_clock_jumps(checks, case):
    checks.step("the wall clock set forward while the run waits")
    out = case.scratch.dir("clock-jumps")
    target = h.write(os.path.join(out, "registry.ini"), h.BASE_TARGET, 0o644)
    held = Holder(target)
    run = subprocess.Popen(case.argv(target), env=h.shimmed(h.shim(case.scratch.dir("shim")), clock="forward"))
    try:
        reached = wait_until(lambda: out in open_files(run.pid), run)
        checks.check(reached, "the run with the wall clock set forward ended before it reached the lock")
        time.sleep(1.5)
        checks.check(run.poll() is None, "the run with the wall clock set forward gave up waiting for the lock")
    finally:
        held.release()
    merged_once_free(checks, "the wall clock set forward while the run waits", run, target,
                     "a run whose wall clock was set forward while it waited did not merge")


def main():
    checks = h.root_checks("lock")
    with h.Scratch("zevrin-lock.") as scratch:
        case = Case(scratch)
        link_at_the_lock_name(checks, case)
        unlinked_lock_file(checks, case)
        nobody_waits_for_root(checks, case)
        link_repointed_while_waiting(checks, case)
        no_room_for_the_lock_file(checks, case)
        killed_before_locking(checks, case)
        wall_clock_jumps(checks, case)
    checks.finish()


if __name__ == "__main__":
    main()
