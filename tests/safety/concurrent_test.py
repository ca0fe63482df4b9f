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
different paths take turns too.  Nothing may be left beside the target or
in the temporary directory.

    tests/safety/concurrent_test.py [ROUNDS]     default 3 rounds per level
"""
import os
import subprocess
import sys

import harness as h

LEVELS = (2, 4, 8)
# Large enough that a run's reading, writing and syncing overlap the others'.
FOREIGN_LINES = 3000


def serial_order(result, blocks):
    """The order of the products whose blocks, appended one after another to
    the base target, give `result`; None when no order does."""
    base = h.BASE_TARGET.encode()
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
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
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

        orders = set()
        for level in LEVELS:
            for round_ in range(rounds):
                h.write(target, h.BASE_TARGET)
                runs = [subprocess.Popen([exe, h.command(sources[k], link if k % 2 else target, selection)],
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                        for k in range(1, level + 1)]
                for k, proc in enumerate(runs, 1):
                    output, _ = proc.communicate(timeout=120)
                    checks.check(proc.returncode == 0 and not output,
                                 f"{level} at once, round {round_}: run {k} exited {proc.returncode}, printed {output!r}")
                result = h.read(target)
                wanted = {k: blocks[k] for k in range(1, level + 1)}
                order = serial_order(result, wanted)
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
                checks.check(scratch.temp_is_empty(),
                             f"{level} at once, round {round_}: the temporary directory holds {os.listdir(scratch.tmp)}")
        checks.note(f"{len(LEVELS) * rounds} rounds at {', '.join(map(str, LEVELS))} runs at once; "
                    f"{len(orders)} different serial orders seen")
    checks.finish()


if __name__ == "__main__":
    main()
