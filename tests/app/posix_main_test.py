#!/usr/bin/env python3
"""zevrin's own options through the real program: `--help` and `--version`,
each as the only argument, print the usage or the version to standard output
and exit 0 without touching a file; every other argument list, those words
among others included, is a merge's command-line text as always.  The
process's exit code is the run's outcome code only with /EXITCODE.

  posix_main_test.py BUILD/src/zevrin
"""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")

failures = []


def check(condition, what):
    print(("ok: " if condition else "FAIL: ") + what)
    if not condition:
        failures.append(what)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Scratch:
    """A folder with zevrin and the example catalogue in bin/, and work/ as
    the current folder of each run."""

    def __init__(self, program, root):
        self.bin, self.work, self.tmp = (os.path.join(root, d) for d in ("bin", "work", "tmp"))
        for d in (self.bin, self.work, self.tmp):
            os.makedirs(d)
        self.program = os.path.join(self.bin, "zevrin")
        shutil.copy2(program, self.program)
        shutil.copyfile(os.path.join(EXAMPLES, "Zevrin.dat"), os.path.join(self.bin, "Zevrin.dat"))

    def put(self, name, example):
        shutil.copyfile(os.path.join(EXAMPLES, example), os.path.join(self.work, name))

    def run(self, args):
        return subprocess.run([self.program] + args, cwd=self.work, capture_output=True, timeout=60,
                              env=dict(os.environ, TMPDIR=self.tmp))


def check_options(program, root):
    scratch = Scratch(program, root)
    usage = scratch.run(["--help"])
    check(usage.returncode == 0 and usage.stderr == b"", "--help exits 0 and prints no error")
    text = usage.stdout.decode("ascii", "replace")
    check(text.startswith("Usage: zevrin ") and text.endswith("\n"), "--help prints a usage")
    for word in ("SOURCE", "TARGET", "SELECTION", "OPTIONS", "/SILENT", "/REMOVE", "/LOG=path",
                 "Zevrin.dat", "Quote the text"):
        check(word in text, f"the usage mentions {word!r}")
    version = scratch.run(["--version"])
    check((version.returncode, version.stdout, version.stderr) == (0, b"zevrin 1.0\n", b""),
          f"--version prints zevrin 1.0 and exits 0 ({version.stdout!r})")
    check(os.listdir(scratch.work) == [] and os.listdir(scratch.tmp) == [],
          "neither option creates a file")


# Argument lists that are not an option: in a folder without such files,
# each is a merge whose source is missing, which prints nothing and changes
# nothing.
NOT_OPTIONS = [
    ["--HELP"], ["--Version"], ["-h"], ["-v"], ["-help"], ["help"],
    [" --help"], ["--help "], ["--version\n"],
    ["--help", ""], ["--help", "--help"], ["--version", "--help"], ["--help --version"],
]

# Merges whose source file is named like an option, or holds blanks: the
# target must come out as the same merge of a source with an ordinary name
# gives it.
MERGES_NAMED_LIKE_OPTIONS = [
    ("--help", ["--help", "|", "target.ini", "|", "selection.txt"]),
    ("--help", ["--help|target.ini|selection.txt|/SILENT"]),
    ("--version", ["--version", "|target.ini|selection.txt"]),
    ("--version", ["--version|", "target.ini", "|selection.txt"]),
    # A path with blanks, split by a shell into two arguments: only the
    # single blank that joins them gives the name back.
    ("my source.ini", ["my", "source.ini|target.ini|selection.txt|/SILENT"]),
    ("a  b.ini", ["a", " b.ini", "|", "target.ini|selection.txt"]),
]


def check_not_options(program, root):
    for number, args in enumerate(NOT_OPTIONS):
        scratch = Scratch(program, os.path.join(root, f"not-option-{number}"))
        done = scratch.run(args)
        check((done.returncode, done.stdout, done.stderr) == (0, b"", b""),
              f"{args!r} is a merge's text: exit 0, nothing printed ({done.stdout[:40]!r})")
        check(os.listdir(scratch.work) == [], f"{args!r} creates no file")


def check_merges(program, root):
    reference = Scratch(program, os.path.join(root, "reference"))
    for name, example in (("source.ini", "source.ini"), ("target.ini", "target.ini"),
                          ("selection.txt", "selection.txt")):
        reference.put(name, example)
    reference.run(["source.ini|target.ini|selection.txt"])
    expected = read(os.path.join(reference.work, "target.ini"))
    check(expected != read(os.path.join(EXAMPLES, "target.ini")), "the reference merge changes the target")
    for number, (source, args) in enumerate(MERGES_NAMED_LIKE_OPTIONS):
        scratch = Scratch(program, os.path.join(root, f"merge-{number}"))
        for name, example in ((source, "source.ini"), ("target.ini", "target.ini"),
                              ("selection.txt", "selection.txt")):
            scratch.put(name, example)
        done = scratch.run(args)
        check((done.returncode, done.stdout, done.stderr) == (0, b"", b""),
              f"{args!r}: exit 0, nothing printed")
        check(read(os.path.join(scratch.work, "target.ini")) == expected,
              f"{args!r} merges the source {source!r} into the target")


# (options, whether the source is there, whether the selection list is a
# folder, the exit code): the process hands on the run's code unchanged.
EXIT_CODES = [
    ("/SILENT", True, False, 0),
    ("/SILENT /EXITCODE", True, False, 0),
    ("/SILENT /EXITCODE /REMOVE", True, False, 0),
    ("/SILENT", False, False, 0),
    ("/SILENT /EXITCODE", False, False, 1),
    ("/exitcode /REMOVE", False, False, 1),
    ("/SILENT", True, True, 0),
    ("/SILENT /EXITCODE", True, True, 10),
    ("/SILENT /EXITCODES", True, True, 0),
]


def check_exit_codes(program, root):
    for number, (options, source, folder_list, code) in enumerate(EXIT_CODES):
        scratch = Scratch(program, os.path.join(root, f"exit-{number}"))
        if source:
            scratch.put("source.ini", "source.ini")
        scratch.put("target.ini", "target.ini")
        if folder_list:
            os.mkdir(os.path.join(scratch.work, "selection.txt"))
        else:
            scratch.put("selection.txt", "selection.txt")
        done = scratch.run([f"source.ini|target.ini|selection.txt|{options}"])
        check((done.returncode, done.stdout, done.stderr) == (code, b"", b""),
              f"{options!r}, source {'there' if source else 'missing'}{', list a folder' if folder_list else ''}: "
              f"exit {code} ({done.returncode}), nothing printed")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    program = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="zevrin-main-") as root:
        check_options(program, os.path.join(root, "options"))
        check_not_options(program, root)
        check_merges(program, root)
        check_exit_codes(program, root)
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)


if __name__ == "__main__":
    main()
