#!/usr/bin/env python3
"""Builds a Windows Installer package from a WiX 3 source with Debian's
wixl, adds what wixl cannot express with msibuild, and checks the built
tables against the source.

wixl 0.101 rejects IniFile elements: they are taken out of the source that
wixl reads, and the same rows go into the package's IniFile table, with
RemoveIniValues and WriteIniValues at their standard places (3100, 5100),
as WiX itself schedules them.  It also drops CustomAction's Directory
attribute silently (the action then never runs, and the install exits 0),
drops Execute="rollback" (the rollback action becomes an immediate one),
ignores MajorUpgrade's Schedule (RemoveExistingProducts lands at 1401 or
at 6601 from one build to the next) and gives Before/After actions varying
numbers.  So every custom action of the source must use FileKey and an
explicit Sequence; the custom actions' types and RemoveExistingProducts'
place are set from the source with msibuild; and the built CustomAction
and InstallExecuteSequence tables are compared with the source: a package
whose actions would not run as written fails here instead of installing.

  wixl_package.py SOURCE.wxs OUT.msi [-D name=value]... [-q SQL]...

wixl finds a File's Source relative to its current folder only (an
absolute path it does not find): it runs in the folder of OUT.msi, so name
the files relative to that folder.

-q adds a query that msibuild runs after the IniFile rows (a test's own
extra action).
"""
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

NS = "{http://schemas.microsoft.com/wix/2006/wi}"
INI_ACTIONS = {"addLine": 0, "createLine": 1, "addTag": 3}
# msidbCustomActionType bits: 18 runs an installed file (FileKey), 64 ignores
# its exit code, 256 rollback, 1024 in the script (deferred), 2048 without
# impersonation.
TYPE_BASE = {"deferred": 1024, "rollback": 256 | 1024, "commit": 512 | 1024, "immediate": 0}
# Where MajorUpgrade's Schedule puts RemoveExistingProducts.
SCHEDULES = {"afterInstallValidate": 1401, "afterInstallInitialize": 1501, "afterInstallExecute": 6501,
             "afterInstallExecuteAgain": 6551, "afterInstallFinalize": 6601}


def custom_action_type(a):
    want = 18 | TYPE_BASE[a.get("Execute", "immediate")]
    if a.get("Impersonate") == "no":
        want |= 2048
    if a.get("Return") == "ignore":
        want |= 64
    return want


def table(msi, name):
    out = subprocess.run(["msiinfo", "export", msi, name], capture_output=True, text=True, check=True).stdout
    return [line.rstrip("\r").split("\t") for line in out.split("\n")[3:] if line.strip()]


def expand(text, defines):
    return re.sub(r"\$\(var\.(\w+)\)", lambda m: defines[m.group(1)], text)


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        sys.exit(__doc__)
    source, out = os.path.abspath(args[0]), os.path.abspath(args[1])
    defines, queries = {}, []
    rest = args[2:]
    while rest:
        flag, value = rest[0], rest[1]
        rest = rest[2:]
        if flag == "-D":
            name, _, text = value.partition("=")
            defines[name] = text
        elif flag == "-q":
            queries.append(value)
        else:
            sys.exit(__doc__)

    text = open(source, encoding="utf-8").read()
    root = ET.fromstring(text.encode())
    ini_rows = []
    for component in root.iter(NS + "Component"):
        for ini in component.findall(NS + "IniFile"):
            a = ini.attrib
            ini_rows.append([a["Id"], a["Name"], a.get("Directory", ""), a["Section"], a["Key"], a["Value"],
                             str(INI_ACTIONS[a["Action"]]), component.attrib["Id"]])
    stripped = re.sub(r"<IniFile\b[^>]*/>\s*", "", text)
    problems = []

    with tempfile.TemporaryDirectory(prefix="wixl-") as work:
        wxs = os.path.splitext(out)[0] + ".wixl.wxs"
        with open(wxs, "w", encoding="utf-8") as f:
            f.write(stripped)
        command = ["wixl", "-o", out, wxs]
        for name, value in defines.items():
            command[1:1] = ["-D", f"{name}={value}"]
        done = subprocess.run(command, capture_output=True, text=True, cwd=os.path.dirname(os.path.abspath(out)))
        if done.returncode != 0 or not os.path.exists(out):
            sys.exit(f"wixl failed: {done.stderr}")
        msibuild = ["msibuild", out]
        if ini_rows:
            idt = os.path.join(work, "IniFile.idt")
            lines = ["IniFile\tFileName\tDirProperty\tSection\tKey\tValue\tAction\tComponent_",
                     "s72\tl255\tS72\tl96\tl128\tl255\ti2\ts72", "IniFile\tIniFile"]
            lines += ["\t".join(row) for row in ini_rows]
            with open(idt, "w", encoding="utf-8", newline="\r\n") as f:
                f.write("\n".join(lines) + "\n")
            msibuild += ["-i", idt]
            for action, number in (("RemoveIniValues", 3100), ("WriteIniValues", 5100)):
                msibuild += ["-q", f"INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) "
                                   f"VALUES ('{action}', {number})"]
        for ca in root.iter(NS + "CustomAction"):
            msibuild += ["-q", f"UPDATE `CustomAction` SET `Type` = {custom_action_type(ca.attrib)} "
                               f"WHERE `Action` = '{ca.attrib['Id']}'"]
        upgrade = root.find(f".//{NS}MajorUpgrade")
        if upgrade is not None:
            remove_at = SCHEDULES[upgrade.attrib.get("Schedule", "afterInstallValidate")]
            msibuild += ["-q", f"UPDATE `InstallExecuteSequence` SET `Sequence` = {remove_at} "
                               f"WHERE `Action` = 'RemoveExistingProducts'"]
        for query in queries:
            msibuild += ["-q", query]
        if len(msibuild) > 2:
            done = subprocess.run(msibuild, capture_output=True, text=True)
            if done.returncode != 0:
                sys.exit(f"msibuild failed: {done.stderr}")

    # The built tables against the source.
    actions = {row[0]: row for row in table(out, "CustomAction")}
    sequence = {row[0]: row for row in table(out, "InstallExecuteSequence")}
    for ca in root.iter(NS + "CustomAction"):
        a = ca.attrib
        if "Directory" in a or "FileKey" not in a:
            problems.append(f"custom action {a['Id']}: use FileKey; wixl drops Directory")
            continue
        want = custom_action_type(a)
        row = actions.get(a["Id"])
        if not row:
            problems.append(f"custom action {a['Id']} is not in the package")
        elif (int(row[1]), row[2], row[3]) != (want, a["FileKey"], expand(a["ExeCommand"], defines)):
            problems.append(f"custom action {a['Id']} is built as {row[1:4]}, not type {want}")
    for custom in root.iter(NS + "Custom"):
        a = custom.attrib
        if "Sequence" not in a:
            problems.append(f"{a['Action']}: give it an explicit Sequence")
            continue
        row = sequence.get(a["Action"])
        want = ((custom.text or "").strip(), a["Sequence"])
        if not row or (row[1], row[2]) != want:
            problems.append(f"{a['Action']} is sequenced as {row and row[1:]}, not {want}")
    for action, number in (("RemoveIniValues", "3100"), ("WriteIniValues", "5100")) if ini_rows else ():
        if sequence.get(action, [None, None, None])[2] != number:
            problems.append(f"{action} is not at {number}")
    if upgrade is not None and sequence.get("RemoveExistingProducts", [0, 0, 0])[2] != str(remove_at):
        problems.append(f"RemoveExistingProducts is not at {remove_at}")
    if ini_rows and len(table(out, "IniFile")) != len(ini_rows):
        problems.append("the IniFile table does not hold the source's rows")
    if problems:
        sys.exit("the built package is not the source's:\n  " + "\n  ".join(problems))


if __name__ == "__main__":
    main()
