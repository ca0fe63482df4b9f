#!/usr/bin/env python3
"""Odd targets, odd places and the target's properties, with the real
zevrin as root:

- links whose text holds a backslash: the file the link names is merged,
  and the file that the text would name with "\\" read as "/" is untouched;
- targets that are not regular files (devices, a FIFO, a directory, a
  socket, a link to a device): left exactly as they are, by a merge and by
  a removal (/REMOVE);
- targets in folders whose UTF-8 names end in a lead byte of the locale's
  code page (GBK, Shift_JIS): merged there, nothing made beside the folder;
- targets in directories named with ":", a trailing blank or trailing dots,
  at the root of a file system of their own (a tmpfs mounted for the test),
  and in "/" itself (a chroot whose working directory is another file
  system): merged, with nothing left in the directory or the working
  directory;
- the program itself installed in such directories, and started through a
  link from elsewhere, in a folder whose path is longer than PATH_MAX, and
  in a chroot without /proc: it finds its Zevrin.dat, so a selected filter
  gets registered; started there from a descriptor, so that nothing tells
  its folder, it changes nothing;
- the mode (with owner write added), set-id bits, another user's owner and
  group, an ACL and extended attributes: kept;
- a target with a second hard link: replaced under the name given, the
  other name keeps the old file;
- a file-size limit below the result's size: exit 0, target unchanged,
  nothing left.

Every run must exit 0 and print nothing.  Needs root (devices, owners,
mounts, chroot).
"""
import os
import shutil
import socket
import stat
import subprocess

import harness as h

MERGED = (h.BASE_TARGET + h.product_result(1)).encode()
# What the same run gives without the catalogue: no filter is selected.
MERGED_WITHOUT_CATALOGUE = MERGED.replace(
    b"FilterNo1=P1A, product1-import.flt\r\nFilterNo2=P1C, product1-export.flt\r\n", b"")


class Case(h.ProductCase):
    def run(self, target, exe=None, **popen):
        return h.run(exe or self.exe, self.source, target, self.selection, **popen)

    def remove(self, target, **popen):
        return h.run(self.exe, self.source, target, self.selection, options="/SILENT /REMOVE", **popen)


BACKSLASH_LINKS = [
    # (case, the link's text ("@" for the case's directory), the file it
    # names, the file its text names with "\\" read as "/")
    ("relative", "conf\\registry.ini", "conf\\registry.ini", "conf/registry.ini"),
    ("absolute", "@/conf\\registry.ini", "conf\\registry.ini", "conf/registry.ini"),
    ("in a directory's name", "x\\y/registry.ini", "x\\y/registry.ini", "x/y/registry.ini"),
]


def links_with_backslashes(checks, case):
    for name, text, named, other in BACKSLASH_LINKS:
        top = case.scratch.dir("backslash", name)
        for path in (named, other):
            os.makedirs(os.path.join(top, os.path.dirname(path)), exist_ok=True)
        h.write(os.path.join(top, named), h.BASE_TARGET)
        h.write(os.path.join(top, other), "the other file\r\n")
        other_before = h.state(os.path.join(top, other))
        link = os.path.join(top, "link.ini")
        os.symlink(text.replace("@", top), link)
        code, output = case.run(link)
        checks.check(code == 0 and not output, f"backslash link ({name}): exit {code}, printed {output!r}")
        checks.check(h.read(os.path.join(top, named)) == MERGED,
                     f"backslash link ({name}): {named}, the file the link names, was not merged")
        checks.check(not h.differences(other_before, h.state(os.path.join(top, other))),
                     f"backslash link ({name}): {other} changed")
        checks.check(os.path.islink(link), f"backslash link ({name}): the link is gone")
        left = [os.path.join(d, n) for d, _, files in os.walk(top) for n in files
                if os.path.relpath(os.path.join(d, n), top) not in (named, other, "link.ini")]
        checks.check(not left, f"backslash link ({name}): left behind {left}")


def not_regular_targets(checks, case):
    top = case.scratch.dir("not-regular")
    made = {
        "character device": lambda p: os.mknod(p, 0o640 | stat.S_IFCHR, os.makedev(1, 3)),
        "block device": lambda p: os.mknod(p, 0o600 | stat.S_IFBLK, os.makedev(7, 250)),
        "FIFO": lambda p: os.mkfifo(p, 0o620),
        "directory": lambda p: os.mkdir(p, 0o750),
        "socket": lambda p: socket.socket(socket.AF_UNIX).bind(p),
    }
    for kind, make in made.items():
        path = os.path.join(top, kind.replace(" ", "-") + ".ini")
        make(path)
        os.chown(path, h.NOBODY, h.NOGROUP)
        before = h.state(path)
        for run, what in ((case.run, "merge"), (case.remove, "removal")):
            code, output = run(path, timeout=20)
            checks.check(code == 0 and not output,
                         f"{kind} as target of a {what}: exit {code} (None: did not end), printed {output!r}")
            checks.check(not h.differences(before, h.state(path)),
                         f"{kind} as target of a {what} changed: {h.differences(before, h.state(path))}")
    # Through a link: the link and the device it names stay.
    device = os.path.join(top, "character-device.ini")
    link = os.path.join(top, "link-to-device.ini")
    os.symlink(device, link)
    before = (h.state(link), h.state(device))
    code, output = case.run(link, timeout=20)
    checks.check(code == 0 and not output, f"link to a device as target: exit {code}, printed {output!r}")
    checks.check(before == (h.state(link), h.state(device)), "a link to a device as target: the link or device changed")
    expected = [kind.replace(" ", "-") + ".ini" for kind in made] + ["link-to-device.ini"]
    checks.check(not h.leftovers(top, expected), f"not-regular targets: left behind {h.leftovers(top, expected)}")
    checks.check(not os.listdir(os.path.join(top, "directory.ini")), "the directory as target got entries")


ODD_NAMES = ("a:b", "c ", "d.", "e..", " f", "g. .", "C:")


def odd_directories(checks, case):
    # The working directory is on another file system, so that a work file
    # made there could not be renamed into place.
    cwd = case.scratch.dir("cwd")
    if not case.scratch.mount_tmpfs(cwd):
        checks.skip("cannot mount a tmpfs: odd directories")
        return
    for name in ODD_NAMES:
        directory = case.scratch.dir("odd", name)
        target = os.path.join(directory, "registry.ini")
        h.write(target, h.BASE_TARGET)
        code, output = case.run(target, cwd=cwd)
        checks.check(code == 0 and not output, f"target in {name!r}: exit {code}, printed {output!r}")
        checks.check(h.read(target) == MERGED, f"target in {name!r}: not merged")
        checks.check(not h.leftovers(directory, ["registry.ini"]),
                     f"target in {name!r}: left behind {h.leftovers(directory, ['registry.ini'])}")
    # The root of a file system of its own.
    mounted = case.scratch.dir("mounted")
    if case.scratch.mount_tmpfs(mounted):
        target = os.path.join(mounted, "registry.ini")
        h.write(target, h.BASE_TARGET)
        code, output = case.run(target, cwd=cwd)
        checks.check(code == 0 and not output, f"target at a mount's root: exit {code}, printed {output!r}")
        checks.check(h.read(target) == MERGED, "target at a mount's root: not merged")
        checks.check(not h.leftovers(mounted, ["registry.ini"]),
                     f"target at a mount's root: left behind {h.leftovers(mounted, ['registry.ini'])}")
    checks.check(not os.listdir(cwd), f"odd directories: the working directory holds {os.listdir(cwd)}")
    root_directory(checks, case, cwd)


def root_directory(checks, case, cwd):
    """A target in "/": a chroot with the program and its libraries, whose
    working directory (a tmpfs of its own) is another file system."""
    jail = case.scratch.dir("jail")
    exe = h.install(os.path.join(jail, "bin"), None)
    libraries = subprocess.run(["ldd", exe], capture_output=True, text=True).stdout
    for word in libraries.split():
        if word.startswith("/"):
            copy = os.path.join(jail, word.lstrip("/"))
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            shutil.copy(os.path.realpath(word), copy)
    for name in ("in", "work"):
        os.makedirs(os.path.join(jail, name))
    shutil.copy(case.source, os.path.join(jail, "in", "source.ini"))
    shutil.copy(case.selection, os.path.join(jail, "in", "selection.txt"))
    if not case.scratch.mount_tmpfs(os.path.join(jail, "work")):
        checks.skip("cannot mount a tmpfs: target in /")
        return
    h.write(os.path.join(jail, "registry.ini"), h.BASE_TARGET)

    def enter():
        os.chroot(jail)
        os.chdir("/work")

    command = h.command("/in/source.ini", "/registry.ini", "/in/selection.txt")
    done = subprocess.run(["/bin/zevrin", command], preexec_fn=enter, capture_output=True, timeout=30)
    checks.check(done.returncode == 0 and not done.stdout + done.stderr,
                 f"target in /: exit {done.returncode}, printed {done.stdout + done.stderr!r}")
    checks.check(h.read(os.path.join(jail, "registry.ini")) == MERGED_WITHOUT_CATALOGUE, "target in /: not merged")
    left = h.leftovers(jail, ["bin", "in", "work", "registry.ini", "lib", "lib64", "usr"])
    checks.check(not left, f"target in /: left behind {left}")
    checks.check(not os.listdir(os.path.join(jail, "work")), "target in /: the working directory holds files")

    # The jail has no /proc: the program's folder is the one of the name
    # that started it, and its Zevrin.dat is read there.
    h.write(os.path.join(jail, "bin", "Zevrin.dat"), h.product_catalogue(1), 0o644)
    h.write(os.path.join(jail, "registry.ini"), h.BASE_TARGET)
    done = subprocess.run(["/bin/zevrin", command], preexec_fn=enter, capture_output=True, timeout=30)
    checks.check(done.returncode == 0 and h.read(os.path.join(jail, "registry.ini")) == MERGED,
                 f"no /proc: exit {done.returncode}, the selected filters were not registered")
    # Started from a descriptor (fexecve), so that no name tells the
    # folder either: the catalogue cannot be told missing, and the run
    # changes nothing.
    before = h.state(os.path.join(jail, "registry.ini"))
    program = os.open(os.path.join(jail, "bin", "zevrin"), os.O_RDONLY)
    child = os.fork()
    if child == 0:
        try:
            enter()
            os.execve(program, ["zevrin", command], {})
        finally:
            os._exit(127)
    os.close(program)
    _, status = os.waitpid(child, 0)
    checks.check(os.waitstatus_to_exitcode(status) == 0, f"no /proc, no name: exit {status}")
    checks.check(h.state(os.path.join(jail, "registry.ini")) == before,
                 "no /proc, no name: the target was changed, as though the catalogue were missing")
    checks.check(not h.leftovers(jail, ["bin", "in", "work", "registry.ini", "lib", "lib64", "usr"]),
                 "no /proc, no name: something was left behind")


def program_beyond_path_max(checks, case):
    """The program in a folder whose path is longer than the system hands
    back (PATH_MAX), started by a name relative to that folder: it reads its
    Zevrin.dat there, so a selected filter gets registered."""
    folder = os.open(case.scratch.dir("deep-program"), os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(25):  # 25 names of 200 bytes
        os.mkdir("d" * 200, dir_fd=folder)
        inner = os.open("d" * 200, os.O_RDONLY | os.O_DIRECTORY, dir_fd=folder)
        os.close(folder)
        folder = inner
    for name, data, mode in (("zevrin", h.read(h.program()), 0o755),
                             ("Zevrin.dat", h.product_catalogue(1).encode(), 0o644)):
        fd = os.open(name, os.O_WRONLY | os.O_CREAT, mode, dir_fd=folder)
        os.write(fd, data)
        os.close(fd)
    target = os.path.join(case.scratch.dir("deep-program-target"), "registry.ini")
    h.write(target, h.BASE_TARGET)
    code, output = h.run("./zevrin", case.source, target, case.selection, preexec_fn=lambda: os.fchdir(folder))
    os.close(folder)
    checks.check(code == 0 and not output, f"program beyond PATH_MAX: exit {code}, printed {output!r}")
    checks.check(h.read(target) == MERGED, "program beyond PATH_MAX: the selected filters were not registered")


def program_in_odd_directories(checks, case):
    # A backslash too: the program's own path is never parsed as a core path.
    places = [(name, os.path.join(case.scratch.path, "programs", name)) for name in ODD_NAMES + ("h\\",)]
    mounted = case.scratch.dir("program-mount")
    if case.scratch.mount_tmpfs(mounted):
        places.append(("a mount's root", mounted))
    links = case.scratch.dir("program-links")
    target = os.path.join(case.scratch.dir("program-targets"), "registry.ini")
    for index, (label, place) in enumerate(places):
        exe = h.install(place, h.product_catalogue(1))
        link = os.path.join(links, f"zevrin-{index}")
        os.symlink(exe, link)
        for how, start in (("itself", exe), ("through a link", link)):
            h.write(target, h.BASE_TARGET)
            code, output = case.run(target, exe=start)
            checks.check(code == 0 and not output, f"program in {label!r} ({how}): exit {code}, printed {output!r}")
            checks.check(h.read(target) == MERGED,
                         f"program in {label!r} ({how}): the selected filters were not registered")


# Locales whose code page has lead bytes, and folder names in UTF-8 (as
# files made under another locale have them) whose last byte is one.
LEAD_BYTE_LOCALES = [
    ("zh_CN", "GBK", ["\u4e2d", "\u4e2d\u6587\u5b57", "\u0441"]),  # 中, 中文字, Cyrillic с
    ("ja_JP", "SHIFT_JIS", ["\u0159", "a\u0101"]),  # ř, aā
]


def lead_byte_locales(checks, case):
    """Targets in folders whose UTF-8 names end in a lead byte of the
    locale's code page, under GBK and Shift_JIS locales (made with
    localedef): the "/" after such a byte still separates the folders, so
    the target there is merged and nothing is made beside the folder."""
    locales = case.scratch.dir("locales")
    for language, charmap, names in LEAD_BYTE_LOCALES:
        name = f"{language}.{charmap}"
        made = subprocess.run(["localedef", "-c", "-i", language, "-f", charmap, os.path.join(locales, name)],
                              capture_output=True)
        if not os.path.isdir(os.path.join(locales, name)):
            checks.skip(f"localedef cannot make {name}: {made.stderr[-200:]!r}")
            continue
        env = dict(os.environ, LOCPATH=locales, LC_ALL=name)
        top = case.scratch.dir("lead-bytes", charmap).encode()
        for folder in names:
            directory = os.path.join(top, folder.encode())
            os.mkdir(directory)
            target = os.path.join(directory, b"registry.ini")
            h.write(target, h.BASE_TARGET)
            argv = [case.exe.encode(), f"{case.source}|".encode() + target + f"|{case.selection}|/SILENT".encode()]
            done = subprocess.run(argv, env=env, capture_output=True, timeout=60)
            label = f"{charmap}, folder {folder!r}"
            checks.check(done.returncode == 0 and not done.stdout + done.stderr,
                         f"{label}: exit {done.returncode}, printed {done.stdout + done.stderr!r}")
            checks.check(h.read(target) == MERGED, f"{label}: the target in the folder was not merged")
            checks.check(os.listdir(directory) == [b"registry.ini"], f"{label}: left {os.listdir(directory)}")
            shutil.rmtree(directory)
            checks.check(os.listdir(top) == [], f"{label}: made beside the folder: {os.listdir(top)}")


PROPERTIES = [
    # (name, mode, owner, setup command, mode expected afterwards)
    ("plain", 0o644, None, None, 0o644),
    ("read-only", 0o444, None, None, 0o644),
    ("set-user-id and set-group-id", 0o6755, None, None, 0o6755),
    ("set-group-id", 0o2664, None, None, 0o2664),
    ("set-user-id, read-only", 0o4555, None, None, 0o4755),
    ("sticky", 0o1640, None, None, 0o1640),
    ("another user and group", 0o640, (h.NOBODY, h.NOGROUP), None, 0o640),
    ("another user, set-id bits", 0o6775, (h.NOBODY, h.NOGROUP), None, 0o6775),
    ("an ACL", 0o640, None, ["setfacl", "-m", "u:nobody:r"], 0o640),
    ("an ACL with a narrow mask", 0o660, None, ["setfacl", "-m", "u:nobody:rw,m::r"], 0o640),
    ("an ACL, another owner", 0o600, (h.NOBODY, h.NOGROUP), ["setfacl", "-m", "g:nogroup:r,u:root:rw"], 0o660),
    ("a user attribute", 0o644, None, ["setfattr", "-n", "user.test", "-v", "kept"], 0o644),
    ("a trusted attribute and a user one", 0o600, None,
     ["sh", "-c", 'setfattr -n trusted.zevrin -v 1 "$0" && setfattr -n user.empty "$0"'], 0o600),
]


def properties_kept(checks, case):
    top = case.scratch.dir("properties")
    for name, mode, owner, setup, mode_after in PROPERTIES:
        target = os.path.join(top, name.replace(" ", "-").replace(",", "") + ".ini")
        h.write(target, h.BASE_TARGET)
        if owner:
            os.chown(target, *owner)
        os.chmod(target, mode)
        if setup and subprocess.run(setup + [target], capture_output=True).returncode != 0:
            checks.skip(f"this file system refuses {' '.join(setup)}")
            continue
        before = h.state(target)
        acl = subprocess.run(["getfacl", "-cp", target], capture_output=True).stdout
        code, output = case.run(target)
        after = h.state(target)
        checks.check(code == 0 and not output, f"{name}: exit {code}, printed {output!r}")
        checks.check(h.read(target) == MERGED, f"{name}: not merged")
        checks.check(after["inode"] != before["inode"], f"{name}: the target was not replaced")
        checks.check(after["mode"] == oct(mode_after), f"{name}: mode {oct(mode)} became {after['mode']}, "
                     f"{oct(mode_after)} expected")
        checks.check(after["owner"] == before["owner"], f"{name}: owner {before['owner']} became {after['owner']}")
        checks.check(after.get("xattrs") == before.get("xattrs"),
                     f"{name}: extended attributes {before.get('xattrs')} became {after.get('xattrs')}")
        if before["mode"] == oct(mode_after):
            checks.check(subprocess.run(["getfacl", "-cp", target], capture_output=True).stdout == acl,
                         f"{name}: the ACL changed")
    checks.check(not h.leftovers(top, [p[0].replace(" ", "-").replace(",", "") + ".ini" for p in PROPERTIES]),
                 f"properties: left behind {h.leftovers(top, [])}")


def hard_links(checks, case):
    """A target with a second name is replaced under the name given; the
    other name keeps the old file, whole."""
    top = case.scratch.dir("hard-links")
    target = h.write(os.path.join(top, "registry.ini"), h.BASE_TARGET, 0o640)
    other = os.path.join(top, "other-name.ini")
    os.link(target, other)
    before = h.state(other)
    code, output = case.run(target)
    checks.check(code == 0 and not output, f"hard-linked target: exit {code}, printed {output!r}")
    checks.check(h.read(target) == MERGED, "hard-linked target: not merged")
    after = h.state(other)
    checks.check(after["bytes"] == before["bytes"] and after["inode"] == before["inode"],
                 "hard-linked target: the other name's file changed")
    checks.check(os.stat(target).st_mode & 0o7777 == 0o640, "hard-linked target: mode not kept")


def size_limit(checks, case):
    top = case.scratch.dir("size-limit")
    target = os.path.join(top, "registry.ini")
    big_source = h.write(os.path.join(os.path.dirname(case.source), "big.ini"), h.product_source(1, 8000), 0o644)
    h.write(target, h.BASE_TARGET, 0o644)
    before = h.state(target)
    result_kb = (len(h.BASE_TARGET) + len(h.product_result(1, 8000))) // 1024
    limit_kb = result_kb // 2
    done = subprocess.run(["bash", "-c", f'ulimit -f {limit_kb} && exec "$0" "$1"', case.exe,
                           h.command(big_source, target, case.selection)], capture_output=True, timeout=60)
    # bash passes on a death by SIGXFSZ as exit 153.
    checks.check(done.returncode == 0, f"ulimit -f {limit_kb} (result {result_kb} KiB): exit {done.returncode}")
    checks.check(not done.stdout + done.stderr, f"size limit: printed {done.stdout + done.stderr!r}")
    checks.check(not h.differences(before, h.state(target)),
                 f"size limit: the target changed: {h.differences(before, h.state(target))}")
    checks.check(not h.leftovers(top, ["registry.ini"]), f"size limit: left behind {h.leftovers(top, ['registry.ini'])}")
    # The same run without the limit does change it: the limit is what stopped it.
    code, _ = h.run(case.exe, big_source, target, case.selection)
    checks.check(code == 0 and h.read(target) == (h.BASE_TARGET + h.product_result(1, 8000)).encode(),
                 "size limit: the run without a limit did not merge")


def main():
    checks = h.root_checks("odd targets")
    with h.Scratch("zevrin-odd-targets.") as scratch:
        case = Case(scratch)
        checks.run_groups((links_with_backslashes, not_regular_targets, odd_directories, program_in_odd_directories,
                           program_beyond_path_max, lead_byte_locales, properties_kept, hard_links, size_limit), case)
        scratch.check_temp_empty(checks)
    checks.finish()


if __name__ == "__main__":
    main()
