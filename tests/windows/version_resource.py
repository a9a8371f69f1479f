#!/usr/bin/env python3
"""Reads the version resource back from Windows binaries and checks it: the
fixed version numbers and the strings that Explorer's Details tab shows.

    version_resource.py VERSION LICENSE FILE...

VERSION is the project's (2.1.0); LICENSE gives the copyright line. Every
FILE must carry its own description. Needs pefile (Debian: python3-pefile).
"""
import os
import sys

import pefile

VFT_APP, VFT_DLL = 1, 2


def strings_and_translations(pe):
    tables, translations = {}, set()
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            if entry.Key == b"StringFileInfo":
                for table in entry.StringTable:
                    tables[table.LangID.decode().upper()] = {
                        k.decode(): v.decode() for k, v in table.entries.items()}
            elif entry.Key == b"VarFileInfo":
                for var in entry.Var:
                    # "0x0409 0x04b0": the language, then the code page.
                    if b"Translation" in var.entry:
                        language, codepage = var.entry[b"Translation"].split()
                        translations.add("%04X%04X" % (int(language, 16), int(codepage, 16)))
    return tables, translations


def check(path, version, copyright_line):
    """Returns (description, problems)."""
    problems = []
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    name = os.path.basename(path)
    major, minor, patch = (int(part) for part in version.split("."))
    if not getattr(pe, "VS_FIXEDFILEINFO", None):
        return "", ["no VERSIONINFO resource"]
    fixed = pe.VS_FIXEDFILEINFO[0]
    want_ms, want_ls = (major << 16) | minor, patch << 16
    for field in ("FileVersion", "ProductVersion"):
        got = (getattr(fixed, field + "MS"), getattr(fixed, field + "LS"))
        if got != (want_ms, want_ls):
            problems.append("fixed %s is %d,%d,%d,%d, not %d,%d,%d,0" % (
                field, got[0] >> 16, got[0] & 0xFFFF, got[1] >> 16, got[1] & 0xFFFF, major, minor, patch))
    want_type = VFT_DLL if name.lower().endswith(".dll") else VFT_APP
    if fixed.FileType != want_type:
        problems.append("file type %d, not %d" % (fixed.FileType, want_type))

    tables, translations = strings_and_translations(pe)
    if len(tables) != 1:
        return "", problems + ["%d string tables, not one" % len(tables)]
    (langid, strings), = tables.items()
    # Explorer finds the strings through the translation list.
    if langid not in translations:
        problems.append("string table %s is not in the translation list %s" % (langid, sorted(translations)))
    want = {
        "FileVersion": version,
        "ProductVersion": version,
        "ProductName": "olvadi",
        "LegalCopyright": copyright_line,
        "OriginalFilename": name,
    }
    for key, value in want.items():
        if strings.get(key) != value:
            problems.append("%s is %r, not %r" % (key, strings.get(key), value))
    description = strings.get("FileDescription", "")
    if not description:
        problems.append("no FileDescription")
    print("%s: FILEVERSION %d,%d,%d,%d; %s" % (
        name, fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF, fixed.FileVersionLS >> 16,
        fixed.FileVersionLS & 0xFFFF, "; ".join("%s=%r" % item for item in sorted(strings.items()))))
    return description, problems


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 64
    version, license_path, paths = argv[1], argv[2], argv[3:]
    with open(license_path, encoding="utf-8") as license_file:
        copyright_line = next(line.strip() for line in license_file if line.startswith("Copyright "))
    failed = False
    descriptions = {}
    for path in paths:
        description, problems = check(path, version, copyright_line)
        for problem in problems:
            print("FAIL %s: %s" % (path, problem))
        failed |= bool(problems)
        if description:
            descriptions.setdefault(description, []).append(os.path.basename(path))
    for description, names in descriptions.items():
        if len(names) > 1:
            print("FAIL: %s share the FileDescription %r" % (", ".join(names), description))
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
