#!/usr/bin/env python3
"""Generates src/platform/posix/code_page_tables.cpp, the POSIX layer's upper-casing
and lead-byte tables, from Python's codecs.

Windows upper-cases an ANSI text through Unicode: CharUpperA converts it with
the active code page, upper-cases each UTF-16 unit on its own (one character
becomes one character, never more) and converts back.  The tables follow
that, character by character: a character (a single byte, or a lead byte and
a trail byte) becomes the encoding of its upper-case form, or of itself when
it has none, whenever that is a character of the same length in the same
code page.  So

  - letters become their upper-case letters where the code page has them:
    a-z, the letters of 1252, full-width, Greek and Cyrillic letters and
    small Roman numerals in the double-byte code pages;
  - a character with two codes comes back as the one that Windows converts
    to, letter or not: under 932 an NEC-selected IBM extension (0xED40,
    0xEE..) becomes its IBM extension code (0xFA5C, ...), and an NEC row 13
    symbol (0x8790) its JIS code (0x81E0); under 950 a duplicate such as
    0xA2CC becomes 0xA451.  Python's encoders choose otherwise for some of
    these (cp932 keeps the NEC-selected codes); encoder() follows Windows;
  - everything else stays as it is: bytes that do not decode, lead bytes,
    letters such as U+00DF whose upper-case form is two characters, and
    characters whose upper-case form the code page lacks or has only as a
    single byte (Windows would write a "?" or a shorter form there and
    change the length of the text, as for the pinyin letters 0xA8BB,
    0xA8BD, 0xA8BE and 0xA8C0 of 936; these tables never do).

Codecs: 1252 is 'cp1252', 932 'cp932', 949 'cp949' and 950 'cp950'.  For 936
the codec is 'gbk' (Python's 'cp936' is another name for it): it is
Microsoft's table apart from the user-defined areas, which it leaves
undecoded and Microsoft maps to private-use characters, and the euro sign at
0x80; neither has a letter case.  'gb18030' is not used: it gives some of
those codes other characters (the 2005 standard's additions).  Python's
'cp950' gives 0xC6A1-0xC7FC the characters of the ETEN extension (kana,
Cyrillic, circled numbers), where Microsoft's 950 has private-use
characters; the user-defined areas (user_defined) are therefore left out
of every table, as characters without a case.

The lead bytes are Microsoft's ranges for each code page (IsDBCSLeadByteEx);
the generator checks that they agree with the codec: every byte that begins
a double-byte character lies in them, and no byte in them is a character of
its own.

tests/wine/test_code_pages.sh compares the result with Windows' own under
Wine, character by character.

Usage: gen_code_page_tables.py [--check] [OUTPUT]
OUTPUT defaults to src/platform/posix/code_page_tables.cpp beside this script's
directory; --check compares instead of writing and fails when it differs.
"""

import argparse
import pathlib
import sys
import unicodedata

# (code page, codec, Microsoft's lead-byte ranges)
CODE_PAGES = [
    (1252, "cp1252", []),
    (932, "cp932", [(0x81, 0x9F), (0xE0, 0xFC)]),
    (936, "gbk", [(0x81, 0xFE)]),
    (949, "cp949", [(0x81, 0xFE)]),
    (950, "cp950", [(0x81, 0xFE)]),
]


def user_defined(code_page, lead, trail):
    """Microsoft's user-defined areas, where each code is a private-use character."""
    code = lead << 8 | trail
    if code_page == 932:
        return 0xF0 <= lead <= 0xF9
    if code_page == 936:
        return ((0xAA <= lead <= 0xAF or 0xF8 <= lead <= 0xFE) and trail >= 0xA1) or (
            0xA1 <= lead <= 0xA7 and 0x40 <= trail <= 0xA0)
    if code_page == 949:
        return lead in (0xC9, 0xFE) and trail >= 0xA1
    if code_page == 950:
        return 0x81 <= lead <= 0xA0 or 0xFA <= lead <= 0xFE or 0xC6A1 <= code <= 0xC8FE
    return False


LEAD_BYTE = 1
CASED_LEAD_BYTE = 2


# Characters with two codes for which Microsoft's conversion from Unicode
# picks another code than Python's encoder does.
MICROSOFT_CODES = {
    950: {"\u2550": b"\xf9\xf9", "\u255e": b"\xf9\xe9", "\u256a": b"\xf9\xea", "\u2561": b"\xf9\xeb"},
}


def nec_selected_ibm_extension(code_page, code):
    return code_page == 932 and len(code) == 2 and 0xED40 <= int.from_bytes(code, "big") <= 0xEEFC


def decode(data, codec):
    try:
        text = data.decode(codec)
    except UnicodeDecodeError:
        return None
    return text if len(text) == 1 else None


def characters(code_page, codec, leads):
    """{code: character} for every character of the code page, a code being
    one byte or a lead and a trail byte; user-defined areas left out."""
    table = {}
    for first in range(256):
        single = decode(bytes([first]), codec)
        pairs = {bytes([first, trail]): decode(bytes([first, trail]), codec) for trail in range(256)}
        pairs = {code: char for code, char in pairs.items() if char is not None}
        if first not in leads:
            if single is None and pairs:
                sys.exit(f"{code_page}: the codec has double-byte characters under {first:#04x}")
            if single is not None:
                table[bytes([first])] = single
            continue
        if single is not None:
            sys.exit(f"{code_page}: lead byte {first:#04x} decodes on its own")
        for code, char in pairs.items():
            if not user_defined(code_page, code[0], code[1]):
                table[code] = char
    return table


def encoder(code_page, codec, table):
    """Microsoft's conversion of one character to the code page: its code,
    or None when the code page lacks it.  Of two codes for one character,
    932 takes the lower one, never an NEC-selected IBM extension (0xED40 to
    0xEEFC) when there is another; the other code pages as Python's codecs
    do, but for MICROSOFT_CODES."""
    if code_page == 932:
        codes = {}
        for code in sorted(table, key=lambda c: (nec_selected_ibm_extension(code_page, c), len(c), c)):
            codes.setdefault(table[code], code)
        return codes.get
    overrides = MICROSOFT_CODES.get(code_page, {})

    def encode(char):
        if char in overrides:
            return overrides[char]
        try:
            code = char.encode(codec)
        except UnicodeEncodeError:
            return None
        return code if code in table else None

    return encode


def upper_char(char):
    """The one-character upper-case form of `char`, or `char` itself."""
    upper = char.upper()
    return upper if len(upper) == 1 else char


def build(code_page, codec, lead_ranges):
    leads = {b for first, last in lead_ranges for b in range(first, last + 1)}
    table = characters(code_page, codec, leads)
    encode = encoder(code_page, codec, table)
    for char, code in MICROSOFT_CODES.get(code_page, {}).items():
        if table.get(code) != char:
            sys.exit(f"{code_page}: {code.hex()} is not {char!r}")

    upper = list(range(256))
    cases = []
    for code, char in table.items():
        target = encode(upper_char(char))
        if target is None or len(target) != len(code) or target == code:
            continue
        if len(code) == 1:
            upper[code[0]] = target[0]
        else:
            cases.append((int.from_bytes(code, "big"), int.from_bytes(target, "big")))

    byte_class = [0] * 256
    for byte in leads:
        byte_class[byte] = LEAD_BYTE
    for lower, _ in cases:
        byte_class[lower >> 8] |= CASED_LEAD_BYTE
    cases.sort()
    return upper, byte_class, cases


def byte_rows(values, indent):
    lines = []
    for start in range(0, 256, 16):
        row = ", ".join(f"0x{v:02X}" for v in values[start:start + 16])
        lines.append(f"{indent}{row},")
    return "\n".join(lines)


def generate():
    out = []
    out.append("// Generated by tools/gen_code_page_tables.py from Python's codecs")
    out.append(f"// (Unicode {unicodedata.unidata_version}); do not edit, run the script instead.")
    out.append("// See code_page_tables.h for what the tables hold.")
    out.append("")
    out.append('#include "platform/posix/code_page_tables.h"')
    out.append("")
    out.append("namespace zevrin::platform {")
    out.append("namespace {")
    tables = []
    for code_page, codec, lead_ranges in CODE_PAGES:
        upper, byte_class, cases = build(code_page, codec, lead_ranges)
        tables.append((code_page, bool(lead_ranges), upper, byte_class, cases))
        if cases:
            out.append("")
            out.append(f"// {code_page}: the {len(cases)} double-byte characters that upper-casing changes.")
            out.append(f"constexpr DoubleByteCase kCases{code_page}[] = {{")
            for start in range(0, len(cases), 6):
                row = " ".join(f"{{0x{lo:04X}, 0x{up:04X}}}," for lo, up in cases[start:start + 6])
                out.append(f"    {row}")
            out.append("};")
    out.append("")
    out.append("constexpr CodePageTable kTables[] = {")
    for code_page, has_leads, upper, byte_class, cases in tables:
        out.append(f"    {{{code_page},")
        out.append(f"     {'true' if has_leads else 'false'},")
        out.append("     {")
        out.append(byte_rows(upper, "         "))
        out.append("     },")
        out.append("     {")
        out.append(byte_rows(byte_class, "         "))
        out.append("     },")
        if cases:
            out.append(f"     kCases{code_page},")
            out.append(f"     sizeof(kCases{code_page}) / sizeof(kCases{code_page}[0])}},")
        else:
            out.append("     nullptr,")
            out.append("     0},")
    out.append("};")
    out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append("const CodePageTable* FindCodePageTable(int code_page) {")
    out.append("  for (const CodePageTable& table : kTables) {")
    out.append("    if (table.code_page == code_page) return &table;")
    out.append("  }")
    out.append("  return nullptr;")
    out.append("}")
    out.append("")
    out.append("}  // namespace zevrin::platform")
    return "\n".join(out) + "\n"


def main():
    default = pathlib.Path(__file__).resolve().parent.parent / "src/platform/posix/code_page_tables.cpp"
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="fail when OUTPUT is not what the script generates")
    parser.add_argument("output", nargs="?", type=pathlib.Path, default=default)
    args = parser.parse_args()
    text = generate()
    if args.check:
        current = args.output.read_text() if args.output.exists() else ""
        if current != text:
            sys.exit(f"{args.output} is out of date; run {pathlib.Path(__file__).name}")
        return
    args.output.write_text(text)


if __name__ == "__main__":
    main()
