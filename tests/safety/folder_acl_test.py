#!/usr/bin/env python3
"""What a folder's default ACL hands to new files, with the real zevrin as
root, on a tmpfs of the test's own:

- a target that exists keeps its own access, and no more: the work file
  inherits the folder's default ACL when it is made, and a target without
  an ACL of its own must not come out with the folder's (a user named
  there reading a file that was not theirs to read); a target with an ACL
  of its own keeps that one;
- a target that the run makes gets the mode and ACL that any program's new
  file (open with mode 0666) gets there under the same umask: where the
  folder has a default ACL, the system applies that and not the umask, so
  a private folder's new file is private too.

Every run must exit 0 and print nothing.  Needs root (a mount, another
user).
"""
import os
import subprocess

import harness as h

MERGED = (h.BASE_TARGET + h.product_result(1)).encode()

EXISTING = [
    # (case, the folder's default ACL, the target's mode, its own ACL)
    ("no ACL, the folder hands nobody rw", "u:nobody:rw", 0o640, None),
    ("no ACL, private mode, the folder hands a group r", "g:nogroup:r", 0o600, None),
    ("its own ACL, the folder hands another", "u:nobody:rw", 0o640, "u:daemon:r"),
]

NEW = [
    # (case, the folder's default ACL (None: none), umask, a missing folder
    # between it and the target)
    ("a private folder", "u::rwx,g::---,o::---", 0o022, False),
    ("a named user and a mask", "u:nobody:r,m::r,o::---", 0o022, False),
    ("umask 0 under a default ACL", "g::r,o::---", 0o000, False),
    ("a default ACL wider than the umask", "g::rw,o::r", 0o077, False),
    ("no default ACL, umask 027", None, 0o027, False),
    ("a folder made inside a private folder", "u::rwx,g::---,o::---", 0o022, True),
]


def acl(path):
    return subprocess.run(["getfacl", "-cp", path], capture_output=True).stdout


def readable_by_nobody(path):
    done = subprocess.run(h.as_user(h.NOBODY, h.NOGROUP) + ["cat", path], capture_output=True)
    return done.returncode == 0


def existing_targets(checks, case, top):
    for n, (name, default, mode, own) in enumerate(EXISTING):
        folder = case.scratch.dir(top, f"existing-{n}")
        subprocess.run(["setfacl", "-d", "-m", default, folder], check=True)
        target = os.path.join(folder, "registry.ini")
        h.write(target, h.BASE_TARGET)
        subprocess.run(["setfacl", "-b", target], check=True)
        if own:
            subprocess.run(["setfacl", "-m", own, target], check=True)
        os.chmod(target, mode)
        before, access, readable = h.state(target), acl(target), readable_by_nobody(target)
        code, output = case.run(target)
        checks.check(code == 0 and not output, f"{name}: exit {code}, printed {output!r}")
        checks.check(h.read(target) == MERGED, f"{name}: not merged")
        after = h.state(target)
        checks.check(after["mode"] == before["mode"], f"{name}: mode {before['mode']} became {after['mode']}")
        checks.check(acl(target) == access, f"{name}: the ACL\n{access.decode()}became\n{acl(target).decode()}")
        checks.check(after.get("xattrs") == before.get("xattrs"),
                     f"{name}: extended attributes {before.get('xattrs')} became {after.get('xattrs')}")
        checks.check(readable_by_nobody(target) == readable,
                     f"{name}: nobody {'cannot' if readable else 'can'} read the target now")
        checks.check(not h.leftovers(folder, ["registry.ini"]), f"{name}: left {h.leftovers(folder, ['registry.ini'])}")


def new_targets(checks, case, top):
    for n, (name, default, umask, deeper) in enumerate(NEW):
        folder = case.scratch.dir(top, f"new-{n}")
        if default:
            subprocess.run(["setfacl", "-d", "-m", default, folder], check=True)
        if deeper:
            folder = os.path.join(folder, "made")
        target = os.path.join(folder, "registry.ini")
        code, output = case.run(target, preexec_fn=lambda: os.umask(umask))
        checks.check(code == 0 and not output, f"{name}: exit {code}, printed {output!r}")
        if not checks.check(os.path.exists(target), f"{name}: no target made"):
            continue
        checks.check(h.read(target) == h.product_result(1).encode(), f"{name}: not the source's registrations")
        # What any program gets for a new file there.
        reference = os.path.join(folder, "reference")
        old = os.umask(umask)
        try:
            os.close(os.open(reference, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666))
        finally:
            os.umask(old)
        made, expected = os.stat(target).st_mode & 0o7777, os.stat(reference).st_mode & 0o7777
        checks.check(made == expected, f"{name}: the new target has mode {oct(made)}, a new file there {oct(expected)}")
        checks.check(acl(target) == acl(reference),
                     f"{name}: the new target's ACL\n{acl(target).decode()}a new file's\n{acl(reference).decode()}")
        os.unlink(reference)
        checks.check(not h.leftovers(folder, ["registry.ini"]), f"{name}: left {h.leftovers(folder, ['registry.ini'])}")


def main():
    checks = h.root_checks("folder ACL")
    with h.Scratch("zevrin-folder-acl.") as scratch:
        case = h.ProductCase(scratch)
        top = os.path.join(scratch.path, "acl")
        if not scratch.mount_tmpfs(top):
            checks.skip("no tmpfs could be mounted")
        elif subprocess.run(["setfacl", "-d", "-m", "u:nobody:r", top], capture_output=True).returncode != 0:
            checks.skip("this tmpfs takes no ACL")
        else:
            subprocess.run(["setfacl", "-k", top], check=True)
            checks.run_groups((existing_targets, new_targets), case, "acl")
        scratch.check_temp_empty(checks)
    checks.finish()


if __name__ == "__main__":
    main()
