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


def make_pool(rng, components, size=POOL_SIZE):
    numbers = rng.sample(range(100000), size)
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


# The share of the source's bytes in vendor sections, and of the target's
# (None: what the source's vendor sections bring to it), by --mix.
MIXES = {
    "half": (VENDOR_SHARE, None),
    "foreign": (0.02, None),
    "vendor": (0.98, 0.65),
}


def generate(seed, size_mb, vendor_count=None, mix="half", catalogue_ids=None):
    rng = random.Random(seed)
    pair_bytes = int(size_mb * 1_000_000)
    source_budget = int(pair_bytes * SOURCE_SHARE)
    target_budget = pair_bytes - source_budget
    vendor_share, target_vendor_share = MIXES[mix]
    vendor_budget = int(source_budget * vendor_share)
    if vendor_count is None:
        vendor_count = max(1, round(vendor_budget / (MEAN_ENTRIES * ENTRY_BYTES)))
    mean_entries = max(1.0, vendor_budget / (vendor_count * ENTRY_BYTES))

    components = make_components(rng)
    # A catalogue of more ids than the usual pool draws on a larger one.
    pool_size = POOL_SIZE if catalogue_ids is None else min(100000, max(POOL_SIZE, catalogue_ids))
    pool = make_pool(rng, components, pool_size)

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
    # A mostly-vendor target: more sections of older products.
    if target_vendor_share is not None:
        n = len(target_vendor)
        while target_size < target_budget * target_vendor_share:
            count = max(1, round(mean_entries * rng.uniform(0.3, 1.0)))
            entries = [rng.choice(pool) for _ in range(count)]
            name = f"ZANTO Legacy {rng.choice(AREAS)} Filters {n:05d}"
            lines = vendor_lines(rng, entries, old=True)
            target_sections.append((name, lines))
            target_size += section_bytes(name, lines)
            n += 1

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
    extra = POOL_SIZE // 20 if catalogue_ids is None else max(0, catalogue_ids - catalogue.lines)
    for _ in range(extra):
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

    def vendor_key_lines(sections):
        return sum(1 for name, lines in sections if "ZANTO" in name.upper()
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
        "vendor_key_lines": vendor_key_lines(source_sections) + vendor_key_lines(target_sections),
        "catalogue_lines": catalogue.lines,
        "selection_lines": selection.lines,
        "source_vendor_entries": fate,
    }
    return source, target, catalogue, selection, stats


# ---- Hostile ids -------------------------------------------------------------
#
# The unkeyed hash of the C++ library on 64-bit Linux (std::hash of a string:
# MurmurHash64A with seed 0xc70f6907) can be run backwards for a 16-byte
# text: for any wanted hash and any first 8 bytes it gives the last 8.  A
# table indexed by `hash & mask` then takes every such id to one of a few
# slots.  Keyed hashes are not moved by them.

M64 = (1 << 64) - 1
MURMUR_MUL = (0xc6a4a793 << 32) + 0x5bd1e995
MURMUR_SEED = 0xc70f6907
MURMUR_INVERSE = pow(MURMUR_MUL, -1, 1 << 64)
# Bytes an id may hold: no control byte (line ends, Ctrl-Z), comma,
# bracket, equals sign or blank (ids are compared exactly, never folded).
ID_BYTES = set(range(0x21, 0x100)) - set(b",[]=\x7f")


def shift_mix(v):
    return v ^ (v >> 47)  # its own inverse: 47 > 32


def murmur64(data, seed=MURMUR_SEED):
    """std::hash<std::string_view> of libstdc++ on 64-bit, for checks."""
    h = seed ^ ((len(data) * MURMUR_MUL) & M64)
    end = len(data) & ~7
    for i in range(0, end, 8):
        k = int.from_bytes(data[i:i + 8], "little")
        h = ((h ^ ((shift_mix((k * MURMUR_MUL) & M64) * MURMUR_MUL) & M64)) * MURMUR_MUL) & M64
    if len(data) & 7:
        k = int.from_bytes(data[end:], "little")
        h = ((h ^ k) * MURMUR_MUL) & M64
    h = shift_mix((shift_mix(h) * MURMUR_MUL) & M64)
    return h


def murmur_tail_for(prefix, wanted):
    """The 8 bytes that give prefix + them the hash `wanted` (16 bytes)."""
    h = MURMUR_SEED ^ ((16 * MURMUR_MUL) & M64)
    k = int.from_bytes(prefix, "little")
    h = ((h ^ ((shift_mix((k * MURMUR_MUL) & M64) * MURMUR_MUL) & M64)) * MURMUR_MUL) & M64
    h3 = shift_mix(wanted)
    h2 = shift_mix((h3 * MURMUR_INVERSE) & M64)
    d2 = ((h2 * MURMUR_INVERSE) & M64) ^ h
    k2 = (shift_mix((d2 * MURMUR_INVERSE) & M64) * MURMUR_INVERSE) & M64
    return k2.to_bytes(8, "little")


def hostile_ids(rng, count, crafted):
    """`count` distinct 16-byte ids; crafted: their hashes share the low 16 bits."""
    low = rng.getrandbits(16)
    ids = []
    seen = set()
    n = 0
    while len(ids) < count:
        prefix = f"ZX{n:06d}".encode("ascii")
        n += 1
        wanted = (rng.getrandbits(48) << 16) | (low if crafted else rng.getrandbits(16))
        tail = murmur_tail_for(prefix, wanted)
        if all(b in ID_BYTES for b in tail):
            fid = prefix + tail
            if fid not in seen:
                seen.add(fid)
                ids.append(fid)
    return ids


class BytesWriter(Writer):
    def save(self, path):
        with open(path, "wb") as out:
            out.write(b"".join(p if isinstance(p, bytes) else p.encode("ascii") for p in self.parts))


def vendor_sections(source, target, kind, ids, per_section):
    """Heads the target and, for each run of `per_section` ids, starts a
    section of the same name in the source and the target; yields the run."""
    target.line("; Filter manager registrations")
    for number, start in enumerate(range(0, len(ids), per_section)):
        name = f"ZANTO {kind} Filters {number:05d}"
        source.line(f"[{name}]")
        target.line(f"[{name}]")
        yield ids[start:start + per_section]


def vendor_pair_stats(source, target, sections, per_section):
    """The figures of a pair made only of `sections` vendor sections of the
    same names in both files."""
    return {
        "pair_bytes": source.size + target.size, "source_bytes": source.size,
        "target_bytes": target.size, "source_lines": source.lines, "target_lines": target.lines,
        "source_sections": sections, "target_sections": sections,
        "source_vendor_sections": sections, "target_vendor_sections": sections,
        "mean_entries_per_vendor_section": per_section,
    }


def generate_ids(seed, crafted, count=100000, per_section=40):
    """A source of vendor sections only, its ids crafted or ordinary."""
    rng = random.Random(seed)
    ids = hostile_ids(rng, count, crafted)
    components = make_components(rng)
    source, target, catalogue, selection = BytesWriter(), BytesWriter(), BytesWriter(), BytesWriter()
    sections = len(range(0, count, per_section))
    for section_ids in vendor_sections(source, target, "Hostile", ids, per_section):
        known = 1
        for number, fid in enumerate(section_ids, 1):
            line = b"FilterNo%d=" % number + fid + b", zf.flt, bmp"
            source.parts += [line, CRLF]
            source.size += len(line) + 2
            source.lines += 1
            if rng.random() < KNOWN_IDS:
                line = b"FilterNo%d=" % known + fid + b", old.flt"
                target.parts += [line, CRLF]
                target.size += len(line) + 2
                target.lines += 1
                known += 1
    for fid in ids:
        line = fid + b", " + rng.choice(components).encode("ascii")
        catalogue.parts += [line, CRLF]
        catalogue.size += len(line) + 2
        catalogue.lines += 1
    for comp in rng.sample(components, round(COMPONENTS * SELECTED)):
        selection.line(f"{comp},1")
    shared = len({murmur64(fid) & 0xFFFF for fid in ids})
    stats = {
        "seed": seed, "ids": "crafted" if crafted else "ordinary", "id_count": count,
        "distinct_low_16_bits_of_unkeyed_hash": shared,
        **vendor_pair_stats(source, target, sections, per_section),
        "vendor_key_bytes": source.size + target.size - 2 * sum(len(f"[ZANTO Hostile Filters {i:05d}]") + 2
                                                                for i in range(sections))
        - len("; Filter manager registrations") - 2,
        "vendor_key_lines": source.lines + target.lines - 2 * sections - 1,
        "catalogue_lines": catalogue.lines,
    }
    return source, target, catalogue, selection, stats


def generate_short_ids(seed, size_mb, per_section=100):
    """A source of short vendor ids only, about size_mb of them, and a
    target that knows half of them."""
    rng = random.Random(seed)
    budget = int(size_mb * 1_000_000)
    source, target, catalogue, selection = Writer(), Writer(), Writer(), Writer()
    digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"

    def short(n):
        text = ""
        while True:
            text = digits[n % 36] + text
            n //= 36
            if n == 0:
                return text

    n = 0
    sections = 0
    vendor_key_bytes = 0
    while source.size < budget:
        name = f"ZANTO S{sections}"
        sections += 1
        source.line(f"[{name}]")
        target.line(f"[{name}]")
        for number in range(1, per_section + 1):
            fid = short(n)
            n += 1
            line = f"F{number}={fid}"
            source.line(line)
            vendor_key_bytes += len(line) + 2
            if rng.random() < KNOWN_IDS:
                target.line(line)
                vendor_key_bytes += len(line) + 2
    components = make_components(rng)
    for i in range(0, n, 97):
        catalogue.line(f"{short(i)},{rng.choice(components)}")
    for comp in rng.sample(components, round(COMPONENTS * SELECTED)):
        selection.line(f"{comp},1")
    stats = {
        "seed": seed, "ids": "short", "id_count": n,
        **vendor_pair_stats(source, target, sections, per_section),
        "vendor_key_bytes": vendor_key_bytes,
        "vendor_key_lines": source.lines + target.lines - 2 * sections,
        "catalogue_lines": catalogue.lines,
    }
    return source, target, catalogue, selection, stats


def generate_selection(seed, names, per_section=40):
    """A catalogue of 4 x `names` distinct component names, one id each, a
    source that names every id once, and a selection list of `names` names
    of which one holds a component: the selection is decided for every
    component against every name."""
    rng = random.Random(seed)
    components = 4 * names
    source, target, catalogue, selection = Writer(), Writer(), Writer(), Writer()
    comps = [f"Component {i:05d} Filters" for i in range(components)]
    for i, comp in enumerate(comps):
        catalogue.line(f"ID{i:06d}, {comp}")
    for _ in range(names - 1):
        selection.line(f"Selected Component {rng.randrange(10 ** 9):09d} Filters Pack,1")
    selection.line(f"{comps[7]} Pack,1")
    sections = 0
    for start in range(0, components, per_section):
        source.line(f"[ZANTO Selection Filters {sections:05d}]")
        sections += 1
        for number, i in enumerate(range(start, min(start + per_section, components)), 1):
            source.line(f"FilterNo{number}=ID{i:06d}, zf{i:06d}.flt")
    target.line("[Other]")
    target.line("Key=1")
    stats = {
        "seed": seed, "ids": f"selection-{names}", "components": components, "selection_names": names,
        "pair_bytes": source.size + target.size, "source_bytes": source.size,
        "target_bytes": target.size, "source_lines": source.lines, "target_lines": target.lines,
        "source_sections": sections, "target_sections": 1,
        "source_vendor_sections": sections, "target_vendor_sections": 0,
        "mean_entries_per_vendor_section": per_section,
        "catalogue_lines": catalogue.lines,
    }
    return source, target, catalogue, selection, stats


def generate_catalogued(seed, count, per_section=2500):
    """A vendor-heavy pair whose catalogue holds every id: `count` distinct
    11-byte ids ("FLT" and 8 digits) in sections of `per_section` entries,
    the target's sections of the same names knowing half of them; the
    catalogue maps every id, in another order than the source's, to one of
    240 short component names, a third of them selected."""
    rng = random.Random(seed)
    ids = [f"FLT{n:08d}" for n in rng.sample(range(10 ** 8), count)]
    components = [f"Component {i:03d}" for i in range(COMPONENTS)]
    source, target, catalogue, selection = Writer(), Writer(), Writer(), Writer()
    sections = len(range(0, count, per_section))
    vendor_key_bytes = 0
    for section_ids in vendor_sections(source, target, "Catalogued", ids, per_section):
        known = 1
        for number, fid in enumerate(section_ids, 1):
            line = f"FilterNo{number}={fid}, zf{fid[3:]}.flt, bmp, 0x{rng.randrange(1, 64):04x}"
            source.line(line)
            vendor_key_bytes += len(line) + 2
            if rng.random() < KNOWN_IDS:
                line = f"FilterNo{known}={fid}, zf{fid[3:]}-old.flt, bmp"
                target.line(line)
                vendor_key_bytes += len(line) + 2
                known += 1
    order = list(range(count))
    rng.shuffle(order)
    for i in order:
        catalogue.line(f"{ids[i]}, {rng.choice(components)}")
    for comp in rng.sample(components, round(COMPONENTS * SELECTED)):
        selection.line(f"{comp},1")
    stats = {
        "seed": seed, "ids": f"catalogued-{count}", "id_count": count,
        **vendor_pair_stats(source, target, sections, per_section),
        "vendor_key_bytes": vendor_key_bytes,
        "vendor_key_lines": source.lines + target.lines - 2 * sections - 1,
        "catalogue_lines": catalogue.lines, "catalogue_bytes": catalogue.size,
    }
    return source, target, catalogue, selection, stats


def add_foreign_sections(rng, out, until, number):
    """Adds foreign sections, numbered from `number`, until `out` holds
    `until` bytes; returns the next number."""
    while out.size < until:
        name = foreign_name(rng, number)
        out.line(f"[{name}]")
        for line in foreign_lines(rng, name.split()[0], number):
            out.line(line)
        number += 1
    return number


def generate_small(seed):
    """A small run: a 10 KB target of foreign and vendor sections, a 2 KB
    source that replaces some of them and a 50-line catalogue."""
    rng = random.Random(seed)
    components = make_components(rng)
    pool = make_pool(rng, components, 50)
    source, target, catalogue, selection = Writer(), Writer(), Writer(), Writer()
    source.line("; Registrations shipped with the product")
    number = 0
    number = add_foreign_sections(rng, source, 1200, number)
    for n in range(2):
        source.line(f"[ZANTO Small Filters {n}]")
        for line in vendor_lines(rng, rng.sample(pool, 8)):
            source.line(line)
    target.line("; Filter manager registrations")
    target.line("[ZANTO Small Filters 0]")
    for line in vendor_lines(rng, rng.sample(pool, 6), old=True):
        target.line(line)
    number = add_foreign_sections(rng, target, 10000, number)
    for flt in pool:
        catalogue.line(f"{flt['id']}, {flt['component']}")
    for comp in rng.sample(components, round(COMPONENTS * SELECTED)):
        selection.line(f"{comp},1")
    stats = {
        "seed": seed, "ids": "small",
        "pair_bytes": source.size + target.size, "source_bytes": source.size,
        "target_bytes": target.size, "source_lines": source.lines, "target_lines": target.lines,
        "source_sections": number, "target_sections": number,
        "source_vendor_sections": 2, "target_vendor_sections": 1,
        "mean_entries_per_vendor_section": 8,
        "catalogue_lines": catalogue.lines, "catalogue_bytes": catalogue.size,
    }
    return source, target, catalogue, selection, stats


def stamp(args):
    with open(os.path.abspath(__file__), "rb") as me:
        digest = hashlib.sha256(me.read()).hexdigest()[:16]
    return (f"{digest} seed={args.seed} size_mb={args.size_mb} vendor_sections={args.vendor_sections}"
            f" mix={args.mix} catalogue_ids={args.catalogue_ids} ids={args.ids}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--size-mb", type=float, required=True,
                        help="source plus target, in units of 1,000,000 bytes")
    parser.add_argument("--vendor-sections", type=int, default=None,
                        help="source vendor sections (default: from the size)")
    parser.add_argument("--mix", choices=sorted(MIXES), default="half",
                        help="vendor share: half (of the source), foreign (2%% of the source),"
                             " vendor (98%% of the source, 65%% of the target)")
    parser.add_argument("--catalogue-ids", type=int, default=None,
                        help="catalogue lines (default: about 18,000)")
    parser.add_argument("--ids", choices=["crafted", "ordinary", "short", "selection-5000", "selection-10000",
                                          "catalogued-100000", "catalogued-800000",
                                          "catalogued-1000000", "small"],
                        default=None,
                        help="instead of a pair of --size-mb: a source of vendor entries only, with"
                             " 100,000 16-byte ids whose unkeyed hashes share their low 16 bits"
                             " (crafted) or not (ordinary, the same shape), or with --size-mb of"
                             " short ids (short), or N selection names against 4 N components,"
                             " each once in the source (selection-N), or a vendor-heavy pair of N"
                             " 11-byte ids that the catalogue holds every one of (catalogued-N),"
                             " or a 10 KB target, a 2 KB source and a 50-line catalogue (small)")
    parser.add_argument("--out", required=True, help="directory to write")
    parser.add_argument("--force", action="store_true",
                        help="write even when the directory already holds this case")
    args = parser.parse_args(argv)

    os.makedirs(args.out, exist_ok=True)
    stamp_path = os.path.join(args.out, "case.stamp")
    wanted = stamp(args)
    if not args.force and os.path.exists(stamp_path):
        with open(stamp_path) as f:
            if f.read() == wanted:
                return 0
    if os.path.exists(stamp_path):
        os.remove(stamp_path)

    if args.ids in ("crafted", "ordinary"):
        source, target, catalogue, selection, stats = generate_ids(args.seed, args.ids == "crafted")
    elif args.ids.startswith("selection-") if args.ids else False:
        source, target, catalogue, selection, stats = generate_selection(
            args.seed, int(args.ids.split("-")[1]))
    elif args.ids.startswith("catalogued-") if args.ids else False:
        source, target, catalogue, selection, stats = generate_catalogued(
            args.seed, int(args.ids.split("-")[1]))
    elif args.ids == "small":
        source, target, catalogue, selection, stats = generate_small(args.seed)
    elif args.ids == "short":
        source, target, catalogue, selection, stats = generate_short_ids(args.seed, args.size_mb)
    else:
        source, target, catalogue, selection, stats = generate(
            args.seed, args.size_mb, args.vendor_sections, args.mix, args.catalogue_ids)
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
