#!/usr/bin/env python3
"""Targets on file systems other than the root's ext4 and tmpfs, each on a
loop-mounted image or an overlay that the test makes itself, with the real
zevrin as root:

- btrfs: no-copy-on-write (`chattr +C`) is the target's own, as its other
  inode flags are: a target that has it keeps it, and one in a folder that
  hands it to new files (a folder of databases or images, made +C) does not
  come out with it, which would also drop its checksums;
- xfs: the flags that only its extended flags name (no defragmenting,
  xfs_io's `f`; DAX, `x`) are the target's own in the same way;
- overlayfs, as containers use it, over a read-only lower layer: a target
  that exists only in the lower layer, a target whose folder exists only
  there, and a missing target in such a folder are merged; the target keeps
  its mode, owner, ACL, extended attributes and inode flags; nothing but the
  target is left in the folder or in the upper layer; the lower layer keeps
  its bytes;
- an idmapped mount (as container runtimes make them) of a tmpfs: a target
  whose ACL names users and groups outside the mount's map, which the
  system gives as -1 and refuses in a new ACL, is merged, and keeps its
  mode and every entry that the mount can name, where dropping those
  entries narrows access only; where one of them holds its user or group
  below what they would fall back to (a group entry, or other), and where
  the target is owned by a user outside the map, which no rename may
  replace there, the target is left as it is.

Every run must exit 0 and print nothing.  Needs root (mounts, chattr), and
mkfs.btrfs and mkfs.xfs (tools/install-deps.sh installs them); a file system that this
kernel cannot mount is skipped.
"""
import ctypes
import fcntl
import os
import shutil
import struct
import subprocess
import time

import harness as h

NODUMP, NOCOW = 0x40, 0x00800000

MERGED = (h.BASE_TARGET + h.product_result(1)).encode()
NEW = h.product_result(1).encode()



def mount_image(scratch, name, mkfs, size="320M"):
    """A fresh file system of `mkfs` (argv) on a sparse image, loop-mounted
    at scratch/name; None when the kernel cannot mount it."""
    image = os.path.join(scratch.path, f"{name}.img")
    with open(image, "wb") as f:
        f.truncate(int(size[:-1]) << 20)
    subprocess.run(mkfs + [image], check=True, capture_output=True)
    path = scratch.dir(name)
    if subprocess.run(["mount", "-o", "loop", image, path], capture_output=True).returncode != 0:
        return None
    scratch.mounts.append(path)
    return path


def new_file(path, flags=None):
    """A target with the base bytes; `flags` (set while it is empty, as
    btrfs wants for C) replaces its inode flags."""
    with open(path, "wb"):
        pass
    if flags is not None:
        h.set_flags(path, flags)
    return h.write(path, h.BASE_TARGET, 0o644)


NO_COPY_ON_WRITE = [
    # (case, the folder's flags to add, the target's own C)
    ("a target with C in a plain folder", 0, True),
    ("a target without C in a C folder", NOCOW, False),
    ("a target with C in a C folder", NOCOW, True),
]


def btrfs_no_copy_on_write(checks, case, top):
    for n, (name, folder_flags, own) in enumerate(NO_COPY_ON_WRITE):
        folder = os.path.join(top, f"nocow-{n}")
        os.mkdir(folder)
        h.set_flags(folder, h.flags_of(folder) | folder_flags)
        target = os.path.join(folder, "registry.ini")
        probe = new_file(os.path.join(folder, "probe"))
        plain = h.flags_of(probe)
        os.unlink(probe)
        new_file(target, (plain | NOCOW) if own else (plain & ~NOCOW))
        before = h.flags_of(target)
        code, output = case.run(target)
        checks.check(code == 0 and not output, f"btrfs, {name}: exit {code}, printed {output!r}")
        checks.check(h.read(target) == MERGED, f"btrfs, {name}: not merged")
        checks.check(h.flags_of(target) == before,
                     f"btrfs, {name}: flags {h.flags_of(target):#x}, not the old target's {before:#x}")
        checks.check(h.leftovers(folder, ["registry.ini"]) == [],
                     f"btrfs, {name}: left {h.leftovers(folder, ['registry.ini'])}")


FS_IOC_FSGETXATTR, FS_IOC_FSSETXATTR = 0x801C581F, 0x401C5820
XFLAG_NODEFRAG, XFLAG_DAX = 0x2000, 0x8000


def xflags_of(path):
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        return struct.unpack("<I", fcntl.ioctl(fd, FS_IOC_FSGETXATTR, bytes(28))[:4])[0]
    finally:
        os.close(fd)


def set_xflags(path, xflags):
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        attr = bytearray(fcntl.ioctl(fd, FS_IOC_FSGETXATTR, bytes(28)))
        attr[:4] = struct.pack("<I", xflags)
        fcntl.ioctl(fd, FS_IOC_FSSETXATTR, bytes(attr))
    finally:
        os.close(fd)


XFS_FLAGS = [
    # (case, the folder's extended flags to add, the target's own)
    ("a target without defragmenting", 0, XFLAG_NODEFRAG),
    ("a target in a folder without defragmenting", XFLAG_NODEFRAG, 0),
    ("a DAX target", 0, XFLAG_DAX),
    ("a target in a DAX folder", XFLAG_DAX, 0),
    ("a target without defragmenting in a DAX folder", XFLAG_DAX, XFLAG_NODEFRAG),
]


def xfs_extended_flags(checks, case, top):
    for n, (name, folder_flags, own) in enumerate(XFS_FLAGS):
        folder = os.path.join(top, f"xflags-{n}")
        os.mkdir(folder)
        set_xflags(folder, xflags_of(folder) | folder_flags)
        target = new_file(os.path.join(folder, "registry.ini"))
        set_xflags(target, (xflags_of(target) & ~(XFLAG_NODEFRAG | XFLAG_DAX)) | own)
        before = xflags_of(target)
        code, output = case.run(target)
        checks.check(code == 0 and not output, f"xfs, {name}: exit {code}, printed {output!r}")
        checks.check(h.read(target) == MERGED, f"xfs, {name}: not merged")
        checks.check(xflags_of(target) == before,
                     f"xfs, {name}: extended flags {xflags_of(target):#x}, not the old target's {before:#x}")
        checks.check(h.leftovers(folder, ["registry.ini"]) == [],
                     f"xfs, {name}: left {h.leftovers(folder, ['registry.ini'])}")


def overlay_layers(checks, case, scratch):
    """A read-only ext4 lower layer with a target, its ACL, an extended
    attribute and nodump, and a folder with only a target; the overlay
    mounted over it with an ext4 upper layer.  (merged, upper, lower) or
    None."""
    lower_fs = mount_image(scratch, "lower", ["mkfs.ext4", "-q", "-F"], "64M")
    upper_fs = mount_image(scratch, "upper", ["mkfs.ext4", "-q", "-F"], "64M")
    if lower_fs is None or upper_fs is None:
        checks.skip("no ext4 image could be mounted")
        return None
    lower = os.path.join(lower_fs, "lower")
    os.makedirs(os.path.join(lower, "etc", "only"))
    target = new_file(os.path.join(lower, "etc", "registry.ini"))
    os.chmod(target, 0o640)
    os.chown(target, h.NOBODY, h.NOGROUP)
    subprocess.run(["setfacl", "-m", "u:daemon:r", target], check=True)
    os.setxattr(target, "user.origin", b"lower")
    h.set_flags(target, h.flags_of(target) | NODUMP)
    new_file(os.path.join(lower, "etc", "only", "registry.ini"))
    subprocess.run(["mount", "-o", "remount,ro", lower_fs], check=True)
    upper, work = os.path.join(upper_fs, "upper"), os.path.join(upper_fs, "work")
    os.mkdir(upper)
    os.mkdir(work)
    merged = scratch.dir("merged")
    if subprocess.run(["mount", "-t", "overlay", "zevrin-test", "-o",
                       f"lowerdir={lower},upperdir={upper},workdir={work}", merged],
                      capture_output=True).returncode != 0:
        checks.skip("this kernel mounts no overlay")
        return None
    scratch.mounts.append(merged)
    return merged, upper, lower


OVERLAY = [
    # (case, the target under the layers' top, its bytes after the run)
    ("a target only in the lower layer", "etc/registry.ini", MERGED),
    ("a target whose folder is only in the lower layer", "etc/only/registry.ini", MERGED),
    ("a missing target in a folder only in the lower layer", "etc/only/new.ini", NEW),
]

# What each folder may hold after the runs.
EXPECTED = {"etc": ["registry.ini", "only"], "etc/only": ["registry.ini", "new.ini"]}


def overlay(checks, case, scratch):
    layers = overlay_layers(checks, case, scratch)
    if layers is None:
        return
    merged, upper, lower = layers
    lower_bytes = {rel: h.state(os.path.join(lower, rel)) for rel in ("etc/registry.ini", "etc/only/registry.ini")}
    for name, rel, expected in OVERLAY:
        target = os.path.join(merged, rel)
        before = h.state(target)
        before_flags = h.flags_of(target) if before else None
        code, output = case.run(target)
        checks.check(code == 0 and not output, f"overlay, {name}: exit {code}, printed {output!r}")
        checks.check(os.path.exists(target) and h.read(target) == expected, f"overlay, {name}: not merged")
        if before:
            after = h.state(target)
            changed = [d for d in h.differences(before, after)
                       if not d.startswith(("bytes", "mtime", "ctime", "inode"))]
            checks.check(changed == [], f"overlay, {name}: the target's {changed}")
            checks.check(h.flags_of(target) == before_flags,
                         f"overlay, {name}: flags {h.flags_of(target):#x}, not {before_flags:#x}")
        folder = os.path.dirname(rel)
        for top in (merged, upper):
            left = h.leftovers(os.path.join(top, folder), EXPECTED[folder])
            checks.check(left == [], f"overlay, {name}: left {left} in {top}")
    for rel, state in lower_bytes.items():
        checks.check(h.state(os.path.join(lower, rel)) == state, f"overlay: the lower layer's {rel} changed")


class MountAttr(ctypes.Structure):
    _fields_ = [("attr_set", ctypes.c_uint64), ("attr_clr", ctypes.c_uint64),
                ("propagation", ctypes.c_uint64), ("userns_fd", ctypes.c_uint64)]


OPEN_TREE, MOVE_MOUNT, MOUNT_SETATTR = 428, 429, 442
MOUNT_ATTR_IDMAP, AT_RECURSIVE, AT_EMPTY_PATH = 0x00100000, 0x8000, 0x1000


def mount_idmapped(source, dest, mapping):
    """Mounts `source` again at `dest` with the user namespace map
    `mapping` ("inside outside count", for users and groups); the error's
    text when the kernel refuses."""
    libc = ctypes.CDLL(None, use_errno=True)
    holder = subprocess.Popen(["unshare", "-U", "sleep", "60"])
    try:
        path = f"/proc/{holder.pid}/ns/user"
        deadline = time.monotonic() + 10
        while os.readlink(path) == os.readlink("/proc/self/ns/user") and time.monotonic() < deadline:
            time.sleep(0.01)
        for name in ("uid_map", "gid_map"):
            with open(f"/proc/{holder.pid}/{name}", "w") as f:
                f.write(mapping + "\n")
        userns = os.open(path, os.O_RDONLY)
        tree = libc.syscall(OPEN_TREE, -100, source.encode(), 1 | os.O_CLOEXEC | AT_RECURSIVE)
        if tree < 0:
            return os.strerror(ctypes.get_errno())
        try:
            attr = MountAttr(MOUNT_ATTR_IDMAP, 0, 0, userns)
            if (libc.syscall(MOUNT_SETATTR, tree, b"", AT_EMPTY_PATH | AT_RECURSIVE, ctypes.byref(attr),
                             ctypes.sizeof(attr)) != 0 or
                    libc.syscall(MOVE_MOUNT, tree, b"", -100, dest.encode(), 4) != 0):
                return os.strerror(ctypes.get_errno())
        finally:
            os.close(tree)
            os.close(userns)
        return None
    finally:
        holder.kill()
        holder.wait()


def acl_of(path):
    """The ACL's entries, ids as numbers, in getfacl's order."""
    done = subprocess.run(["getfacl", "-cnp", path], capture_output=True, text=True, check=True)
    return [line for line in done.stdout.splitlines() if line]


IDMAPPED = [
    # (case, the target's mode, the ACL set on the real file, the entries
    # it keeps, or None where dropping an entry would widen someone's
    # access, so that the run must leave the target as it is)
    ("named users in and outside the map", 0o640, "u:5000:rw,u:7:r",
     ["user::rw-", "user:7:r--", "group::r--", "mask::rw-", "other::---"]),
    ("a named group outside the map", 0o640, "g:5001:rw",
     ["user::rw-", "group::r--", "mask::rw-", "other::---"]),
    ("named users and groups all in the map", 0o640, "u:7:r,g:8:r",
     ["user::rw-", "user:7:r--", "group::r--", "group:8:r--", "mask::r--", "other::---"]),
    ("a named user outside the map held below other", 0o644, "u:5000:-", None),
    ("a named user outside the map held below a group", 0o640, "u:5000:-", None),
    ("a named group outside the map held below other", 0o644, "g:5001:-", None),
]


def idmapped_mount(checks, case, scratch):
    real = os.path.join(scratch.path, "real")
    if not scratch.mount_tmpfs(real):
        checks.skip("no tmpfs could be mounted")
        return
    view = scratch.dir("view")
    # Ids 0 to 999 are themselves; 5000 and 5001 cannot be named through the view.
    refused = mount_idmapped(real, view, "0 0 1000")
    if refused:
        checks.skip(f"this kernel makes no idmapped mount of a tmpfs: {refused}")
        return
    scratch.mounts.append(view)
    for n, (name, mode, acl, kept) in enumerate(IDMAPPED):
        target = h.write(os.path.join(real, f"registry-{n}.ini"), h.BASE_TARGET, mode)
        subprocess.run(["setfacl", "-m", acl, target], check=True)
        mode = os.stat(target).st_mode & 0o7777
        before = h.state(target)
        code, output = case.run(os.path.join(view, f"registry-{n}.ini"))
        checks.check(code == 0 and not output, f"idmapped, {name}: exit {code}, printed {output!r}")
        if kept is None:
            checks.check(h.state(target) == before,
                         f"idmapped, {name}: {h.differences(before, h.state(target))}")
            continue
        checks.check(h.read(target) == MERGED, f"idmapped, {name}: not merged")
        checks.check(acl_of(target) == kept, f"idmapped, {name}: the ACL {acl_of(target)}, not {kept}")
        checks.check(os.stat(target).st_mode & 0o7777 == mode,
                     f"idmapped, {name}: mode {os.stat(target).st_mode & 0o7777:o}, not {mode:o}")
    # A target owned outside the map: the system lets no rename replace it.
    owned = h.write(os.path.join(real, "owned.ini"), h.BASE_TARGET, 0o644)
    os.chown(owned, 5000, 5000)
    before = h.state(owned)
    code, output = case.run(os.path.join(view, "owned.ini"))
    checks.check(code == 0 and not output, f"idmapped, an owner outside the map: exit {code}, printed {output!r}")
    checks.check(h.state(owned) == before,
                 f"idmapped, an owner outside the map: {h.differences(before, h.state(owned))}")
    left = h.leftovers(real, [f"registry-{n}.ini" for n in range(len(IDMAPPED))] + ["owned.ini"])
    checks.check(left == [], f"idmapped: left {left}")


def main():
    checks = h.root_checks("file systems")
    with h.Scratch("zevrin-file-systems.") as scratch:
        case = h.ProductCase(scratch)
        for step, kind, cases in (("btrfs no copy on write", "btrfs", btrfs_no_copy_on_write),
                                  ("xfs extended flags", "xfs", xfs_extended_flags)):
            checks.step(step)
            if not shutil.which(f"mkfs.{kind}"):
                checks.check(False, f"mkfs.{kind} is not installed (tools/install-deps.sh installs it)")
                continue
            top = mount_image(scratch, kind, [f"mkfs.{kind}", "-q", "-f"])
            if top is None:
                checks.skip(f"this kernel mounts no {kind}")
            else:
                cases(checks, case, top)
        checks.step("overlay")
        overlay(checks, case, scratch)
        checks.step("idmapped mount")
        idmapped_mount(checks, case, scratch)
        scratch.check_temp_empty(checks)
    checks.finish()


if __name__ == "__main__":
    main()
