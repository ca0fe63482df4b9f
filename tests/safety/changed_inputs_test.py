#!/usr/bin/env python3
"""Inputs saved by someone else while a run reads them (a preloaded shim,
preload_shim.c, rewrites a file when the run seeks back to the start of
one), in place or as an editor that saves safely does (a new file renamed
over the old):

- the removal's target, saved with a section of the filter manager's own
  put first between the run's two reads: the run removes by the bytes it
  reads last, exactly as a removal run on the saved file alone does;
- the merge's source, saved with another foreign section: the result is a
  merge of the saved source alone; so is a source of mostly vendor
  sections, whose entries are read again as they are written, saved before
  that read;
- the merge's target, saved after the run read it (as the run reads its
  source again): the run begins again, and the result is the merge into
  the saved target; the save is never undone;
- a file saved anew before every second read: the run changes nothing, the
  log says why, and /EXITCODE gives that outcome's code.

The expected bytes come from a run of the same program on the saved file
without the shim.
"""
import os
import shutil

import harness as h

SAVED_TARGET_HEAD = "[Manager Own]\r\nkept=1\r\n"


def main():
    checks = h.root_checks("changed inputs")
    with h.Scratch("zevrin-changed.") as scratch:
        shim = h.shim(scratch.path)
        exe = h.install(scratch.dir("program"), h.product_catalogue(1))
        inputs = scratch.dir("in")
        source = h.write(os.path.join(inputs, "source.ini"), h.product_source(1))
        selection = h.write(os.path.join(inputs, "selection.txt"), h.product_selection(1))
        installed = h.BASE_TARGET + "[Misc]\r\nold=1\r\n" + h.product_result(1)
        saved_source = h.write(os.path.join(inputs, "saved-source.ini"),
                               h.product_source(1) + "[Misc]\r\nnew=2\r\n")
        saved_target = h.write(os.path.join(inputs, "saved-target.ini"), SAVED_TARGET_HEAD + installed)

        def expected(source_path, target_bytes, options):
            """The target after a run without the shim on these inputs."""
            out = scratch.dir("oracle")
            target = h.write(os.path.join(out, "t.ini"), target_bytes)
            code, output = h.run(exe, source_path, target, selection, options=options)
            result = h.read(target)
            shutil.rmtree(out)
            return result

        saved_merge_target = h.write(os.path.join(inputs, "saved-merge-target.ini"),
                                     SAVED_TARGET_HEAD + h.BASE_TARGET + "[Misc]\r\nold=1\r\n")
        merge_target = h.BASE_TARGET + "[Misc]\r\nold=1\r\n"
        # (case, options, the target before, the file whose second seek to
        #  its start times the save ("source" or "target"), the file the shim
        #  saves, how ("place" or "rename"), what it saves, the source the
        #  oracle reads)
        cases = [
            ("removal, target saved between its reads", "/SILENT /REMOVE", installed, "target", "target", "place",
             saved_target, source),
            ("removal, target saved by a rename between its reads", "/SILENT /REMOVE", installed, "target",
             "target", "rename", saved_target, source),
            ("merge, source saved between its reads", "/SILENT", merge_target, "source", "source", "place",
             saved_source, saved_source),
            ("merge, target saved after it was read", "/SILENT", merge_target, "source", "target", "place",
             saved_merge_target, source),
            ("merge, target saved by a rename after it was read", "/SILENT", merge_target, "source", "target",
             "rename", saved_merge_target, source),
        ]
        for number, (label, options, before, timing, which, how, saved, oracle_source) in enumerate(cases):
            out = scratch.dir(f"out{number}")
            target = h.write(os.path.join(out, "t.ini"), before)
            run_source = h.write(os.path.join(out, "s.ini"), h.read(source))
            sought = target if timing == "target" else run_source
            changed = target if which == "target" else run_source
            want = expected(oracle_source, h.read(saved) if which == "target" else before.encode(), options)
            log = os.path.join(scratch.path, f"log{number}.txt")
            code, output = h.run(exe, run_source, target, selection, options=f"{options} /LOG={log}",
                                 env=h.shimmed(shim, rewrite=os.path.basename(sought), at=2, save=changed, by=how,
                                               **{"with": saved}))
            checks.check(code == 0 and not output, f"{label}: exit {code}, printed {output!r}")
            got = h.read(target)
            checks.check(got == want, f"{label}: the target holds\n{got.decode('latin-1')}\nnot\n"
                                      f"{want.decode('latin-1')}")
            checks.check(h.leftovers(out, ["t.ini", "s.ini"]) == [], f"{label}: left {h.leftovers(out, ['t.ini', 's.ini'])}")

        # A source of mostly vendor sections, whose entries the run reads a
        # third time as it writes them; one name heads two sections, whose
        # entries it holds from its second read.  Saved before the second
        # read or the third with an entry read again changed and a foreign
        # line, a held entry or a vendor header changed too: the result is
        # the merge of the saved source, never one part of each.  A source
        # saved by a rename is not the file the run opened: the result is
        # the merge of the original.
        def streamed(home="/opt/product1", held="product1-import.flt", read="product1-import.flt",
                     name="Import"):
            padding = "".join(f"X{i}=P1X{i}, unknown{i}.flt\r\n" for i in range(40))
            return (f"[Product 1 Paths]\r\nHome={home}\r\n"
                    f"[ZANTO Product 1 Filters]\r\nA=P1A, {held}\r\n" + padding +
                    f"[ZANTO Product 1 {name}]\r\nA=P1A, {read}\r\nC=P1C, product1-export.flt\r\n" + padding +
                    "[ZANTO Product 1 Filters]\r\nB=P1B, product1-unused.flt\r\n")
        original = streamed()
        original_path = h.write(os.path.join(inputs, "streamed.ini"), original)
        saves = {what: h.write(os.path.join(inputs, f"streamed-{what}.ini"), streamed(read="product1-import-2.flt", **change))
                 for what, change in (("foreign", {"home": "/opt/product1-2"}), ("held", {"held": "product1-import-3.flt"}),
                                      ("header", {"name": "Export"}))}
        for number, (label, at, how, what, oracle) in enumerate([
                ("mostly vendor source, a foreign line saved between its first and second reads", 2, "place", "foreign",
                 "saved"),
                ("mostly vendor source, a foreign line saved before the read that writes its entries", 3, "place",
                 "foreign", "saved"),
                ("mostly vendor source, a held entry saved before the read that writes its entries", 3, "place", "held",
                 "saved"),
                ("mostly vendor source, a vendor header saved before the read that writes its entries", 3, "place",
                 "header", "saved"),
                ("mostly vendor source saved by a rename before the read that writes its entries", 3, "rename", "foreign",
                 "original")]):
            out = scratch.dir(f"streamed{number}")
            target = h.write(os.path.join(out, "t.ini"), merge_target)
            run_source = h.write(os.path.join(out, "s.ini"), original)
            merged = {name: expected(path, merge_target.encode(), "/SILENT")
                      for name, path in (("saved", saves[what]), ("original", original_path))}
            checks.check(merged["saved"] != merged["original"],
                         f"{label}: the saved source merges as the original does; the case means nothing")
            code, output = h.run(exe, run_source, target, selection, options="/SILENT",
                                 env=h.shimmed(shim, rewrite="s.ini", at=at, by=how, **{"with": saves[what]}))
            checks.check(code == 0 and not output, f"{label}: exit {code}, printed {output!r}")
            got = h.read(target)
            checks.check(got == merged[oracle], f"{label}: the target holds\n{got.decode('latin-1')}\nnot\n"
                                                f"{merged[oracle].decode('latin-1')}")

        # Saved again before every second read: nothing is changed, and the log says why.
        for number, (label, options, which, exit_code) in enumerate([
                ("removal, target saved at every read", "/SILENT /REMOVE /EXITCODE", "target", 13),
                ("merge, source saved at every read", "/SILENT /EXITCODE", "source", 12)]):
            out = scratch.dir(f"every{number}")
            target = h.write(os.path.join(out, "t.ini"), installed if which == "target" else h.BASE_TARGET)
            # The lines added land in the file's last section: for the source,
            # a foreign one, whose lines the merge copies.
            run_source = h.write(os.path.join(out, "s.ini"), h.read(source if which == "target" else saved_source))
            changed = target if which == "target" else run_source
            log = os.path.join(scratch.path, f"every{number}.txt")
            code, output = h.run(exe, run_source, target, selection, options=f"{options} /LOG={log}",
                                 env=h.shimmed(shim, rewrite=os.path.basename(changed), at="every"))
            checks.check(code == exit_code and not output, f"{label}: exit {code} ({exit_code} expected), "
                                                           f"printed {output!r}")
            got = h.read(target).decode("latin-1")
            untouched = (installed if which == "target" else h.BASE_TARGET)
            checks.check(got.startswith(untouched), f"{label}: the target was changed:\n{got}")
            text = h.read(log).decode("latin-1") if os.path.exists(log) else ""
            why = f"outcome: the target was left as it was: the {which} changed while it was read"
            checks.check(why in text, f"{label}: the log does not say {why!r}:\n{text}")
    checks.finish()


if __name__ == "__main__":
    main()
