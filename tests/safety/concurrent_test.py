#!/usr/bin/env python3
"""Overlapping runs: different products merged into one target at once.

Each product has foreign sections and a vendor section of its own; the
program's Zevrin.dat (in a program directory of the test's own) maps each
product's ids to its components, and one selection list selects them.  At
2, 4 and 8 runs at a time, several rounds each, the target must end up
exactly as the runs applied one after another in some order give it: the
target's own lines, then each product's block (its foreign sections and its
rebuilt vendor section) once and whole.  Half the runs name the target
through a link in another directory, so runs that reach one file by
different paths take turns too; one round starts with neither the target
nor its directory there.  Nothing may be left beside the target or in the
temporary directory.

Installs and removals (/REMOVE) of different products into one target at
once end the same way: the target's own lines, the blocks of the products
installed before that no run removed, where they stood, then each newly
installed product's block once and whole, in some order.

A run that holds the lock and is then killed must not keep the next one
out: the next run waits while the first is stopped, goes on once it is
killed, and the target then holds the next run's merge alone.

    tests/safety/concurrent_test.py [ROUNDS]     default 5 rounds per level
"""
import os
import re
import signal
import subprocess
import sys
import time

import harness as h

LEVELS = (2, 4, 8)
# Large enough that a run's reading, writing and syncing overlap the others'.
FOREIGN_LINES = 3000


def serial_order(result, blocks, base):
    """The order of the products whose blocks, appended one after another to
    the base target, give `result`; None when no order does."""
    if not result.startswith(base):
        return None
    rest = result[len(base):]
    order = []
    remaining = dict(blocks)
    while rest:
        for k, block in remaining.items():
            if rest.startswith(block):
                order.append(k)
                rest = rest[len(block):]
                del remaining[k]
                break
        else:
            return None
    return order if not remaining else None


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    checks = h.Checks("overlapping runs")
    with h.Scratch("zevrin-concurrent.") as scratch:
        products = range(1, max(LEVELS) + 1)
        exe = h.install(scratch.dir("program"), "".join(h.product_catalogue(k) for k in products))
        inputs = scratch.dir("in")
        selection = h.write(os.path.join(inputs, "selection.txt"), "".join(h.product_selection(k) for k in products))
        sources = {k: h.write(os.path.join(inputs, f"product{k}.ini"), h.product_source(k, FOREIGN_LINES))
                   for k in products}
        blocks = {k: h.product_result(k, FOREIGN_LINES).encode() for k in products}
        out = scratch.dir("out")
        target = os.path.join(out, "registry.ini")
        links = scratch.dir("links")
        link = os.path.join(links, "registry.ini")
        os.symlink(target, link)

        log = os.path.join(scratch.dir("logs"), "runs.log")
        orders = set()
        rounds_run = [(level, round_) for level in LEVELS for round_ in range(rounds)] + [(max(LEVELS), "missing")]
        for level, round_ in rounds_run:
            checks.step(f"{level} runs at once, round {round_}")
            base = b""
            if round_ == "missing":
                # Every run makes the directory; the first one creates the
                # target.  (All name it directly: a link into a directory
                # that is not there names no file yet.)
                os.unlink(target)
                os.rmdir(out)
            else:
                base = h.write(target, h.BASE_TARGET) and h.BASE_TARGET.encode()
            # Every run also appends its block to one log.
            runs = [subprocess.Popen([exe, h.command(sources[k], link if k % 2 and base else target, selection,
                                                     f"/SILENT /LOG={log}")],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    for k in range(1, level + 1)]
            for k, proc in enumerate(runs, 1):
                output, _ = proc.communicate(timeout=120)
                checks.check(proc.returncode == 0 and not output,
                             f"{level} at once, round {round_}: run {k} exited {proc.returncode}, printed {output!r}")
            result = h.read(target)
            wanted = {k: blocks[k] for k in range(1, level + 1)}
            order = serial_order(result, wanted, base)
            if checks.check(order is not None,
                            f"{level} at once, round {round_}: the target is no serial order of the runs; "
                            f"products whose blocks are whole: "
                            f"{[k for k, b in wanted.items() if result.count(b) == 1]} of {sorted(wanted)}"):
                orders.add(tuple(order))
            checks.check(os.path.islink(link) and os.path.isfile(target) and not os.path.islink(target),
                         f"{level} at once, round {round_}: the target or its link changed kind")
            checks.check(h.leftovers(out, ["registry.ini"]) == [] and h.leftovers(links, ["registry.ini"]) == [],
                         f"{level} at once, round {round_}: left beside the target: "
                         f"{h.leftovers(out, ['registry.ini'])} {h.leftovers(links, ['registry.ini'])}")
            scratch.check_temp_empty(checks, f"{level} at once, round {round_}: ")
        # The blocks of runs at once never interleave: each is whole, from its
        # first line to its outcome.
        blocks_logged = h.read(log).decode("latin-1").split("\r\n\r\n")
        runs_made = sum(level for level, _ in rounds_run)
        checks.check(blocks_logged[-1] == "" and len(blocks_logged) - 1 == runs_made,
                     f"the log holds {len(blocks_logged) - 1} blocks for {runs_made} runs")
        for block in blocks_logged[:-1]:
            lines = block.split("\r\n")
            checks.check(lines[0].startswith("Zevrin 1.0 run at ") and lines[-1].startswith("  outcome: ") and
                         sum(line.startswith("Zevrin 1.0 run at ") for line in lines) == 1,
                         f"a block of the log is not whole: {lines[:2]} ... {lines[-1:]}")
        checks.note(f"{len(rounds_run)} rounds at {', '.join(map(str, LEVELS))} runs at once; "
                    f"{len(orders)} different serial orders seen")
        installs_and_removals(checks, exe, sources, selection, out, target, link, blocks, rounds)
        killed_lock_holder(checks, exe, sources, selection, inputs, out, target, blocks)
    checks.finish()


def installs_and_removals(checks, exe, sources, selection, out, target, link, blocks, rounds):
    installed = (1, 2, 3, 4)
    for round_ in range(rounds):
        removed = [k for k in installed if k % 2 == round_ % 2]
        kept = [k for k in installed if k not in removed]
        added = (5, 6, 7, 8)
        h.write(target, h.BASE_TARGET.encode() + b"".join(blocks[k] for k in installed))
        runs = [subprocess.Popen([exe, h.command(sources[k], link if k % 2 else target, selection,
                                                 "/SILENT /REMOVE" if k in removed else "/SILENT")],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                for k in sorted(removed + list(added))]
        for proc in runs:
            output, _ = proc.communicate(timeout=120)
            checks.check(proc.returncode == 0 and not output,
                         f"installs and removals, round {round_}: a run exited {proc.returncode}, printed {output!r}")
        base = h.BASE_TARGET.encode() + b"".join(blocks[k] for k in kept)
        order = serial_order(h.read(target), {k: blocks[k] for k in added}, base)
        checks.check(order is not None,
                     f"installs and removals, round {round_}: removing {removed} while installing {list(added)} "
                     f"gave no serial order of the runs")
        checks.check(h.leftovers(out, ["registry.ini"]) == [],
                     f"installs and removals, round {round_}: left beside the target: "
                     f"{h.leftovers(out, ['registry.ini'])}")
    checks.note(f"{rounds} rounds of 2 removals and 4 installs at once")


def killed_lock_holder(checks, exe, sources, selection, inputs, out, target, blocks):
    big = h.write(os.path.join(inputs, "big.ini"), h.product_source(1, 300000))
    h.write(target, h.BASE_TARGET)
    first = h.stopped_holding_the_lock([exe, h.command(big, target, selection)], out)
    if not checks.check(first.poll() is None, "killed lock holder: the first run ended before it could be stopped"):
        return
    second = subprocess.Popen([exe, h.command(sources[2], target, selection)])
    # Time enough for the second run to finish, were it not kept out.
    time.sleep(0.5)
    checks.check(second.poll() is None, "killed lock holder: the second run did not wait for the first")
    first.kill()
    first.wait()
    checks.check(second.wait(timeout=60) == 0, "killed lock holder: the second run failed")
    checks.check(h.read(target) == h.BASE_TARGET.encode() + blocks[2],
                 "killed lock holder: the target is not the second run's merge alone")
    # The killed run cannot clean up: its work file may stay, and only it.
    left = h.leftovers(out, ["registry.ini"])
    checks.check(len(left) <= 1 and all(re.fullmatch(r"[0-9]{5}", n) for n in left),
                 f"killed lock holder: left beside the target: {left}")
    for name in left:
        os.unlink(os.path.join(out, name))


if __name__ == "__main__":
    main()
