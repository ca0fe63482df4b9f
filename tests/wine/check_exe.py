#!/usr/bin/env python3
"""Checks the built Zevrin.exe from its bytes: a 32-bit GUI program that
imports only DLLs Windows ships, that loads on Windows XP SP3 (its header asks
for no later system, and it imports no function that Windows added after XP),
that carries no link time, and its resources exactly as the program needs
them (the progress dialog, the icon with its four images, the title string
and the version block, all in US English).

The imports and resources are read from the raw tables, not from a
decompiled script, so that every field is seen as Windows sees it; the import
list is also compared with objdump's, which the test prints.

  check_exe.py Zevrin.exe ICON.ico
"""
import fnmatch
import re
import shutil
import struct
import subprocess
import sys

LANG_EN_US = 1033
RT_ICON, RT_DIALOG, RT_STRING, RT_GROUP_ICON, RT_VERSION = 3, 5, 6, 14, 16

# DLLs that are part of every Windows; a statically linked program needs
# nothing else.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "msvcrt.dll",
               "shell32.dll", "comctl32.dll", "ole32.dll", "oleaut32.dll", "ntdll.dll"}

# Functions that Windows added after XP SP3 and that a mingw-w64 runtime, its
# C++ library or a careless call might bring in, per DLL (patterns as fnmatch
# takes them).  A function in the list does not exist on XP, whose loader
# then refuses the whole program.  Functions the program wants only where
# they exist (GetFinalPathNameByHandleW) are found with GetProcAddress, so
# they must never be imported.  The check covers only the DLLs listed here.
AFTER_XP = {
    "kernel32.dll": [
        # Vista: winpthreads and the POSIX thread model's C++ library
        "GetTickCount64", "*SRWLock*", "*ConditionVariable*", "InitOnce*",
        "CreateEventEx?", "CreateMutexEx?", "CreateSemaphoreEx?", "*Threadpool*",
        # fiber-local storage (Server 2003, not XP)
        "Fls*",
        # file functions of Vista and later
        "GetFinalPathNameByHandle?", "CreateSymbolicLink?", "GetFileInformationByHandleEx",
        "SetFileInformationByHandle", "ReOpenFile", "CancelIoEx", "CreateFile2",
        "SetFileCompletionNotificationModes", "GetQueuedCompletionStatusEx",
        "CopyFile2", "QueryFullProcessImageName?",
        # times and processors
        "GetSystemTimePreciseAsFileTime", "GetCurrentProcessorNumber*", "QueryUnbiasedInterruptTime",
        "GetLogicalProcessorInformationEx", "GetCurrentThreadStackLimits", "QueryThreadCycleTime",
        "GetDynamicTimeZoneInformation", "GetThreadId", "GetErrorMode", "*ThreadErrorMode",
        "SetThreadStackGuarantee", "RaiseFailFastException",
        # locale names (Vista): the C++ library's locale support may use them
        "GetLocaleInfoEx", "LCMapStringEx", "CompareStringEx", "CompareStringOrdinal",
        "GetUserDefaultLocaleName", "GetSystemDefaultLocaleName", "LocaleNameToLCID",
        "LCIDToLocaleName", "EnumSystemLocalesEx", "IsValidLocaleName", "ResolveLocaleName",
        "GetDateFormatEx", "GetTimeFormatEx",
        # DLL search (Windows 8, or an update to 7)
        "SetDefaultDllDirectories", "AddDllDirectory", "RemoveDllDirectory",
    ],
    "advapi32.dll": [
        # the security and token functions the program uses all exist on XP;
        # these came with Vista (or with 64-bit XP and Server 2003 only)
        "RegGetValue?", "RegDeleteTree?", "RegCopyTree?", "RegDeleteKeyEx?", "RegSetKeyValue?",
        "RegDeleteKeyValue?", "RegLoadMUIString?", "Reg*Transacted?", "RegDisablePredefinedCacheEx",
        "TreeResetNamedSecurityInfo?", "TreeSetNamedSecurityInfo?", "AddMandatoryAce",
        "CreateProcessWithTokenW", "Event*", "Audit*", "*Ex2",
    ],
    "user32.dll": [
        "SetProcessDPIAware", "IsProcessDPIAware", "SetProcessDpiAwareness*", "*ForDpi",
        "GetDpiFor*", "EnableNonClientDpiScaling", "ChangeWindowMessageFilter*",
        "ShutdownBlockReason*", "RegisterPowerSettingNotification", "AddClipboardFormatListener",
    ],
    "msvcrt.dll": [
        # XP's msvcrt.dll has none of the checked ("_s") functions, no locale
        # objects, no 64-bit seeks on streams and no length-limited strlen.
        "*_s", "_create_locale", "_free_locale", "*_l", "_fseeki64", "_ftelli64",
        "strnlen", "wcsnlen", "_recalloc", "_set_invalid_parameter_handler",
        "_get_invalid_parameter_handler", "_configthreadlocale", "_get_errno", "_set_errno",
    ],
}
# The newest system the header may ask for: Windows XP is version 5.1.
XP_VERSION = (5, 1)

WS_POPUP, WS_CHILD, WS_VISIBLE, WS_GROUP = 0x80000000, 0x40000000, 0x10000000, 0x00020000
DS_3DLOOK, DS_SETFONT, DS_MODALFRAME, DS_SETFOREGROUND, DS_CENTER = 0x4, 0x40, 0x80, 0x200, 0x800
SS_LEFT, SS_ICON, SS_CENTERIMAGE = 0x0, 0x3, 0x200

failures = []


def check(condition, what):
    print(("ok: " if condition else "FAIL: ") + what)
    if not condition:
        failures.append(what)


class PE:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.machine, sections, self.time_stamp, _, _, opt_size, _ = struct.unpack_from(
            "<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        os_major, os_minor, _, _, sub_major, sub_minor = struct.unpack_from("<6H", data, opt + 40)
        self.os_version, self.subsystem_version = (os_major, os_minor), (sub_major, sub_minor)
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        dirs = opt + 96  # PE32: the data directories follow 96 bytes in
        self.directories = [struct.unpack_from("<II", data, dirs + 8 * i) for i in range(16)]
        self.sections = []
        table = opt + opt_size
        for i in range(sections):
            name, vsize, va, rsize, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((va, max(vsize, rsize), raw))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return rva - va + raw
        raise ValueError(f"RVA {rva:#x} in no section")

    def c_string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imported_dlls(self):
        return [dll for dll, _ in self.imports()]

    def imports(self):
        """[(DLL name, [function name, or "#ordinal"])] in the table's order."""
        rva, _ = self.directories[1]
        found, at = [], self.offset(rva)
        while True:
            entry = struct.unpack_from("<IIIII", self.data, at)
            if entry == (0, 0, 0, 0, 0):
                return found
            lookup, _, _, name, thunks = entry
            functions, thunk = [], self.offset(lookup or thunks)
            while True:
                value = struct.unpack_from("<I", self.data, thunk)[0]
                if value == 0:
                    break
                if value & 0x80000000:
                    functions.append(f"#{value & 0xFFFF}")
                else:
                    functions.append(self.c_string(value + 2))  # after the hint
                thunk += 4
            found.append((self.c_string(name), functions))
            at += 20

    def resources(self):
        """{(type, name, language): bytes} for every resource."""
        rva, _ = self.directories[2]
        base = self.offset(rva)
        found = {}

        def entries(at):
            named, ids = struct.unpack_from("<HH", self.data, base + at + 12)
            for i in range(named + ids):
                key, target = struct.unpack_from("<II", self.data, base + at + 16 + 8 * i)
                yield (f"name@{key & 0x7FFFFFFF:#x}" if key & 0x80000000 else key), target

        for rtype, type_dir in entries(0):
            for name, name_dir in entries(type_dir & 0x7FFFFFFF):
                for lang, leaf in entries(name_dir & 0x7FFFFFFF):
                    data_rva, size, _, _ = struct.unpack_from("<IIII", self.data, base + leaf)
                    start = self.offset(data_rva)
                    found[(rtype, name, lang)] = self.data[start:start + size]
        return found


class Reader:
    def __init__(self, data, at=0):
        self.data, self.at = data, at

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def align(self, n=4):
        self.at = (self.at + n - 1) // n * n

    def utf16z(self):
        end = self.at
        while self.data[end:end + 2] != b"\0\0":
            end += 2
        text = self.data[self.at:end].decode("utf-16-le")
        self.at = end + 2
        return text

    def sz_or_ord(self):
        """A string, or the number after a 0xFFFF marker."""
        if struct.unpack_from("<H", self.data, self.at)[0] == 0xFFFF:
            self.at += 2
            return self.take("H")
        return self.utf16z()


def check_pe(pe):
    check(pe.machine == 0x14C and pe.magic == 0x10B, "PE32 for i386")
    check(pe.subsystem == 2, f"GUI subsystem (subsystem {pe.subsystem})")
    dlls = pe.imported_dlls()
    foreign = [d for d in dlls if d.lower() not in SYSTEM_DLLS]
    check(not foreign, f"imports only system DLLs ({', '.join(dlls)})")


def objdump_imports(path):
    """The same list as objdump -p gives it, or None without objdump."""
    objdump = shutil.which("i686-w64-mingw32-objdump") or shutil.which("objdump")
    if objdump is None:
        return None
    text = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    found = []
    for line in text.splitlines():
        dll = re.match(r"\s*DLL Name: (\S+)", line)
        if dll:
            found.append((dll.group(1), []))
            continue
        function = re.match(r"\t[0-9a-f]+\t +\d+ +(\S+)$", line)
        ordinal = re.match(r"\t[0-9a-f]+\t +<none> +(\d+)$", line)
        if found and function:
            found[-1][1].append(function.group(1))
        elif found and ordinal:
            found[-1][1].append("#" + ordinal.group(1))
    return found


def check_runs_on_xp(pe, path):
    check(pe.subsystem_version <= XP_VERSION,
          "subsystem version %d.%d, at most 5.1" % pe.subsystem_version)
    check(pe.os_version <= XP_VERSION, "operating system version %d.%d, at most 5.1" % pe.os_version)
    imports = pe.imports()
    for dll, functions in imports:
        print(f"imports from {dll}: {' '.join(functions)}")
    listed = objdump_imports(path)
    if listed is not None:
        check(listed == imports, "objdump lists the same imports")
    for dll, functions in imports:
        newer = AFTER_XP.get(dll.lower())
        check(newer is not None, f"{dll} is one of the DLLs whose XP functions are known")
        by_ordinal = [f for f in functions if f.startswith("#")]
        check(not by_ordinal, f"every function of {dll} is imported by name ({by_ordinal})")
        late = [f for f in functions if any(fnmatch.fnmatchcase(f, p) for p in newer or [])]
        check(not late, f"no function of {dll} that Windows added after XP ({', '.join(late)})")


def check_reproducible(pe):
    check(pe.time_stamp == 0, f"no link time in the header (time stamp {pe.time_stamp:#x})")
    check(pe.directories[6] == (0, 0), "no debug directory (it would hold a time stamp)")


def check_dialog(data):
    r = Reader(data)
    style, exstyle, count, x, y, cx, cy = r.take("IIHhhhh")
    check(style == WS_POPUP | DS_MODALFRAME | DS_SETFONT | DS_3DLOOK | DS_CENTER | DS_SETFOREGROUND,
          f"dialog style {style:#010x}: popup, not visible, no caption")
    check(exstyle == 0, "dialog has no extended style")
    check((x, y, cx, cy) == (0, 0, 164, 34), f"dialog at 0,0 size 164x34 (is {x},{y} {cx}x{cy})")
    menu, window_class, title = r.sz_or_ord(), r.sz_or_ord(), r.utf16z()
    check((menu, window_class, title) == ("", "", ""), "no menu, the standard class, empty title")
    points, face = r.take("H"), r.utf16z()
    check((points, face) == (8, "MS Sans Serif"), f'font 8 "MS Sans Serif" (is {points} "{face}")')
    check(count == 2, f"two controls (has {count})")

    expected = [
        # style, x, y, cx, cy, title
        (WS_CHILD | WS_VISIBLE | SS_ICON | SS_CENTERIMAGE, 7, 7, 18, 20, 130),
        (WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT, 32, 9, 125, 17,
         "Registering all filters with filter manager.\nPlease wait."),
    ]
    for number, want in enumerate(expected[:count], 1):
        r.align()
        style, exstyle, x, y, cx, cy, control_id = r.take("IIhhhhH")
        control_class, control_title = r.sz_or_ord(), r.sz_or_ord()
        extra = r.take("H")
        r.at += extra
        got = (style, x, y, cx, cy, control_title)
        check(got == want and exstyle == 0, f"control {number}: {got!r}")
        check(control_id == 0xFFFF, f"control {number} has id -1")
        shown = f"{control_class:#06x}" if isinstance(control_class, int) else control_class
        check(control_class == 0x0082 or str(control_class).lower() == "static",
              f"control {number} is a static control ({shown})")


def icon_images(ico):
    """[(width, height, colours, bits, image bytes)] of an .ico file."""
    _, kind, count = struct.unpack_from("<HHH", ico, 0)
    images = []
    for i in range(count):
        w, h, colours, _, _, bits, size, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        images.append((w or 256, h or 256, colours, bits, ico[offset:offset + size]))
    return images


def check_icon(resources, ico):
    group = resources.get((RT_GROUP_ICON, 130, LANG_EN_US))
    check(group is not None, "icon 130")
    if group is None:
        return
    _, kind, count = struct.unpack_from("<HHH", group, 0)
    check(kind == 1 and count == 4, f"icon 130 has four images (has {count})")
    entries = [struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i) for i in range(count)]
    shapes = [(w, h, bits) for w, h, _, _, _, bits, _, _ in entries]
    check(shapes == [(32, 32, 4), (16, 16, 4), (32, 32, 8), (48, 48, 8)],
          f"images 32x32 and 16x16 in 16 colours, 32x32 and 48x48 in 256 ({shapes})")
    committed = icon_images(ico)
    for (w, h, _, _, _, bits, _, image_id), (cw, ch, _, cbits, cbytes) in zip(entries, committed):
        image = resources.get((RT_ICON, image_id, LANG_EN_US), b"")
        header = struct.unpack_from("<IiiHH", image, 0) if len(image) >= 16 else None
        check(header is not None and header[1:] == (w, 2 * h, 1, bits),
              f"image {image_id} is a {w}x{h} bitmap of {bits} bits per pixel")
        check(image == cbytes, f"image {image_id} is the committed icon's {cw}x{ch}x{cbits}")


def check_string_table(resources):
    block = resources.get((RT_STRING, 57344 // 16 + 1, LANG_EN_US))
    check(block is not None, "the string table block of string 57344")
    if block is None:
        return
    r, strings = Reader(block), []
    for _ in range(16):
        length = r.take("H")
        strings.append(block[r.at:r.at + 2 * length].decode("utf-16-le"))
        r.at += 2 * length
    check(strings[57344 % 16] == "Zevrin", f'string 57344 is "Zevrin" ({strings[0]!r})')
    check(not any(strings[1:]), "no other string in its block")


def version_tree(data, at=0):
    """(key, value bytes, children) of one version block."""
    r = Reader(data, at)
    length, value_length, is_text = r.take("HHH")
    key = r.utf16z()
    r.align()
    size = value_length * 2 if is_text else value_length
    value = data[r.at:r.at + size]
    r.at += size
    r.align()
    children = []
    while r.at < at + length:
        child = version_tree(data, r.at)
        children.append(child)
        r.at += struct.unpack_from("<H", data, r.at)[0]
        r.align()
    return key, value, children


def check_version(resources):
    data = resources.get((RT_VERSION, 1, LANG_EN_US))
    check(data is not None, "the version block")
    if data is None:
        return
    key, value, children = version_tree(data)
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIIIII", value, 0)
    check(key == "VS_VERSION_INFO" and signature == 0xFEEF04BD, "a VS_VERSION_INFO block")
    check((file_ms, file_ls, product_ms, product_ls) == (0x10000, 0, 0x10000, 0),
          "file and product version 1.0.0.0")
    blocks = {k: c for k, _, c in children}
    tables = blocks.get("StringFileInfo", [])
    check([k for k, _, _ in tables] == ["040904b0"], "one string table, US English, Unicode")
    texts = {k: v.decode("utf-16-le").rstrip("\0") for k, v, _ in (tables[0][2] if tables else [])}
    for name, want in [("FileDescription", "Zevrin"), ("FileVersion", "1.0"),
                       ("InternalName", "Zevrin"), ("OriginalFilename", "Zevrin.exe"),
                       ("ProductVersion", "1.0")]:
        check(texts.get(name) == want, f'{name} is "{want}" ({texts.get(name)!r})')
    translations = [v for k, v, _ in blocks.get("VarFileInfo", []) if k == "Translation"]
    check(translations == [struct.pack("<HH", LANG_EN_US, 1200)], "translation 1033, code page 1200")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        pe = PE(f.read())
    with open(sys.argv[2], "rb") as f:
        ico = f.read()
    check_pe(pe)
    check_runs_on_xp(pe, sys.argv[1])
    check_reproducible(pe)
    resources = pe.resources()
    languages = sorted({lang for _, _, lang in resources})
    check(languages == [LANG_EN_US], f"every resource in language 1033 ({languages})")
    kinds = sorted({t for t, _, _ in resources})
    check(kinds == sorted([RT_ICON, RT_DIALOG, RT_STRING, RT_GROUP_ICON, RT_VERSION]),
          f"dialog, icon, string and version resources and no others ({kinds})")
    dialog = resources.get((RT_DIALOG, 100, LANG_EN_US))
    check(dialog is not None, "dialog 100")
    if dialog is not None:
        check_dialog(dialog)
    check_icon(resources, ico)
    check_string_table(resources)
    check_version(resources)
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)


if __name__ == "__main__":
    main()
