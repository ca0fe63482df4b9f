#!/usr/bin/env python3
"""Writes a large merge input into a directory: target.ini, source.ini,
source-foreign.ini (the source without its vendor sections), Zevrin.dat and
selection.txt.

    make_large_input.py DIRECTORY [MEGABYTES]

The target and the source together come to about MEGABYTES (default 40).
The same arguments always give the same bytes.
"""
import os
import random
import sys


def main():
    out = sys.argv[1]
    megabytes = float(sys.argv[2]) if len(sys.argv) > 2 else 40.0
    rng = random.Random(20260105)
    os.makedirs(out, exist_ok=True)

    # Sections come to about 660 bytes each; three fifths of the bytes are
    # the target's.
    sections = int(megabytes * 1024 * 1024 * 0.6 / 660)
    components = ["Component %d" % n for n in range(200)]
    ids = ["F%05d" % n for n in range(20000)]

    def key_lines(prefix, count):
        return "".join("%s%d=value %d of %s, %s\r\n" % (prefix, k, rng.randrange(10**9), prefix, "x" * rng.randrange(8, 40))
                       for k in range(count))

    def vendor_entries(count, key):
        lines = []
        for k in range(count):
            lines.append("%s%d=%s, filter%d.flt, %s\r\n" % (key, k + 1, rng.choice(ids), k, "y" * rng.randrange(4, 30)))
        return "".join(lines)

    target = ["; filter manager registrations\r\n", "Version=7\r\n"]
    for n in range(sections):
        if n % 5 == 0:
            target.append("[ZANTO Group %d]\r\n" % (n // 5))
            target.append(vendor_entries(12, "FilterNo"))
        else:
            target.append("[Foreign %d]\r\n" % n)
            target.append(key_lines("Key", 12))
    target_text = "".join(target)

    foreign, vendor = [], []
    for n in range(0, int(sections * 0.7)):
        if n % 5 == 0:
            vendor.append("[zanto group %d]\r\n" % (n // 5) + vendor_entries(12, "Entry"))
        elif n % 3 == 0:
            foreign.append("[FOREIGN %d]\r\n" % n + key_lines("New", 10))
        else:
            foreign.append("[Fresh %d]\r\n" % n + key_lines("Fresh", 10))
    # Vendor and foreign sections interleaved in the source.
    source, vendor_left = [], list(vendor)
    for section in foreign:
        source.append(section)
        if vendor_left and rng.random() < 0.3:
            source.append(vendor_left.pop())
    source.extend(vendor_left)
    source_text = "".join(source)
    source_foreign_text = "".join(s for s in source if not s.lower().startswith("[zanto"))

    catalogue = "".join("%s, %s\r\n" % (i, rng.choice(components)) for i in ids)
    selection = "".join("%s Filters, %d\r\n" % (c, n) for n, c in enumerate(components) if n % 3 == 0)

    for name, text in [("target.ini", target_text), ("source.ini", source_text),
                       ("source-foreign.ini", source_foreign_text), ("Zevrin.dat", catalogue),
                       ("selection.txt", selection)]:
        with open(os.path.join(out, name), "wb") as f:
            f.write(text.encode("ascii"))


if __name__ == "__main__":
    main()
