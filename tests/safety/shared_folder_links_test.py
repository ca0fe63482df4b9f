#!/usr/bin/env python3
"""Links on the target's path that another user put in a shared folder,
with the real zevrin as root, on a tmpfs of the test's own.

`nobody` may write in a folder that everyone may write to and that is
sticky, as /tmp is, but may not remove what others put there.  A link of
nobody's there, at the target's name or as a folder of its path, could
send root's run into any file of root's: a merge through it would append
sections to a root-only file, or make one and its folders where nobody may
write.  Linux refuses to follow such a link when `fs.protected_symlinks`
is set; the run keeps that rule whatever the setting says:

- nobody's link at the target's name to a root-only file, to a file
  missing in a missing folder, at the end of a chain of root's links, and
  a link of nobody's to a folder on the way: a merge and a removal
  (/REMOVE) change nothing, the file behind the link keeps its bytes, its
  mode and its times, nothing is made behind it (no file, no folder, no
  lock file), nothing stays beside the link, and the log says why;
- such a link to a folder put on the path between the run's look at the
  path and its open of the target's folder (a preloaded shim,
  preload_shim.c, puts it there, as a racer of nobody's would): the folder
  that the run opened is not the one that the rule leads to, and the run
  changes nothing there;
- nobody's link in the shared folder given as the source or as the
  selection list, to a root-only file (a `[client]` section with a
  password, which a merge would copy into a target that anyone may read):
  the input counts as unreadable, and the run changes nothing;
- a hard link in a folder that everyone may write to, to a root-only file
  (which another user can make where `fs.protected_hardlinks` is off; the
  test makes it as root), given as the log, the source or the selection
  list: the file is neither written nor read; the log, with the run's
  block, and the inputs of one name there are;
- the links that the rule lets through: root's own link in a shared
  folder of nobody's, nobody's link in a shared folder that nobody owns, nobody's link
  in a folder that is not sticky: the file behind it is merged.

Every run must exit 0 and print nothing.  Needs root (a mount, another
user).
"""
import os

import harness as h

MERGED = (h.BASE_TARGET + h.product_result(1)).encode()

REFUSED = [
    # (case, the link's text, relative to the secret folder when not
    # absolute, the target's path in the shared folder, the link's path
    # there (nobody's), the links of root's on the way (path, text))
    ("at the target's name, to a root-only file",
     "secret.ini", "registry.ini", "registry.ini", []),
    ("at the target's name, to a file missing in a missing folder",
     "new/deeper/made.ini", "registry.ini", "registry.ini", []),
    ("at the end of a chain of root's links",
     "secret.ini", "via-root.ini", "nobodys.ini", [("via-root.ini", "nobodys.ini")]),
    ("a folder on the target's path",
     ".", "folder/secret.ini", "folder", []),
    ("a folder on the way to a link of root's",
     ".", "root-link.ini", "folder", [("root-link.ini", "folder/secret.ini")]),
]

FOLLOWED = [
    # (case, the shared folder's mode, its owner, the link's owner)
    ("root's own link in a shared folder of nobody's", 0o1777, h.NOBODY, 0),
    ("nobody's link in a shared folder of nobody's", 0o1777, h.NOBODY, h.NOBODY),
    ("nobody's link in a folder that is not sticky", 0o0777, 0, h.NOBODY),
]


def as_nobody(action):
    """Runs `action` in a child with nobody's ids, as nobody would."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgid(h.NOGROUP)
            os.setuid(h.NOBODY)
            action()
            os._exit(0)
        except BaseException:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    return status == 0


def tree(top):
    """`top` and every path under it with its state, links not followed:
    a folder made and removed again behind a link changes `top`'s times."""
    found = {".": h.state(top)}
    for folder, folders, files in os.walk(top):
        for name in folders + files:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, top)] = h.state(path)
    return found


def refused_links(checks, case, top):
    for n, (name, text, target_name, link_name, root_links) in enumerate(REFUSED):
        secret = case.scratch.dir(top, f"secret-{n}", mode=0o700)
        h.write(os.path.join(secret, "secret.ini"), h.BASE_TARGET, 0o600)
        shared = case.scratch.dir(top, f"shared-{n}", mode=0o1777)
        pointed = text if text.startswith("/") else os.path.normpath(os.path.join(secret, text))
        link = os.path.join(shared, link_name)
        checks.check(as_nobody(lambda: os.symlink(pointed, link)), f"{name}: nobody could not make the link")
        for path, root_text in root_links:
            os.symlink(os.path.join(shared, root_text), os.path.join(shared, path))
        target = os.path.join(shared, target_name)
        log = os.path.join(case.scratch.dir("logs"), f"refused-{n}.txt")
        before_secret, before_shared = tree(secret), tree(shared)
        for options in ("/SILENT", "/SILENT /REMOVE"):
            code, output = h.run(case.exe, case.source, target, case.selection, options=f"{options} /LOG={log}")
            checks.check(code == 0 and not output, f"{name}, {options}: exit {code}, printed {output!r}")
            changed = {path: h.differences(before_secret.get(path), state)
                       for path, state in tree(secret).items() if h.differences(before_secret.get(path), state)}
            checks.check(not changed and tree(secret).keys() == before_secret.keys(),
                         f"{name}, {options}: behind the link: {changed or sorted(tree(secret))}")
            checks.check(tree(shared) == before_shared,
                         f"{name}, {options}: the shared folder holds {sorted(tree(shared))}")
        outcomes = [line for line in h.read(log).decode("latin-1").splitlines() if "outcome:" in line]
        checks.check(len(outcomes) == 2 and all(line.endswith("another user's link in a shared folder")
                                                for line in outcomes),
                     f"{name}: the log's outcomes are {outcomes}")


def link_planted_before_the_open(checks, case, top):
    secret = case.scratch.dir(top, "secret-planted", mode=0o700)
    shared = case.scratch.dir(top, "shared-planted", mode=0o1777)
    folder = os.path.join(shared, "new")
    log = os.path.join(case.scratch.dir("logs"), "planted.txt")
    env = h.shimmed(h.shim(case.scratch.path), plant=folder, plant_link=secret, plant_owner=h.NOBODY)
    code, output = h.run(case.exe, case.source, os.path.join(folder, "registry.ini"), case.selection,
                         options=f"/SILENT /LOG={log}", env=env)
    checks.check(code == 0 and not output, f"planted: exit {code}, printed {output!r}")
    checks.check(os.path.islink(folder), "planted: the shim put no link on the path")
    checks.check(os.listdir(secret) == [], f"planted: behind the link: {os.listdir(secret)}")
    checks.check(os.listdir(shared) == ["new"], f"planted: the shared folder holds {os.listdir(shared)}")
    outcomes = [line for line in h.read(log).decode("latin-1").splitlines() if "outcome:" in line]
    checks.check(len(outcomes) == 1 and outcomes[0].endswith("another user's link in a shared folder"),
                 f"planted: the log's outcomes are {outcomes}")


SECRET_SOURCE = "[client]\r\npassword=root-only\r\n"

INPUTS = [
    # (case, the field that nobody's link is given as, the file behind it)
    ("the source", "source", SECRET_SOURCE),
    ("the selection list", "selection list", h.product_selection(1)),
]


def inputs_through_links(checks, case, top):
    for n, (name, field, secret_bytes) in enumerate(INPUTS):
        secret = h.write(os.path.join(case.scratch.dir(top, f"secret-input-{n}", mode=0o700), "input"),
                         secret_bytes, 0o600)
        shared = case.scratch.dir(top, f"shared-input-{n}", mode=0o1777)
        link = os.path.join(shared, "input")
        checks.check(as_nobody(lambda: os.symlink(secret, link)), f"{name}: nobody could not make the link")
        target = h.write(os.path.join(case.scratch.dir(top, f"target-input-{n}"), "registry.ini"),
                         h.BASE_TARGET, 0o644)
        before = h.state(target)
        source, selection = (link, case.selection) if field == "source" else (case.source, link)
        log = os.path.join(case.scratch.dir("logs"), f"input-{n}.txt")
        code, output = h.run(case.exe, source, target, selection, options=f"/SILENT /LOG={log}")
        checks.check(code == 0 and not output, f"{name}: exit {code}, printed {output!r}")
        checks.check(not h.differences(before, h.state(target)),
                     f"{name}: the target changed: {h.differences(before, h.state(target))}")
        lines = h.read(log).decode("latin-1").splitlines()
        checks.check(any(line.startswith(f"  {field}: ") and line.endswith("another user's link in a shared folder")
                         for line in lines), f"{name}: the log says {lines[6:]}")


SWAPS = [
    # (case, whether nobody's plain file is back at its name once the open is made)
    ("swapped for the open", False),
    ("swapped for the open and back", True),
]


def input_swapped_at_the_open(checks, case, top):
    """Nobody's plain file in a shared folder, given as the source, swapped
    for nobody's link to a root-only file just as the run opens it (and
    put back just after)."""
    for n, (name, back) in enumerate(SWAPS):
        secret = h.write(os.path.join(case.scratch.dir(top, f"secret-swapped-{n}", mode=0o700), "input"),
                         SECRET_SOURCE, 0o600)
        shared = case.scratch.dir(top, f"shared-swapped-{n}", mode=0o1777)
        source = h.write(os.path.join(shared, "source.ini"), h.read(case.source), 0o644)
        os.chown(source, h.NOBODY, -1)
        target = h.write(os.path.join(case.scratch.dir(top, f"target-swapped-{n}"), "registry.ini"),
                         h.BASE_TARGET, 0o644)
        before = h.state(target)
        settings = dict(plant=source, plant_link=secret, plant_owner=h.NOBODY, plant_replace=1)
        if back:
            settings["plant_back"] = 1
        code, output = h.run(case.exe, source, target, case.selection, options="/SILENT",
                             env=h.shimmed(h.shim(case.scratch.path), **settings))
        checks.check(code == 0 and not output, f"{name}: exit {code}, printed {output!r}")
        checks.check(os.path.islink(source) != back, f"{name}: the shim left the wrong file at the source's name")
        checks.check(b"root-only" not in h.read(target), f"{name}: the root-only file's section is in the target")
        checks.check(not h.differences(before, h.state(target)),
                     f"{name}: the target changed: {h.differences(before, h.state(target))}")


HARD_LINKS = [
    # (case, the field the hard link is given as, the shared folder's mode)
    ("the log, in a sticky folder", "log", 0o1777),
    ("the log, in a folder that is not sticky", "log", 0o0777),
    ("the source", "source", 0o1777),
    ("the selection list", "selection list", 0o1777),
]


def hard_links(checks, case, top):
    for n, (name, field, mode) in enumerate(HARD_LINKS):
        secret_folder = case.scratch.dir(top, f"secret-hard-{n}", mode=0o700)
        secret = h.write(os.path.join(secret_folder, "file"),
                         SECRET_SOURCE if field == "source" else h.product_selection(1), 0o600)
        shared = case.scratch.dir(top, f"shared-hard-{n}", mode=mode)
        link = os.path.join(shared, "file")
        os.link(secret, link)
        target = h.write(os.path.join(case.scratch.dir(top, f"target-hard-{n}"), "registry.ini"),
                         h.BASE_TARGET, 0o644)
        before_target, before_secret = h.state(target), h.state(secret)
        log = link if field == "log" else os.path.join(case.scratch.dir("logs"), f"hard-{n}.txt")
        source = link if field == "source" else case.source
        selection = link if field == "selection list" else case.selection
        code, output = h.run(case.exe, source, target, selection, options=f"/SILENT /LOG={log}")
        checks.check(code == 0 and not output, f"{name}: exit {code}, printed {output!r}")
        checks.check(not h.differences(before_secret, h.state(secret)),
                     f"{name}: the root-only file changed: {h.differences(before_secret, h.state(secret))}")
        if field == "log":
            checks.check(h.read(target) == MERGED, f"{name}: the target is not merged")
            continue
        checks.check(not h.differences(before_target, h.state(target)),
                     f"{name}: the target changed: {h.differences(before_target, h.state(target))}")
        lines = h.read(log).decode("latin-1").splitlines()
        checks.check(any(line.startswith(f"  {field}: ") and line.endswith("another user's link in a shared folder")
                         for line in lines), f"{name}: the log says {lines[6:]}")
    # One name in such a folder: the log and the inputs are used.
    shared = case.scratch.dir(top, "shared-one-name", mode=0o1777)
    source = h.write(os.path.join(shared, "source.ini"), h.product_source(1), 0o644)
    selection = h.write(os.path.join(shared, "selection.txt"), h.product_selection(1), 0o644)
    target = h.write(os.path.join(case.scratch.dir(top, "target-one-name"), "registry.ini"), h.BASE_TARGET, 0o644)
    log = os.path.join(shared, "setup.log")
    code, output = h.run(case.exe, source, target, selection, options=f"/SILENT /LOG={log}")
    checks.check(code == 0 and not output, f"one name: exit {code}, printed {output!r}")
    checks.check(h.read(target) == MERGED, "one name: the target is not merged")
    checks.check(os.path.exists(log) and b"outcome: the target was replaced" in h.read(log),
                 "one name: the log holds no outcome")


def followed_links(checks, case, top):
    for n, (name, mode, folder_owner, link_owner) in enumerate(FOLLOWED):
        real = case.scratch.dir(top, f"real-{n}")
        real_target = h.write(os.path.join(real, "registry.ini"), h.BASE_TARGET, 0o644)
        shared = case.scratch.dir(top, f"open-{n}", mode=mode)
        os.chown(shared, folder_owner, folder_owner and h.NOGROUP)
        link = os.path.join(shared, "registry.ini")
        if link_owner:
            checks.check(as_nobody(lambda: os.symlink(real_target, link)), f"{name}: nobody could not make the link")
        else:
            os.symlink(real_target, link)
        code, output = case.run(link)
        checks.check(code == 0 and not output, f"{name}: exit {code}, printed {output!r}")
        checks.check(h.read(real_target) == MERGED, f"{name}: the file behind the link is not merged")
        checks.check(os.path.islink(link) and not h.leftovers(shared, ["registry.ini"]),
                     f"{name}: the shared folder holds {os.listdir(shared)}")
        checks.check(not h.leftovers(real, ["registry.ini"]), f"{name}: left {h.leftovers(real, ['registry.ini'])}")


def main():
    checks = h.root_checks("shared folder links")
    with h.Scratch("zevrin-shared-links.") as scratch:
        case = h.ProductCase(scratch)
        top = os.path.join(scratch.path, "links")
        if not scratch.mount_tmpfs(top):
            checks.skip("no tmpfs could be mounted")
        else:
            checks.run_groups((refused_links, link_planted_before_the_open, inputs_through_links, input_swapped_at_the_open,
                            hard_links, followed_links), case, "links")
        scratch.check_temp_empty(checks)
    checks.finish()


if __name__ == "__main__":
    main()
