#!/usr/bin/env python3
"""Measures zevrin on generated registration pairs and prints one table.

Run through bench/run.sh, which installs crudini, builds zevrin and then
calls this script; it can also be called directly:

  python3 bench/bench.py --zevrin build/default/src/zevrin [--quick]

Every figure is a ratio of two commands measured side by side in the same
run: A and B run in turn (A B A B ...), each pair gives one ratio A/B, and
the table shows the median of those ratios with their spread.  Pairing
keeps a ratio meaningful when the machine's speed drifts; absolute times
are printed after the table for the record only.

How one run is timed:
  * zevrin rewrites its target in place, and crudini --merge does too, so
    before every run of every command (zevrin, the copy-and-sync yardstick
    and crudini alike) a fresh copy of the untouched target is made, the
    previous run's outputs are deleted, and os.sync() writes every dirty
    page to disk.  All of that happens before the clock starts: the timed
    run meets the same state, warm page cache and nothing left to write,
    whichever command it is, and pays for none of the preparation.
  * The clock is time.perf_counter() read just before the process is
    spawned and just after os.wait4() has reaped it, so start-up and exit
    are included; CPU time is the child's user plus system time from the
    rusage that os.wait4() returns.  Peak memory (maximum resident set
    size) is read in separate runs by /usr/bin/time (see peak_memory_kib).
  * zevrin runs from a copy of the binary in the case's directory, next to
    the case's Zevrin.dat, since it reads its catalogue beside its own
    executable's real file (a symbolic link would lead back to the build).

The removal (/REMOVE) of the same source from the same target is measured
against the merge of that pair: a removal may cost no more than a merge.

The yardsticks:
  * copy-and-sync, the physical limit: sh -c 'cat SOURCE TARGET > OUT &&
    sync OUT', the same bytes written into one new file and put on disk;
  * crudini --merge TARGET < SOURCE, from Debian's crudini package.  It
    takes seconds per megabyte, so it runs a few times on the 7 MB pair and
    once on the 70 MB pair (not at all with --quick).
"""

import argparse
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

MAIN_SIZES = [7, 70]
DOUBLING_SIZES = [3.5, 7, 14, 28]
VENDOR_COUNTS = [10, 100, 1000, 10000]
VENDOR_SERIES_SIZE = 7
CRUDINI_TIMEOUT = 1800.0


def size_label(size_mb):
    return f"{size_mb:g} MB"


class Case:
    """One generated input set in its own directory.

    `extra` holds further generate.py options (mix, catalogue_ids, ids);
    `load_only` replaces the source and target by one-line files, so that
    a run does little more than load the catalogue.
    """

    def __init__(self, work, seed, size_mb, vendor_sections=None, load_only=False, **extra):
        self.size_mb = size_mb
        self.vendor_sections = vendor_sections
        self.extra = {k: v for k, v in extra.items() if v is not None}
        self.load_only = load_only
        name = f"pair-{size_mb:g}mb" if "ids" not in self.extra else f"ids-{self.extra['ids']}"
        if vendor_sections is not None:
            name += f"-v{vendor_sections}"
        for key in ("mix", "catalogue_ids"):
            if key in self.extra:
                name += f"-{key.split('_')[0]}-{self.extra[key]}"
        if load_only:
            name += "-load"
        self.name = name
        self.dir = os.path.join(work, name)
        self.seed = seed
        self.source = os.path.join(self.dir, "source.ini")
        self.original = os.path.join(self.dir, "target.ini")
        self.selection = os.path.join(self.dir, "selection.txt")
        self.run_dir = os.path.join(self.dir, "run")
        self.target = os.path.join(self.run_dir, "target.ini")
        self.joined = os.path.join(self.run_dir, "joined.ini")
        self.zevrin = os.path.join(self.dir, "zevrin")
        self.stats = None

    def generate(self):
        argv = [sys.executable, os.path.join(HERE, "generate.py"),
                "--seed", str(self.seed), "--size-mb", f"{self.size_mb:g}",
                "--out", self.dir]
        if self.vendor_sections is not None:
            argv += ["--vendor-sections", str(self.vendor_sections)]
        for key, value in self.extra.items():
            argv += ["--" + key.replace("_", "-"), str(value)]
        subprocess.run(argv, check=True)
        with open(os.path.join(self.dir, "stats.json")) as f:
            self.stats = json.load(f)
        if self.load_only:
            self.stats = dict(self.stats, pair_bytes=32, source_lines=2, target_lines=2,
                              source_sections=1, target_sections=1, source_vendor_sections=0,
                              mean_entries_per_vendor_section=0)
            for path, text in ((self.source, b"[Foreign]\r\nKey=1\r\n"),
                               (self.original, b"[Other]\r\nKey=2\r\n")):
                with open(path, "wb") as f:
                    f.write(text)
        os.makedirs(self.run_dir, exist_ok=True)

    def install(self, zevrin):
        tmp = self.zevrin + ".new"
        shutil.copy2(zevrin, tmp)
        os.replace(tmp, self.zevrin)

    def prepare(self):
        for path in (self.target, self.joined):
            try:
                os.remove(path)
            except FileNotFoundError:
                pass
        shutil.copyfile(self.original, self.target)
        os.sync()

    def zevrin_cmd(self):
        fields = "|".join([self.source, self.target, self.selection, "/SILENT"])
        return Command(f"zevrin {self.name}", [self.zevrin, fields], self)

    def zevrin_removal_cmd(self):
        """The removal (/REMOVE) of the same source from the same target."""
        fields = "|".join([self.source, self.target, self.selection, "/SILENT /REMOVE"])
        return Command(f"zevrin removal {self.name}", [self.zevrin, fields], self)

    def floor_cmd(self, floor):
        return Command(f"floor {self.name}", [floor, self.source, self.target, self.joined], self)

    def floor_run_cmd(self, floor):
        """The floor of a whole run: the same file-system calls as zevrin's."""
        catalogue = os.path.join(self.dir, "Zevrin.dat")
        return Command(f"floor --run {self.name}",
                       [floor, "--run", self.source, self.target, catalogue, self.selection], self)

    def copy_all_sync_cmd(self):
        """Every byte the run reads (source, target, catalogue, selection
        list) copied into one new file and put on disk."""
        catalogue = os.path.join(self.dir, "Zevrin.dat")
        script = (f'cat "{self.source}" "{self.target}" "{catalogue}" "{self.selection}" > "{self.joined}"'
                  f' && sync "{self.joined}"')
        return Command(f"cat-all+sync {self.name}", ["/bin/sh", "-c", script], self)

    def copy_sync_cmd(self):
        script = f'cat "{self.source}" "{self.target}" > "{self.joined}" && sync "{self.joined}"'
        return Command(f"cat+sync {self.name}", ["/bin/sh", "-c", script], self)

    def wine_zevrin_cmd(self):
        """Zevrin.exe under Wine, installed beside the catalogue by install_exe."""
        fields = "|".join([wine_path(self.source), wine_path(self.target),
                           wine_path(self.selection), "/SILENT"])
        return Command(f"zevrin.exe {self.name}", [WINE, wine_path(self.exe), fields], self)

    def wine_floor_cmd(self, floor, window=False):
        """The Win32 floor of a whole run (floor_win.cpp), with or without the
        hidden window that a run creates."""
        catalogue = os.path.join(self.dir, "Zevrin.dat")
        argv = [WINE, floor] + [wine_path(p) for p in (self.source, self.target, catalogue, self.selection)]
        name = f"floor_win{' --window' if window else ''} {self.name}"
        return Command(name, argv + (["--window"] if window else []), self)

    def install_exe(self, exe):
        self.exe = os.path.join(self.dir, "Zevrin.exe")
        shutil.copy2(exe, self.exe)

    def crudini_cmd(self):
        script = f'exec crudini --merge "{self.target}" < "{self.source}"'
        return Command(f"crudini {self.name}", ["/bin/sh", "-c", script], self,
                       timeout=CRUDINI_TIMEOUT)


WINE = shutil.which("wine") or "/usr/bin/wine"


def wine_path(path):
    """A Unix path as a program under Wine sees it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Command:
    def __init__(self, name, argv, case, timeout=None):
        self.name = name
        self.argv = argv
        self.case = case
        self.timeout = timeout  # seconds; None: the run's --timeout


class Run:
    def __init__(self, wall, cpu, status, timed_out):
        self.wall = wall
        self.cpu = cpu
        self.status = status
        self.timed_out = timed_out


DEVNULL_ACTIONS = [
    (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
    (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
    (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
]


def run_once(command, timeout):
    """Prepares the case, then times one run of the command."""
    timeout = command.timeout or timeout
    command.case.prepare()
    killed = threading.Event()
    done = threading.Event()
    start = time.perf_counter()
    pid = os.posix_spawn(command.argv[0], command.argv, os.environ,
                         file_actions=DEVNULL_ACTIONS, setpgroup=0)

    def kill():
        if not done.is_set():
            killed.set()
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    timer = threading.Timer(timeout, kill)
    timer.start()
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    done.set()
    timer.cancel()
    return Run(wall, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status),
               killed.is_set())


def peak_memory_kib(command, runs):
    """Largest maximum resident set size over a few runs, read by GNU time.

    ru_maxrss of a child spawned from this script cannot read below this
    script's own size (the kernel carries the spawning process's peak over
    into the child), so memory is measured in separate runs under
    /usr/bin/time, whose own peak is about a megabyte.
    """
    report = os.path.join(command.case.run_dir, "time.txt")
    peaks = []
    for _ in range(runs):
        command.case.prepare()
        argv = ["/usr/bin/time", "-f", "%M", "-o", report] + command.argv
        subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        with open(report) as f:
            peaks.append(int(f.read().split()[-1]))
    return max(peaks)


def memory_bound(case):
    """The bound that bench/README.md states on zevrin's peak memory for the
    case's inputs, in bytes: 32 MiB; 3 bytes per byte and 48 per line of the
    vendor sections' key lines; 400 plus 4 per byte of each source header and 72 per vendor
    header of the target; 200 plus 3 per byte of each catalogue line; 400
    per byte of the selection list; 3 times the longest line."""
    def vendor(name):
        return b"ZANTO" in name.upper()

    def lines(path):
        with open(path, "rb") as f:
            return f.read().split(b"\n")

    bound = 32 * 1048576
    longest = 0
    for path, is_source in ((case.source, True), (case.original, False)):
        in_vendor = False
        for line in lines(path):
            longest = max(longest, len(line))
            text = line.rstrip(b"\r")
            start, end = text.find(b"["), text.find(b"]")
            name = text[start + 1:end if end > start else len(text)].strip() if start >= 0 else b""
            if name:
                in_vendor = vendor(name)
                bound += (400 + 4 * len(line)) if is_source else (72 if in_vendor else 0)
            elif in_vendor and b"=" in text and text.split(b"=", 1)[0].strip():
                bound += 3 * (len(line) + 1) + 48
    for line in lines(os.path.join(case.dir, "Zevrin.dat")):
        bound += 200 + 3 * (len(line) + 1)
        longest = max(longest, len(line))
    bound += 400 * os.path.getsize(case.selection)
    return bound + 3 * longest


def time_floor_kib():
    with open(os.devnull, "w") as null:
        out = subprocess.run(["/usr/bin/time", "-f", "%M", "/bin/true"], stdout=null,
                             stderr=subprocess.PIPE, text=True, check=True).stderr
    return int(out.split()[-1])


class Comparison:
    def __init__(self, a, b):
        self.a = a
        self.b = b
        self.a_runs = []
        self.b_runs = []
        self.note = ""

    @property
    def ratios(self):
        return [ra.wall / rb.wall for ra, rb in zip(self.a_runs, self.b_runs)
                if not ra.timed_out and not rb.timed_out]

    @property
    def cpu_ratios(self):
        return [ra.cpu / rb.cpu for ra, rb in zip(self.a_runs, self.b_runs)
                if not ra.timed_out and not rb.timed_out and rb.cpu > 0]

    @property
    def timed_out(self):
        return any(r.timed_out for r in self.a_runs + self.b_runs)


class Bench:
    def __init__(self, args):
        self.args = args
        self.comparisons = []
        self.log = []
        self.problems = []

    def say(self, text):
        print(text, file=sys.stderr, flush=True)

    def check(self, run, command):
        if run.timed_out:
            return
        if run.status != 0:
            self.problems.append(f"{command.name}: exit status {run.status}")
        elif command.name.startswith("zevrin"):
            case = command.case
            with open(case.target, "rb") as out, open(case.original, "rb") as before:
                if out.read() == before.read():
                    self.problems.append(f"{command.name}: the target did not change")

    def compare(self, a, b, pairs, warmup=True):
        """A B A B ...; stops early once a run has timed out."""
        comparison = Comparison(a, b)
        timeout = self.args.timeout
        if warmup:
            for command in (a, b):
                run = run_once(command, timeout)
                self.check(run, command)
                if run.timed_out:
                    comparison.note = f"{command.name} took over {command.timeout or timeout:g} s"
                    (comparison.a_runs if command is a else comparison.b_runs).append(run)
                    self.comparisons.append(comparison)
                    self.say(f"  {a.name} vs {b.name}: {comparison.note}")
                    return comparison
        for _ in range(pairs):
            ra = run_once(a, timeout)
            self.check(ra, a)
            rb = run_once(b, timeout) if not ra.timed_out else None
            if rb is not None:
                self.check(rb, b)
            comparison.a_runs.append(ra)
            if rb is not None:
                comparison.b_runs.append(rb)
            if ra.timed_out or (rb is not None and rb.timed_out):
                slow = a if ra.timed_out else b
                comparison.note = f"{slow.name} took over {slow.timeout or timeout:g} s"
                break
        self.comparisons.append(comparison)
        ratios = comparison.ratios
        shown = f"median ratio {statistics.median(ratios):.3g}" if ratios else comparison.note
        self.say(f"  {a.name} vs {b.name}: {shown} ({len(ratios)} pairs)")
        return comparison


def cpu_ratio_text(comparison, invert=False):
    ratios = comparison.cpu_ratios
    if invert:
        ratios = [1 / r for r in ratios if r > 0]
    return f"{statistics.median(ratios):.3g}x" if ratios else ""


def ratio_text(comparison, invert=False, unit="x"):
    ratios = comparison.ratios
    if invert:
        ratios = [1 / r for r in ratios]
    if not ratios:
        if comparison.a_runs and comparison.a_runs[0].timed_out and comparison.b_runs:
            bound = comparison.a_runs[0].wall / statistics.median(r.wall for r in comparison.b_runs)
            if invert:
                return f"under {1 / bound:.3g}{unit} ({comparison.note})"
            return f"over {bound:.3g}{unit} ({comparison.note})"
        return comparison.note or "not measured"
    median = statistics.median(ratios)
    pairs = len(ratios)
    if pairs == 1:
        return f"{median:.3g}{unit} (1 pair)"
    return f"{median:.3g}{unit} ({min(ratios):.3g}–{max(ratios):.3g}, {pairs} pairs)"


def build_line():
    try:
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "src"],
                               capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""
    return f"zevrin built from commit {commit}{' with local changes under src/' if dirty else ''}."


def machine_line():
    cores = len(os.sched_getaffinity(0))
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = ""
    try:
        with open("/proc/meminfo") as f:
            kib = int(f.readline().split()[1])
            memory = f", {kib / 1024 / 1024:.0f} GiB"
    except (OSError, ValueError, IndexError):
        pass
    fs = ""
    try:
        fs = subprocess.run(["df", "--output=fstype", ROOT], capture_output=True,
                            text=True, check=True).stdout.split()[-1]
        fs = f", {fs} file system"
    except (OSError, subprocess.CalledProcessError):
        pass
    return (f"{cores} cores{' (' + model + ')' if model else ''}{memory}, "
            f"{platform.system()} {platform.release()}{fs}")


def main(argv=None):
    parser = argparse.ArgumentParser(description="zevrin benchmark")
    parser.add_argument("--zevrin", help="the zevrin binary to measure")
    parser.add_argument("--floor", help="the floor program (bench/floor.cpp) to measure beside")
    parser.add_argument("--baselines-only", action="store_true",
                        help="measure only copy-and-sync against crudini (no zevrin)")
    parser.add_argument("--quick", action="store_true",
                        help="3 pairs per figure and crudini only once, on the 7 MB pair")
    parser.add_argument("--pairs", type=int, default=None,
                        help="pairs per figure (default 9, 3 with --quick)")
    parser.add_argument("--wine-exe", help="Zevrin.exe, to measure under Wine (bench/wine.sh)")
    parser.add_argument("--wine-floor", help="the Win32 floor program (bench/floor_win.cpp)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=120.0,
                        help="seconds one run of zevrin or copy-and-sync may take before it is "
                        "stopped (crudini: %d s)" % CRUDINI_TIMEOUT)
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "bench"),
                        help="where the generated inputs go")
    args = parser.parse_args(argv)
    wine_only = bool(args.wine_exe and args.wine_floor and not args.zevrin)
    if not args.baselines_only and not args.zevrin and not wine_only:
        parser.error("--zevrin is required unless --baselines-only or --wine-exe and --wine-floor")
    pairs = args.pairs or (3 if args.quick else 9)
    crudini_pairs = {7: 1 if args.quick else 3, 70: 0 if args.quick else 1}

    bench = Bench(args)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)

    cases = {}

    def case(size_mb, vendor_sections=None, load_only=False, **extra):
        key = (size_mb, vendor_sections, load_only, tuple(sorted(extra.items())))
        if key not in cases:
            c = Case(work, args.seed, size_mb, vendor_sections, load_only, **extra)
            bench.say(f"generating {c.name}")
            c.generate()
            if args.zevrin and not args.baselines_only:
                c.install(os.path.abspath(args.zevrin))
            if args.wine_exe:
                c.install_exe(os.path.abspath(args.wine_exe))
            cases[key] = c
        return cases[key]

    rows = []
    details = []

    if wine_only:
        # Zevrin.exe under Wine against a floor of the same Win32 calls, and
        # what the hidden window that a run creates costs under Wine.
        small = case(0, ids="small")
        floor = os.path.abspath(args.wine_floor)
        label = (f"{small.stats['target_bytes'] / 1000:.0f} KB target, "
                 f"{small.stats['source_bytes'] / 1000:.0f} KB source, "
                 f"{small.stats['catalogue_lines']}-line catalogue, under Wine")
        for name, b, goal in (("`Zevrin.exe` / Win32 floor of a whole run", small.wine_floor_cmd(floor), ""),
                              ("`Zevrin.exe` / Win32 floor with a hidden window",
                               small.wine_floor_cmd(floor, window=True), "")):
            bench.say(f"{small.name}: {name}")
            cmp_ = bench.compare(small.wine_zevrin_cmd(), b, pairs)
            rows.append((name, label, ratio_text(cmp_), cpu_ratio_text(cmp_), goal))
        bench.say(f"{small.name}: the hidden window under Wine")
        cmp_ = bench.compare(small.wine_floor_cmd(floor, window=True), small.wine_floor_cmd(floor), pairs)
        rows.append(("Win32 floor with a hidden window / without", label, ratio_text(cmp_),
                     cpu_ratio_text(cmp_), "none (Wine's own cost)"))
    elif args.baselines_only:
        for size in MAIN_SIZES:
            c = case(size)
            if crudini_pairs[size] == 0:
                continue
            bench.say(f"{c.name}: crudini vs copy-and-sync")
            cmp_ = bench.compare(c.crudini_cmd(), c.copy_sync_cmd(), crudini_pairs[size],
                                 warmup=False)
            rows.append((f"`crudini --merge` / copy-and-sync", size_label(size),
                         ratio_text(cmp_), cpu_ratio_text(cmp_), ""))
    else:
        floor = os.path.abspath(args.floor) if args.floor else None
        # The pairs of every kind, each against copy-and-sync and the floor.
        kinds = [
            ("7 MB", case(7), "at most 1.5x"),
            ("70 MB", case(70), "at most 2.0x"),
            ("7 MB mostly vendor", case(7, mix="vendor"), "at most 1.8x"),
            ("7 MB mostly foreign", case(7, mix="foreign"), "at most 1.3x"),
            ("10 MB mostly vendor, 100,000 source vendor entries", case(10, mix="vendor"),
             "linear: near the 7 MB mostly vendor pair"),
            ("7 MB, catalogue of 100,000 ids", case(7, catalogue_ids=100000),
             "near the 7 MB pair"),
        ]
        for label, c, goal in kinds:
            bench.say(f"{c.name}: zevrin vs copy-and-sync")
            cmp_ = bench.compare(c.zevrin_cmd(), c.copy_sync_cmd(), pairs)
            rows.append(("zevrin / copy-and-sync", label, ratio_text(cmp_), cpu_ratio_text(cmp_), goal))
        # Vendor-heavy pairs whose catalogue holds every id, against copying
        # every byte the run reads.
        for count, goal in ((100000, "at most 2.0x"), (800000, "at most 2.5x")):
            c = case(0, ids=f"catalogued-{count}")
            label = (f"{c.stats['pair_bytes'] / 1e6:.2g} MB vendor-heavy pair, catalogue of every id "
                     f"({count:,} ids, {c.stats['catalogue_bytes'] / 1e6:.2g} MB)")
            bench.say(f"{c.name}: zevrin vs copy-and-sync of every input")
            cmp_ = bench.compare(c.zevrin_cmd(), c.copy_all_sync_cmd(), pairs)
            rows.append(("zevrin / copy-and-sync of every input", label, ratio_text(cmp_),
                         cpu_ratio_text(cmp_), goal))
        if floor:
            small = case(0, ids="small")
            bench.say(f"{small.name}: zevrin vs the floor of a whole run")
            cmp_ = bench.compare(small.zevrin_cmd(), small.floor_run_cmd(floor), pairs)
            rows.append(("zevrin / floor of a whole run (`floor --run`)",
                         f"{small.stats['target_bytes'] / 1000:.0f} KB target, "
                         f"{small.stats['source_bytes'] / 1000:.0f} KB source, "
                         f"{small.stats['catalogue_lines']}-line catalogue",
                         ratio_text(cmp_), cpu_ratio_text(cmp_), "at most 1.3x"))
            for label, c, goal in kinds:
                bench.say(f"{c.name}: zevrin vs floor")
                cmp_ = bench.compare(c.zevrin_cmd(), c.floor_cmd(floor), pairs)
                rows.append(("zevrin / floor", label, ratio_text(cmp_), cpu_ratio_text(cmp_), ""))
            for size in MAIN_SIZES:
                c = case(size)
                bench.say(f"{c.name}: floor vs copy-and-sync")
                cmp_ = bench.compare(c.floor_cmd(floor), c.copy_sync_cmd(), pairs)
                rows.append(("floor / copy-and-sync", size_label(size), ratio_text(cmp_),
                             cpu_ratio_text(cmp_), "none (the floor of a streaming merge)"))
        for size in MAIN_SIZES:
            c = case(size)
            bench.say(f"{c.name}: zevrin removal vs zevrin merge")
            cmp_ = bench.compare(c.zevrin_removal_cmd(), c.zevrin_cmd(), pairs)
            rows.append(("zevrin removal / merge", size_label(size), ratio_text(cmp_),
                         cpu_ratio_text(cmp_), "at most 1.0x"))
        for size in MAIN_SIZES:
            c = case(size)
            if crudini_pairs[size] == 0:
                rows.append(("`crudini --merge` / zevrin", size_label(size),
                             "not run (--quick)", "", ""))
                continue
            bench.say(f"{c.name}: crudini vs zevrin")
            cmp_ = bench.compare(c.zevrin_cmd(), c.crudini_cmd(), crudini_pairs[size],
                                 warmup=False)
            rows.append(("`crudini --merge` / zevrin", size_label(size),
                         ratio_text(cmp_, invert=True), cpu_ratio_text(cmp_, invert=True),
                         "none (bounded by its own distance from copy-and-sync)"))
        for small, big in zip(DOUBLING_SIZES, DOUBLING_SIZES[1:]):
            a, b = case(big), case(small)
            bench.say(f"doubling {small:g} -> {big:g} MB")
            cmp_ = bench.compare(a.zevrin_cmd(), b.zevrin_cmd(), pairs)
            rows.append((f"zevrin, {size_label(big)} / {size_label(small)}", "doubling",
                         ratio_text(cmp_), cpu_ratio_text(cmp_), "at most 2.2x"))
        base = case(VENDOR_SERIES_SIZE, VENDOR_COUNTS[0])
        for count in VENDOR_COUNTS[1:]:
            c = case(VENDOR_SERIES_SIZE, count)
            bench.say(f"vendor sections {VENDOR_COUNTS[0]} -> {count}")
            cmp_ = bench.compare(c.zevrin_cmd(), base.zevrin_cmd(), pairs)
            rows.append((f"zevrin, {count:,} / {VENDOR_COUNTS[0]} vendor sections",
                         size_label(VENDOR_SERIES_SIZE), ratio_text(cmp_), cpu_ratio_text(cmp_),
                         "at most 1.5x" if count == VENDOR_COUNTS[-1] else ""))
        # A large catalogue: loading it (one-line source and target) and
        # using it, against the usual one.
        small_load, big_load = case(7, load_only=True), case(7, catalogue_ids=100000, load_only=True)
        per_id = big_load.stats["catalogue_lines"] / small_load.stats["catalogue_lines"]
        bench.say("catalogue load: 100,000 vs 18,000 ids")
        cmp_ = bench.compare(big_load.zevrin_cmd(), small_load.zevrin_cmd(), pairs)
        rows.append((f"zevrin, loading {big_load.stats['catalogue_lines']:,} / "
                     f"{small_load.stats['catalogue_lines']:,} catalogue ids", "one-line source",
                     ratio_text(cmp_), cpu_ratio_text(cmp_),
                     f"at most {per_id:.2g}x (no more per id)"))
        small_load = case(0, ids="catalogued-100000", load_only=True)
        big_load = case(0, ids="catalogued-1000000", load_only=True)
        bench.say("catalogue load: 1,000,000 vs 100,000 ids")
        cmp_ = bench.compare(big_load.zevrin_cmd(), small_load.zevrin_cmd(), pairs)
        rows.append((f"zevrin, loading {big_load.stats['catalogue_lines']:,} / "
                     f"{small_load.stats['catalogue_lines']:,} catalogue ids", "one-line source",
                     ratio_text(cmp_), cpu_ratio_text(cmp_), "at most 10x (no more per id)"))
        bench.say("catalogue of 100,000 ids vs 18,000 ids, 7 MB pair")
        cmp_ = bench.compare(case(7, catalogue_ids=100000).zevrin_cmd(), case(7).zevrin_cmd(), pairs)
        rows.append(("zevrin, catalogue of 100,000 / 18,000 ids", "7 MB", ratio_text(cmp_),
                     cpu_ratio_text(cmp_), ""))
        # Crafted ids: 100,000 ids whose unkeyed hashes share their low 16
        # bits, against ids of the same shape that do not.
        crafted, ordinary = case(0, ids="crafted"), case(0, ids="ordinary")
        bench.say("crafted vs ordinary ids")
        cmp_ = bench.compare(crafted.zevrin_cmd(), ordinary.zevrin_cmd(), pairs)
        rows.append(("zevrin, crafted / ordinary ids", "100,000 16-byte ids", ratio_text(cmp_),
                     cpu_ratio_text(cmp_), "at most 2x"))
        # The selection rule: twice the selection names and twice the
        # components (and ids) cost twice the time, where their product
        # would cost four times.
        many, half = case(0, ids="selection-10000"), case(0, ids="selection-5000")
        bench.say("selection names and components doubled")
        cmp_ = bench.compare(many.zevrin_cmd(), half.zevrin_cmd(), pairs)
        rows.append(("zevrin, 10,000 × 40,000 / 5,000 × 20,000", "selection names × components",
                     ratio_text(cmp_), cpu_ratio_text(cmp_), "at most 2.2x (linear; the product is 4x)"))
        floor_kib = time_floor_kib()

        def memory_row(c, label, runs):
            peak = peak_memory_kib(c.zevrin_cmd(), runs)
            bound = memory_bound(c)
            rows.append(("zevrin peak memory (max RSS)", label,
                         f"{peak / 1024:.1f} MiB (floor of the measure: {floor_kib / 1024:.1f} MiB)", "",
                         f"below the bound for its inputs, {bound / 1048576:.1f} MiB"))

        runs = 1 if args.quick else 3
        bench.say("peak memory")
        memory_row(case(MAIN_SIZES[-1]), size_label(MAIN_SIZES[-1]), runs)
        memory_row(case(24, ids="short"), "24 MB of short ids", runs)
        memory_row(crafted, "100,000 crafted ids", runs)
        memory_row(case(0, ids="catalogued-800000"), "catalogue of every id, 800,000 ids", runs)

    for comp in bench.comparisons:
        for cmd, runs in ((comp.a, comp.a_runs), (comp.b, comp.b_runs)):
            done = [r for r in runs if not r.timed_out]
            if done:
                details.append((cmd.name, f"{statistics.median(r.wall for r in done) * 1000:.1f} ms",
                                f"{statistics.median(r.cpu for r in done) * 1000:.1f} ms",
                                len(done)))

    out = []
    out.append(f"Machine: {machine_line()}.")
    if not args.baselines_only and build_line():
        out.append(build_line())
    out.append("")
    out.append("| Measure | Input | Wall time: median of pairwise ratios (min–max, pairs) "
               "| CPU time: median ratio | Goal |")
    out.append("|---|---|---|---|---|")
    for row in rows:
        out.append("| " + " | ".join(row) + " |")
    out.append("")
    out.append("Each ratio is A/B of one pair of runs made in turn (A B A B ...); "
               "a fresh copy of the target is made and synced before every run, outside the clock. "
               "copy-and-sync is `cat SOURCE TARGET > OUT && sync OUT`. "
               "MB = 1,000,000 bytes of source plus target.")
    if crudini_pairs[70] == 1 and not wine_only:
        out.append("crudini is slow: it runs 3 times on the 7 MB pair and once on the 70 MB pair.")
    table = "\n".join(out)
    print(table)

    inputs = []
    for c in cases.values():
        s = c.stats
        inputs.append(f"| {c.name} | {s['pair_bytes']:,} | {s['source_sections']:,} / "
                      f"{s['target_sections']:,} | {s['source_vendor_sections']:,} | "
                      f"{s['mean_entries_per_vendor_section']:g} | "
                      f"{s['source_lines'] + s['target_lines']:,} |")
    extra = ["", "Inputs (seed %d):" % args.seed, "",
             "| Case | Pair bytes | Sections (source / target) | Source vendor sections "
             "| Entries per vendor section | Lines |", "|---|---|---|---|---|---|"] + inputs
    extra += ["", "For the record, medians of the runs above (absolute times drift with the "
              "machine; quote the ratios):", "",
              "| Command | Median wall time | Median CPU time (user + system) | Runs |",
              "|---|---|---|---|"]
    extra += [f"| {n} | {t} | {m} | {k} |" for n, t, m, k in details]
    if bench.problems:
        extra += ["", "Problems:"] + [f"- {p}" for p in sorted(set(bench.problems))]
    print("\n".join(extra))

    with open(os.path.join(work, "results.md"), "w") as f:
        f.write(table + "\n" + "\n".join(extra) + "\n")
    with open(os.path.join(work, "results.json"), "w") as f:
        json.dump({
            "comparisons": [{
                "a": comp.a.name, "b": comp.b.name,
                "a_wall": [r.wall for r in comp.a_runs],
                "b_wall": [r.wall for r in comp.b_runs],
                "a_cpu": [r.cpu for r in comp.a_runs],
                "b_cpu": [r.cpu for r in comp.b_runs],
                "ratios": comp.ratios, "note": comp.note,
            } for comp in bench.comparisons],
            "cases": {c.name: c.stats for c in cases.values()},
            "problems": bench.problems,
        }, f, indent=1)
    return 1 if bench.problems else 0


if __name__ == "__main__":
    sys.exit(main())
