"""What the safety scripts share: the program under test, scratch places,
inputs, runs of the real binary and the record of every check.

The program is $ZEVRIN when set, else build/default/src/zevrin (built when
missing).  Each run is the command as an installer gives it, one text of
four "|"-separated fields; every run must exit 0 and print nothing.
"""
import array
import faulthandler
import fcntl
import hashlib
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NOBODY = pwd.getpwnam("nobody").pw_uid
NOGROUP = pwd.getpwnam("nobody").pw_gid


def program():
    path = os.environ.get("ZEVRIN")
    if path:
        return os.path.abspath(path)
    path = os.path.join(ROOT, "build", "default", "src", "zevrin")
    if not os.access(path, os.X_OK):
        subprocess.run("cmake --preset default >/dev/null && cmake --build --preset default --target zevrin >/dev/null",
                       shell=True, cwd=ROOT, check=True)
    return path


class Hung(Exception):
    pass


class Checks:
    """Counts every check; a failed one is printed at once, and the script's
    last line is the count.

    The script has `timeout` seconds ($ZEVRIN_SAFETY_TIMEOUT when set); then
    it fails, saying the step it was in (the last `step`), and unwinds, so
    that its processes are killed and its scratch places removed."""

    def __init__(self, name, timeout=600):
        self.name = name
        self.passed = 0
        self.failed = 0
        self.skipped = 0
        self.current = "setting up"
        self.limit = int(os.environ.get("ZEVRIN_SAFETY_TIMEOUT", timeout))
        signal.signal(signal.SIGALRM, self._hung)
        signal.alarm(self.limit)
        # Should the unwinding hang as well: every thread's stack, and out.
        faulthandler.dump_traceback_later(self.limit + 60, exit=True)

    def step(self, what):
        """Names what the script does from here on, for a timeout's report."""
        self.current = what

    def _hung(self, *_):
        self.failed += 1
        print(f"{self.name}: FAILED: no end within {self.limit} s; hung in: {self.current}", flush=True)
        raise Hung(self.current)

    def run_groups(self, groups, *args):
        """Calls each group of cases as group(checks, *args), each its own step."""
        for group in groups:
            self.step(group.__name__.replace("_", " "))
            group(self, *args)

    def check(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"{self.name}: FAILED: {what}", flush=True)
        return ok

    def skip(self, what):
        self.skipped += 1
        print(f"{self.name}: skipped: {what}", flush=True)

    def note(self, what):
        print(f"{self.name}: {what}", flush=True)

    def finish(self):
        signal.alarm(0)
        faulthandler.cancel_dump_traceback_later()
        line = f"{self.passed} passed, {self.failed} failed"
        if self.skipped:
            line += f", {self.skipped} skipped"
        print(f"{self.name}: {line}")
        sys.exit(1 if self.failed else 0)


def root_checks(name, timeout=600):
    """The Checks of a script whose cases need root; without root the script
    ends here, skipped."""
    checks = Checks(name, timeout)
    if os.getuid() != 0:
        checks.skip("needs root")
        checks.finish()
    return checks


def strace_checks(name, timeout=600):
    """The Checks of a script that watches runs with strace; without strace
    the script fails here."""
    checks = Checks(name, timeout)
    if not shutil.which("strace"):
        checks.check(False, "strace is not installed (tools/install-deps.sh installs it)")
        checks.finish()
    return checks


class Scratch:
    """A scratch directory (traversable by every user, so that `nobody` can
    reach what a case gives it), with the tmpfs mounts made in it undone and
    everything removed at the end."""

    def __init__(self, prefix):
        base = os.environ.get("TMPDIR", "/tmp")
        self.path = tempfile.mkdtemp(prefix=prefix, dir=base)
        os.chmod(self.path, 0o755)
        self.mounts = []
        self.tmp = self.dir("tmp")
        os.chmod(self.tmp, 0o1777)
        os.environ["TMPDIR"] = self.tmp

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for mount in reversed(self.mounts):
            subprocess.run(["umount", "-l", mount], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.path, ignore_errors=True)

    def dir(self, *parts, mode=0o755):
        path = os.path.join(self.path, *parts)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        return path

    def mount_tmpfs(self, path, size="16m", inodes=None):
        os.makedirs(path, exist_ok=True)
        options = f"size={size},mode=0755" + (f",nr_inodes={inodes}" if inodes else "")
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "zevrin-test", path],
                              stderr=subprocess.DEVNULL)
        if done.returncode != 0:
            return False
        self.mounts.append(path)
        return True

    def check_temp_empty(self, checks, context=""):
        """Checks that no run left anything in the temporary directory."""
        left = os.listdir(self.tmp)
        checks.check(left == [], f"{context}the temporary directory holds {left}")


def shim(directory):
    """Builds preload_shim.c into `directory` and returns the library's path,
    for LD_PRELOAD; the environment steers it (see the file)."""
    library = os.path.join(directory, "preload_shim.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", library,
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), "preload_shim.c"), "-ldl"],
                   check=True)
    return library


def shimmed(library, **settings):
    """The environment of a run with the shim loaded and steered by
    `settings` (ZEVRIN_SHIM_<NAME>=value)."""
    env = dict(os.environ, LD_PRELOAD=library)
    env.update({f"ZEVRIN_SHIM_{name.upper()}": str(value) for name, value in settings.items()})
    return env


def write(path, data, mode=None):
    with open(path, "wb") as f:
        f.write(data.encode("latin-1") if isinstance(data, str) else data)
    if mode is not None:
        os.chmod(path, mode)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def install(directory, catalogue):
    """Copies the program into `directory` with `catalogue` as its Zevrin.dat
    (None: no catalogue) and returns the copy's path."""
    os.makedirs(directory, exist_ok=True)
    exe = os.path.join(directory, "zevrin")
    shutil.copy2(program(), exe)
    os.chmod(exe, 0o755)
    if catalogue is not None:
        write(os.path.join(directory, "Zevrin.dat"), catalogue, 0o644)
    return exe


def command(source, target, selection, options="/SILENT"):
    return f"{source}|{target}|{selection}|{options}"


def as_user(uid, gid):
    return ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups"]


def run(exe, source, target, selection, user=None, timeout=60, options="/SILENT", **popen):
    """Runs one merge (or, with "/REMOVE" in `options`, a removal); returns
    (exit code, output), the exit code None when the run did not end within
    `timeout` seconds (it is then killed)."""
    argv = [exe, command(source, target, selection, options)]
    if user is not None:
        argv = as_user(*user) + argv
    try:
        done = subprocess.run(argv, capture_output=True, timeout=timeout, **popen)
    except subprocess.TimeoutExpired as expired:
        return None, (expired.stdout or b"") + (expired.stderr or b"")
    return done.returncode, done.stdout + done.stderr


def child_of(pid):
    """The first child of process `pid` (the program that strace runs), or
    None while it has none."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return int(f.read().split()[0])
    except (OSError, IndexError, ValueError):
        return None


def state(path):
    """Everything a run might change about a file, links not followed: type,
    mode, owner, group, times, extended attributes (the ACL among them) and,
    for a regular file, the bytes' digest; None when there is nothing."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    result = {
        "type": stat.S_IFMT(info.st_mode),
        "mode": oct(stat.S_IMODE(info.st_mode)),
        "owner": (info.st_uid, info.st_gid),
        "inode": info.st_ino,
        "mtime": info.st_mtime_ns,
        "ctime": info.st_ctime_ns,
    }
    if stat.S_ISREG(info.st_mode):
        result["bytes"] = hashlib.sha256(read(path)).hexdigest()
    if stat.S_ISLNK(info.st_mode):
        result["link"] = os.readlink(path)
    elif not stat.S_ISSOCK(info.st_mode):
        try:
            result["xattrs"] = sorted((name, os.getxattr(path, name)) for name in os.listxattr(path))
        except OSError:
            pass
    if stat.S_ISCHR(info.st_mode) or stat.S_ISBLK(info.st_mode):
        result["rdev"] = info.st_rdev
    return result


def differences(before, after):
    if before is None or after is None:
        return [] if before == after else [f"{before} -> {after}"]
    return [f"{key}: {before.get(key)} -> {after.get(key)}" for key in sorted(set(before) | set(after))
            if before.get(key) != after.get(key)]


def leftovers(directory, expected):
    """Names in `directory` beyond `expected`."""
    return sorted(set(os.listdir(directory)) - set(expected))


# ---- Inputs ------------------------------------------------------------------
# A product's registration file: foreign sections of its own and a vendor
# section whose ids the catalogue maps to a selected and an unselected
# component, so that the catalogue and the selection list decide what is
# registered.

FS_IOC_GETFLAGS = 0x80086601
FS_IOC_SETFLAGS = 0x40086602


def flags_of(path):
    """A file's or folder's inode flags (chattr's)."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        value = array.array("i", [0])
        fcntl.ioctl(fd, FS_IOC_GETFLAGS, value, True)
        return value[0]
    finally:
        os.close(fd)


def set_flags(path, flags):
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, array.array("i", [flags]), True)
    finally:
        os.close(fd)


def lines(prefix, count, width=40):
    return "".join(f"{prefix}{n}={'v' * width} {n}\r\n" for n in range(count))


def product_source(k, foreign_lines=20):
    return (f"[Product {k} Settings]\r\n" + lines(f"P{k}Key", foreign_lines) +
            f"[Product {k} Paths]\r\nHome=/opt/product{k}\r\n"
            f"[ZANTO Product {k} Filters]\r\n"
            f"A=P{k}A, product{k}-import.flt\r\n"
            f"B=P{k}B, product{k}-unused.flt\r\n"
            f"C=P{k}C, product{k}-export.flt\r\n")


def product_catalogue(k):
    return (f"P{k}A, Product {k} Import\r\n"
            f"P{k}B, Product {k} Unused\r\n"
            f"P{k}C, Product {k} Export\r\n")


def product_selection(k):
    return f"Product {k} Import Filters,1\r\nProduct {k} Export Filters,1\r\n"


def product_result(k, foreign_lines=20):
    """What a run of product k appends to a target that has none of its
    sections."""
    return (f"[Product {k} Settings]\r\n" + lines(f"P{k}Key", foreign_lines) +
            f"[Product {k} Paths]\r\nHome=/opt/product{k}\r\n"
            f"[ZANTO Product {k} Filters]\r\n"
            f"FilterNo1=P{k}A, product{k}-import.flt\r\n"
            f"FilterNo2=P{k}C, product{k}-export.flt\r\n"
            "\r\n")


BASE_TARGET = ("; filter manager registrations\r\n"
               "[Manager]\r\nVersion=7\r\n"
               "[ZANTO Manager Filters]\r\nFilterNo1=M1, manager.flt\r\n")


if __name__ == "__main__":
    # `harness.py program`: the program's path, for the shell tests.
    if sys.argv[1:] == ["program"]:
        print(program())
    else:
        sys.exit("usage: harness.py program")


class ProductCase:
    """Inputs for product 1 and a program with its catalogue."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.exe = install(scratch.dir("program"), product_catalogue(1))
        inputs = scratch.dir("in")
        self.source = write(os.path.join(inputs, "source.ini"), product_source(1), 0o644)
        self.selection = write(os.path.join(inputs, "selection.txt"), product_selection(1), 0o644)

    def run(self, target, **popen):
        """A run of the program on `target` with these inputs."""
        return run(self.exe, self.source, target, self.selection, **popen)


def stopped_holding_the_lock(argv, folder, wait=30):
    """Starts a run and stops it (SIGSTOP) once its work file, five digits,
    shows in `folder` that it holds the lock, or once `wait` seconds have
    passed, or as it is when it ended first."""
    run = subprocess.Popen(argv)
    deadline = time.monotonic() + wait
    while not any(re.fullmatch(r"[0-9]{5}", n) for n in os.listdir(folder)) and run.poll() is None:
        if time.monotonic() > deadline:
            break
        time.sleep(0.001)
    run.send_signal(signal.SIGSTOP)
    return run
