#!/usr/bin/env python3
"""A run without privileges keeps what it may keep: `nobody`, a member of
the group `users`, replaces a target of daemon's, group `users`, mode 0664,
in a folder of its own.  It may not give the new file daemon as its owner,
but it may give it that group, and must: the new target is nobody:users,
mode 0664, not nobody's primary group.  Needs root (to run as nobody with
that group).
"""
import grp
import pwd
import os
import subprocess

import harness as h


def main():
    checks = h.root_checks("group only")
    users = grp.getgrnam("users").gr_gid
    with h.Scratch("zevrin-group-only.") as scratch:
        exe = h.install(scratch.dir("program"), h.product_catalogue(1))
        inputs = scratch.dir("in")
        source = h.write(os.path.join(inputs, "source.ini"), h.product_source(1), 0o644)
        selection = h.write(os.path.join(inputs, "selection.txt"), h.product_selection(1), 0o644)
        out = scratch.dir("out")
        os.chown(out, h.NOBODY, h.NOGROUP)
        target = h.write(os.path.join(out, "registry.ini"), h.BASE_TARGET, 0o664)
        os.chown(target, pwd.getpwnam("daemon").pw_uid, users)
        argv = ["setpriv", f"--reuid={h.NOBODY}", f"--regid={h.NOGROUP}", f"--groups={users}", exe,
                h.command(source, target, selection)]
        done = subprocess.run(argv, capture_output=True, timeout=60)
        checks.check(done.returncode == 0 and not done.stdout + done.stderr, f"exit {done.returncode}")
        checks.check(h.read(target) == (h.BASE_TARGET + h.product_result(1)).encode(), "not merged")
        info = os.stat(target)
        checks.check((info.st_uid, info.st_gid, info.st_mode & 0o7777) == (h.NOBODY, users, 0o664),
                     f"the new target is {info.st_uid}:{info.st_gid} mode {oct(info.st_mode & 0o7777)}, "
                     f"{h.NOBODY}:{users} mode 0o664 expected")
    checks.finish()


if __name__ == "__main__":
    main()
