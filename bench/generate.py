#!/usr/bin/env python3
"""Generates one benchmark case for zevrin from a seed.

A case is the four inputs of one run, written into one directory:

  source.ini     the product's registration file
  target.ini     the filter manager's registration file (kept untouched by
                 the benchmark, which copies it before every run)
  Zevrin.dat     the filter catalogue: "FLT01234, Component Name" lines
  selection.txt  the selection list: "Component Name,anything" lines
  stats.json     what was generated: sizes, section and line counts, the
                 bytes of the vendor key lines, how the source's vendor
                 entries should fare

The shape follows what a filter manager collects over the years:

  * foreign sections (names without the vendor word), a few to a dozen key
    lines each; about a quarter of the source's foreign section names are
    also in the target, with older contents and sometimes another letter
    case;
  * vendor sections (names holding "ZANTO" in some letter case and
    position) of tens of entries each, "FilterNo<n>=FLT01234, file.flt, ..."
    lines whose filter ids come from a pool of product filters;
  * most source vendor sections also exist in the target, which already
    registers about half of their filter ids (with older values) plus some
    ids the source has dropped; the target also has vendor sections of
    older products that the source does not name;
  * a catalogue that maps most of the pool to components, and a selection
    list that picks about a third of the components.

The pair size (source plus target, in bytes; MB = 1,000,000 bytes) is met
to within one section.  The number of source vendor sections is given or
derived from the size (tens of entries each).  Vendor sections take about
half of the source's bytes whatever their number, so a series over the
number of vendor sections at one pair size changes only how the same
amount of vendor entries is grouped.

Lines end with CR LF; every line is far shorter than 1,000 bytes.  The
output depends only on the arguments: the same seed gives the same bytes.

  python3 generate.py --seed 1 --size-mb 7 --out build/bench/pair-7mb
  python3 generate.py --seed 1 --size-mb 7 --vendor-sections 10 --out ...
"""

import argparse
import hashlib
import json
import os
import random
import sys

SOURCE_SHARE = 0.47        # of the pair's bytes
VENDOR_SHARE = 0.50        # of the source's bytes in vendor sections
MEAN_ENTRIES = 40          # per vendor section when the count is derived
ENTRY_BYTES = 46           # about the length of one vendor key line
POOL_SIZE = 20000          # product filter ids
COMPONENTS = 240
SHARED_FOREIGN = 0.25      # of source foreign names also in the target
TARGET_HAS_VENDOR = 0.70   # of source vendor names also in the target
KNOWN_IDS = 0.50           # of a shared section's source ids the target has
STALE_IDS = 0.30           # extra target ids per shared section, relative
OLD_VENDOR = 0.20          # target-only vendor sections, relative to source
DUPLICATE_VENDOR = 0.005   # source vendor names that head a second section
CATALOGUED = 0.85          # of the pool with a catalogue entry
SELECTED = 0.35            # of the components in the selection list

CRLF = "\r\n"

AREAS = ["Graphics", "Text", "Spreadsheet", "Presentation", "Drawing",
         "Database", "Mail", "Web", "Archive", "Audio", "Video", "CAD",
         "Font", "Scanner", "Chart", "Calendar", "Contact", "Vector",
         "Raster", "Markup"]
KINDS = ["Import", "Export", "Conversion", "Preview", "Index", "Thumbnail"]
EDITIONS = ["", " (Legacy)", " 2", " Plus"]
VENDORS = ["Acme", "Northwind", "Contoso", "Fabrikam", "Litware", "Tailspin",
           "Wingtip", "Adventure", "Proseware", "Lucerne"]
PRODUCTS = ["Text Converters", "Graphic Filters", "Shared Tools",
            "Proofing Tools", "Media Codecs", "Print Processors",
            "Shell Extensions", "Language Packs", "Spell Checkers"]
EXTENSIONS = ["bmp", "dib", "gif", "jpg", "png", "tif", "wmf", "emf", "doc",
              "rtf", "txt", "htm", "xml", "csv", "xls", "ppt", "pdf", "eps",
              "svg", "wav", "mp3", "avi", "zip", "cab", "dxf", "dwg"]
VENDOR_NAME_FORMS = [
    "ZANTO {area} Filters {n:05d}",
    "Zanto.{area}.{kind}.{n:05d}",
    "{area} {kind} (zanto) {n:05d}",
    "ZantoFilters\\{area}\\{kind} {n:05d}",
]


class Writer:
    """Collects CR LF lines and counts their bytes."""

    def __init__(self):
        self.parts = []
        self.size = 0
        self.lines = 0

    def line(self, text):
        self.parts.append(text)
        self.parts.append(CRLF)
        self.size += len(text) + 2
        self.lines += 1

    def save(self, path):
        with open(path, "wb") as out:
            out.write("".join(self.parts).encode("ascii"))


def section_bytes(name, lines):
    return len(name) + 4 + sum(len(line) + 2 for line in lines)


def recase(rng, name):
    form = rng.random()
    if form < 0.5:
        return name.upper()
    if form < 0.8:
        return name.lower()
    return name.swapcase()


def make_components(rng):
    names = []
    for area in AREAS:
        for kind in KINDS:
            for edition in EDITIONS:
                names.append(f"{area} {kind} Filters{edition}")
    rng.shuffle(names)
    return names[:COMPONENTS]


def make_pool(rng, components):
    numbers = rng.sample(range(100000), POOL_SIZE)
    pool = []
    for number in numbers:
        fid = f"FLT{number:05d}"
        pool.append({
            "id": fid,
            "file": f"zf{number:05d}.flt",
            "ext": rng.choice(EXTENSIONS),
            "flags": rng.randrange(1, 64),
            "component": rng.choice(components),
        })
    return pool


def vendor_value(rng, flt, old=False):
    filename = flt["file"].replace(".flt", "-old.flt") if old else flt["file"]
    sep = rng.choice([", ", ",", " , "])
    return (f"{flt['id']}{sep}{filename}, {flt['ext']}, "
            f"0x{flt['flags']:04x}")


def vendor_key(rng, number):
    if rng.random() < 0.95:
        return f"FilterNo{number}"
    return rng.choice(["Filter", "Entry", "Flt"]) + str(number)


def vendor_lines(rng, entries, old=False):
    lines = []
    for number, flt in enumerate(entries, 1):
        lines.append(f"{vendor_key(rng, number)}={vendor_value(rng, flt, old)}")
    return lines


def foreign_lines(rng, vendor, number, old=False):
    stem = f"{vendor.lower()}{number:05d}"
    version = f"{rng.randrange(1, 12)}.{rng.randrange(0, 10)}"
    if old:
        version = f"0.{rng.randrange(1, 10)}"
    lines = [
        f"Path=C:\\Program Files\\Common Files\\{vendor}\\{stem}.dll",
        f"Name={vendor} {rng.choice(AREAS)} {rng.choice(KINDS)} {number}",
        f"Version={version}",
    ]
    optional = [
        lambda: "Extensions=" + " ".join(rng.sample(EXTENSIONS, rng.randrange(1, 5))),
        lambda: f"Flags=0x{rng.randrange(0, 65536):04x}",
        lambda: f"Clsid={{{rng.getrandbits(32):08X}-{rng.getrandbits(16):04X}-"
                f"{rng.getrandbits(16):04X}-{rng.getrandbits(64):016X}}}",
        lambda: f"Order={rng.randrange(0, 1000)}",
        lambda: f"Description={rng.choice(PRODUCTS)} for {rng.choice(AREAS)} files",
        lambda: f"Installed={2000 + rng.randrange(0, 25)}-{rng.randrange(1, 13):02d}"
                f"-{rng.randrange(1, 29):02d}",
        lambda: f"Language={rng.choice(['1033', '1031', '1036', '1040', '3082'])}",
        lambda: f"Helper=C:\\Windows\\System32\\{stem}h.exe /register",
        lambda: "; " + rng.choice(["kept by setup", "do not edit", "per machine"]),
    ]
    for make in rng.sample(optional, rng.randrange(1, len(optional) + 1)):
        lines.append(make())
    if rng.random() < 0.3:
        lines.append("")
    return lines


def foreign_name(rng, number):
    return f"{rng.choice(VENDORS)} {rng.choice(PRODUCTS)} {number:05d}"


def generate(seed, size_mb, vendor_count=None):
    rng = random.Random(seed)
    pair_bytes = int(size_mb * 1_000_000)
    source_budget = int(pair_bytes * SOURCE_SHARE)
    target_budget = pair_bytes - source_budget
    vendor_budget = int(source_budget * VENDOR_SHARE)
    if vendor_count is None:
        vendor_count = max(1, round(vendor_budget / (MEAN_ENTRIES * ENTRY_BYTES)))
    mean_entries = max(1.0, vendor_budget / (vendor_count * ENTRY_BYTES))

    components = make_components(rng)
    pool = make_pool(rng, components)

    # Source vendor sections: (name, entries).
    source_vendor = []
    for n in range(vendor_count):
        if source_vendor and rng.random() < DUPLICATE_VENDOR:
            earlier = rng.choice(source_vendor)[0]
            name = earlier if rng.random() < 0.5 else recase(rng, earlier)
        else:
            form = rng.choice(VENDOR_NAME_FORMS)
            name = form.format(area=rng.choice(AREAS), kind=rng.choice(KINDS), n=n)
        count = max(1, round(mean_entries * rng.uniform(0.5, 1.5)))
        if count <= len(pool):
            entries = rng.sample(pool, count)
        else:
            entries = [rng.choice(pool) for _ in range(count)]
        source_vendor.append((name, entries))

    # Target vendor sections: most source names again, with some of their
    # ids known, plus ids the product no longer ships.
    target_vendor = []
    known_ids = {}
    for name, entries in source_vendor:
        key = name.upper()
        if key in known_ids or rng.random() >= TARGET_HAS_VENDOR:
            continue
        known = [flt for flt in entries if rng.random() < KNOWN_IDS]
        stale_count = round(len(entries) * STALE_IDS)
        stale = [rng.choice(pool) for _ in range(stale_count)]
        old_entries = known + stale
        rng.shuffle(old_entries)
        known_ids[key] = {flt["id"] for flt in old_entries}
        target_name = name if rng.random() < 0.9 else recase(rng, name)
        target_vendor.append((target_name, vendor_lines(rng, old_entries, old=True)))
    for n in range(round(vendor_count * OLD_VENDOR)):
        count = max(1, round(mean_entries * rng.uniform(0.3, 1.0)))
        entries = [rng.choice(pool) for _ in range(count)]
        name = f"ZANTO Legacy {rng.choice(AREAS)} Filters {n:05d}"
        target_vendor.append((name, vendor_lines(rng, entries, old=True)))

    source_sections = [(name, vendor_lines(rng, entries)) for name, entries in source_vendor]
    source_size = sum(section_bytes(n, l) for n, l in source_sections)
    target_sections = list(target_vendor)
    target_size = sum(section_bytes(n, l) for n, l in target_sections)

    # Foreign sections fill both files up to their budgets; a quarter of the
    # source's also appear, older, in the target.
    number = 0
    shared = []
    while source_size < source_budget:
        name = foreign_name(rng, number)
        lines = foreign_lines(rng, name.split()[0], number)
        source_sections.append((name, lines))
        source_size += section_bytes(name, lines)
        if rng.random() < SHARED_FOREIGN:
            shared.append((name, number))
        number += 1
    for name, n in shared:
        target_name = name if rng.random() < 0.8 else recase(rng, name)
        lines = foreign_lines(rng, name.split()[0], n, old=True)
        target_sections.append((target_name, lines))
        target_size += section_bytes(target_name, lines)
    number += 50000
    while target_size < target_budget:
        name = foreign_name(rng, number)
        lines = foreign_lines(rng, name.split()[0], number)
        target_sections.append((name, lines))
        target_size += section_bytes(name, lines)
        number += 1

    rng.shuffle(source_sections)
    rng.shuffle(target_sections)

    source = Writer()
    source.line("; Registrations shipped with the product")
    for name, lines in source_sections:
        source.line(f"[{name}]")
        for line in lines:
            source.line(line)
    target = Writer()
    target.line("; Filter manager registrations")
    target.line("; collected by setup programs, do not edit by hand")
    target.line("")
    for name, lines in target_sections:
        target.line(f"[{name}]" if rng.random() < 0.97 else f"[ {name} ]")
        for line in lines:
            target.line(line)

    # Catalogue and selection list.
    catalogue = Writer()
    for flt in pool:
        if rng.random() < CATALOGUED:
            sep = rng.choice([", ", ",", " , "])
            catalogue.line(f"{flt['id']}{sep}{flt['component']}")
    for _ in range(POOL_SIZE // 20):
        catalogue.line(f"FLT{rng.randrange(100000, 1000000)}, {rng.choice(components)}")
    selected = rng.sample(components, round(COMPONENTS * SELECTED))
    selection = Writer()
    selection.line("; components chosen in setup")
    for comp in selected:
        form = rng.random()
        if form < 0.6:
            selection.line(f"{comp},1")
        elif form < 0.8:
            selection.line(f"{comp} (recommended),yes,{rng.randrange(1, 100)}")
        else:
            selection.line(f"{comp.upper()},selected")

    # What the merge should do with the source's vendor entries (each
    # section on its own; a name that heads two sections is not merged).
    catalogued = {}
    for part in catalogue.parts[::2]:
        fid, _, comp = part.partition(",")
        catalogued[fid.strip()] = comp.strip()
    selected_upper = [line.partition(",")[0].upper() for line in selection.parts[::2]
                      if "," in line]
    fate = {"known": 0, "selected": 0, "dropped": 0}
    for name, entries in source_vendor:
        known = known_ids.get(name.upper(), set())
        for flt in entries:
            comp = catalogued.get(flt["id"], "").upper()
            if flt["id"] in known:
                fate["known"] += 1
            elif comp and any(comp in item for item in selected_upper):
                fate["selected"] += 1
            else:
                fate["dropped"] += 1

    def vendor_key_bytes(sections):
        return sum(len(line) + 2 for name, lines in sections if "ZANTO" in name.upper()
                   for line in lines if line)

    stats = {
        "seed": seed,
        "size_mb": size_mb,
        "pair_bytes": source.size + target.size,
        "source_bytes": source.size,
        "target_bytes": target.size,
        "source_lines": source.lines,
        "target_lines": target.lines,
        "source_sections": len(source_sections),
        "target_sections": len(target_sections),
        "source_vendor_sections": len(source_vendor),
        "target_vendor_sections": len(target_vendor),
        "mean_entries_per_vendor_section": round(mean_entries, 1),
        "source_vendor_key_bytes": vendor_key_bytes(source_sections),
        "target_vendor_key_bytes": vendor_key_bytes(target_sections),
        "catalogue_lines": catalogue.lines,
        "selection_lines": selection.lines,
        "source_vendor_entries": fate,
    }
    return source, target, catalogue, selection, stats


def stamp(seed, size_mb, vendor_count):
    with open(os.path.abspath(__file__), "rb") as me:
        digest = hashlib.sha256(me.read()).hexdigest()[:16]
    return f"{digest} seed={seed} size_mb={size_mb} vendor_sections={vendor_count}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--size-mb", type=float, required=True,
                        help="source plus target, in units of 1,000,000 bytes")
    parser.add_argument("--vendor-sections", type=int, default=None,
                        help="source vendor sections (default: from the size)")
    parser.add_argument("--out", required=True, help="directory to write")
    parser.add_argument("--force", action="store_true",
                        help="write even when the directory already holds this case")
    args = parser.parse_args(argv)

    os.makedirs(args.out, exist_ok=True)
    stamp_path = os.path.join(args.out, "case.stamp")
    wanted = stamp(args.seed, args.size_mb, args.vendor_sections)
    if not args.force and os.path.exists(stamp_path):
        with open(stamp_path) as f:
            if f.read() == wanted:
                return 0
    if os.path.exists(stamp_path):
        os.remove(stamp_path)

    source, target, catalogue, selection, stats = generate(
        args.seed, args.size_mb, args.vendor_sections)
    source.save(os.path.join(args.out, "source.ini"))
    target.save(os.path.join(args.out, "target.ini"))
    catalogue.save(os.path.join(args.out, "Zevrin.dat"))
    selection.save(os.path.join(args.out, "selection.txt"))
    with open(os.path.join(args.out, "stats.json"), "w") as f:
        json.dump(stats, f, indent=1)
        f.write("\n")
    with open(stamp_path, "w") as f:
        f.write(wanted)
    return 0


if __name__ == "__main__":
    sys.exit(main())
