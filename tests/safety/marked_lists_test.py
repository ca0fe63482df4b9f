#!/usr/bin/env python3
"""Selection lists and catalogues as Windows tools write them: UTF-16 with
its mark, either byte order (PowerShell 5.1's Out-File writes UTF-16LE),
and UTF-8 with its mark.  Each is read as the active code page's text (the
C locale here, so code page 1252): the merge is that of the same list in
plain 1252 bytes (for UTF-8, whose bytes are kept as they are without the
mark, that of the ASCII lists), and the log names the encoding read.  A UTF-16 line with
a character that 1252 cannot hold names nothing, and the log says so.
"""
import os
import subprocess

import harness as h

# A component name outside ASCII, held by the catalogue in 1252 bytes.
CATALOGUE = "P1A, Pr\u00f6duct 1 Import\r\nP1B, Product 1 Unused\r\nP1C, Product 1 Export\r\n"
SELECTION = "Pr\u00f6duct 1 Import Filters,1\r\nProduct 1 Export Filters,1\r\n"
MARKS = {"UTF-16LE": b"\xff\xfe", "UTF-16BE": b"\xfe\xff", "UTF-8": b"\xef\xbb\xbf"}


def encoded(text, encoding):
    # UTF-8 text keeps its bytes (only the mark goes), so it is the ASCII
    # form of the lists that must match there.
    if encoding == "UTF-8":
        text = text.replace("\u00f6", "o")
    return MARKS[encoding] + text.encode(encoding.lower().replace("utf-", "utf_").replace("le", "_le")
                                         .replace("be", "_be"))


def main():
    checks = h.Checks("marked lists")
    env = dict(os.environ, LC_ALL="C")
    with h.Scratch("zevrin-marked.") as scratch:
        inputs = scratch.dir("in")
        source = h.write(os.path.join(inputs, "source.ini"), h.product_source(1))
        target = os.path.join(scratch.dir("out"), "registry.ini")
        merged = (h.BASE_TARGET + h.product_result(1)).encode()
        log = os.path.join(scratch.path, "run.log")

        def run(exe, selection, label):
            h.write(target, h.BASE_TARGET)
            if os.path.exists(log):
                os.unlink(log)
            argv = [exe, h.command(source, target, selection, f"/SILENT /LOG={log}")]
            done = subprocess.run(argv, capture_output=True, env=env, timeout=60)
            checks.check(done.returncode == 0 and not done.stdout + done.stderr, f"{label}: exit {done.returncode}")
            return h.read(log).decode("latin-1").split("\r\n")

        plain_exe = h.install(scratch.dir("plain"), CATALOGUE.encode("cp1252"))
        plain_selection = h.write(os.path.join(inputs, "plain.txt"), SELECTION.encode("cp1252"))
        run(plain_exe, plain_selection, "plain lists")
        checks.check(h.read(target) == merged, "plain lists: not the merge that the other cases compare with")

        ascii_exe = h.install(scratch.dir("ascii"), CATALOGUE.replace("\u00f6", "o").encode())
        ascii_selection = h.write(os.path.join(inputs, "ascii.txt"), SELECTION.replace("\u00f6", "o").encode())
        for encoding in MARKS:
            checks.step(str(encoding))
            other_exe, other_selection = (ascii_exe, ascii_selection) if encoding == "UTF-8" else \
                (plain_exe, plain_selection)
            selection = h.write(os.path.join(inputs, f"{encoding}.txt"), encoded(SELECTION, encoding))
            lines = run(other_exe, selection, f"{encoding} selection list")
            checks.check(h.read(target) == merged, f"{encoding} selection list: not the merge of the plain list")
            wanted = f"  selection list: found, {os.path.getsize(selection)} bytes, read as {encoding}, " \
                     "2 selected components"
            checks.check(wanted in lines, f"{encoding} selection list: the log lacks {wanted!r}")

            exe = h.install(scratch.dir(encoding), encoded(CATALOGUE, encoding))
            lines = run(exe, other_selection, f"{encoding} catalogue")
            checks.check(h.read(target) == merged, f"{encoding} catalogue: not the merge of the plain catalogue")
            size = os.path.getsize(os.path.join(scratch.path, encoding, "Zevrin.dat"))
            wanted = f"  catalogue: found, {size} bytes, read as {encoding}, 3 entries"
            checks.check(wanted in lines, f"{encoding} catalogue: the log lacks {wanted!r}")

        # U+4E00 has no form in 1252: its line names nothing, the other stays.
        for encoding in ("UTF-16LE", "UTF-16BE"):
            selection = h.write(os.path.join(inputs, f"cjk-{encoding}.txt"),
                                encoded(SELECTION.replace("Pr\u00f6duct 1 Import", "Pr\u00f6duct 1 Import\u4e00"),
                                        encoding))
            lines = run(plain_exe, selection, f"{encoding} line outside the code page")
            only_export = (h.BASE_TARGET + h.product_result(1).replace(
                "FilterNo1=P1A, product1-import.flt\r\nFilterNo2=", "FilterNo1=")).encode()
            checks.check(h.read(target) == only_export,
                         f"{encoding} line outside the code page: not the merge of the other line alone")
            wanted = "  selection list: 1 line holds a character that the code page cannot hold, and names nothing"
            checks.check(wanted in lines, f"{encoding} line outside the code page: the log lacks {wanted!r}")
    checks.finish()


if __name__ == "__main__":
    main()
