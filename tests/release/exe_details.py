#!/usr/bin/env python3
"""What Explorer shows of the built executables, read from the files with pefile.

    exe_details.py --build BUILD --source SOURCE

quarn.exe, quarn-read.exe, quarn-sim.exe and quarn-portreg.exe each carry one German version resource whose
numbers and texts are the project(VERSION) of CMakeLists.txt, the product "Quarn-Interface", the
vendor "brv" and the file's own name. quarn.exe's first icon group (the one Explorer, the taskbar
and Alt+Tab take) is icon 1 with the six sizes of the build's quarn.ico, image for image.
"""

import argparse
import os
import re
import struct
import sys

import pefile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from driver import FAILURES, expect  # noqa: E402


def ico_images(path):
    """(width, height) -> image bytes of an .ico file; 0 in the directory means 256."""
    data = open(path, "rb").read()
    _, kind, count = struct.unpack_from("<HHH", data)
    images = {}
    for i in range(count):
        w, h, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        images[(w or 256, h or 256)] = data[offset:offset + size]
    return images


def resource_entries(pe, kind):
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == kind:
            return entry.directory.entries
    return []


def data_of(pe, language_entry):
    rva, size = language_entry.data.struct.OffsetToData, language_entry.data.struct.Size
    return pe.get_data(rva, size)


def check_version(path, original, version):
    pe = pefile.PE(path)
    name = os.path.basename(path)
    numbers = [int(n) for n in version.split(".")]
    versions = resource_entries(pe, pefile.RESOURCE_TYPE["RT_VERSION"])
    expect([(v.id, [lang.id for lang in v.directory.entries]) for v in versions] == [(1, [0x407])],
           "%s: version resources %s, expected one, number 1, German" % (name, [v.id for v in versions]))
    if not expect(hasattr(pe, "VS_FIXEDFILEINFO"), "%s has no version resource" % name):
        return
    fixed = pe.VS_FIXEDFILEINFO[0]
    wanted = (numbers[0] << 16 | numbers[1], numbers[2] << 16)
    for field in ("FileVersion", "ProductVersion"):
        got = (getattr(fixed, field + "MS"), getattr(fixed, field + "LS"))
        expect(got == wanted, "%s: %s numbers %s, expected %s" % (name, field, got, wanted))
    tables, translations = {}, []
    for info in pe.FileInfo[0]:
        for table in getattr(info, "StringTable", []):
            tables[table.LangID.decode()] = {k.decode(): v.decode() for k, v in table.entries.items()}
        for var in getattr(info, "Var", []):
            translations.append(var.entry.get(b"Translation"))
    expect(list(tables) == ["040704B0"], "%s: string tables %s, expected German in UTF-16 (040704B0)" % (name, list(tables)))
    expect(translations == ["0x0407 0x04b0"], "%s: translations %s, expected 0x0407 0x04b0" % (name, translations))
    texts = tables.get("040704B0", {})
    expected = {"CompanyName": "brv", "ProductName": "Quarn-Interface", "FileVersion": version,
                "ProductVersion": version, "OriginalFilename": original}
    for key, value in expected.items():
        expect(texts.get(key) == value, "%s: %s is %r, expected %r" % (name, key, texts.get(key), value))
    expect(texts.get("FileDescription"), "%s has no file description" % name)
    print("%-18s %s" % (name, texts))
    return pe


def check_icon(pe, ico):
    groups = resource_entries(pe, pefile.RESOURCE_TYPE["RT_GROUP_ICON"])
    if not expect(groups and groups[0].id == 1, "quarn.exe's first icon group is %s, not 1"
                  % (groups and (groups[0].id or groups[0].name))):
        return
    directory = data_of(pe, groups[0].directory.entries[0])
    _, _, count = struct.unpack_from("<HHH", directory)
    images = {entry.id: data_of(pe, entry.directory.entries[0])
              for entry in resource_entries(pe, pefile.RESOURCE_TYPE["RT_ICON"])}
    shipped = {}
    for i in range(count):
        w, h, _, _, _, _, _, ident = struct.unpack_from("<BBBBHHIH", directory, 6 + 14 * i)
        shipped[(w or 256, h or 256)] = images.get(ident)
    wanted = ico_images(ico)
    sizes = sorted(wanted)
    expect(sorted(shipped) == [(s, s) for s in (16, 20, 24, 32, 48, 256)] == sizes,
           "quarn.exe's icon has the sizes %s, the build's quarn.ico %s; expected 16, 20, 24, 32, 48 and 256"
           % (sorted(shipped), sizes))
    for size in sizes:
        expect(shipped.get(size) == wanted[size], "quarn.exe's %dx%d icon image is not the one of quarn.ico" % size)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    text = open(os.path.join(args.source, "CMakeLists.txt")).read()
    version = re.search(r"project\(Quarn VERSION (\d+\.\d+\.\d+)", text).group(1)
    program = check_version(os.path.join(args.build, "quarn.exe"), "quarn.exe", version)
    check_version(os.path.join(args.build, "quarn-read.exe"), "quarn-read.exe", version)
    check_version(os.path.join(args.build, "sim", "quarn-sim.exe"), "quarn-sim.exe", version)
    check_version(os.path.join(args.build, "quarn-portreg.exe"), "quarn-portreg.exe", version)
    if program:
        check_icon(program, os.path.join(args.build, "icon", "quarn.ico"))
    print("%d failures" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
