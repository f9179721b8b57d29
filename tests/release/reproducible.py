#!/usr/bin/env python3
"""Builds the release twice from clean clones of the source tree's commit and compares.

    reproducible.py --source SRC --build BUILD --objdump OBJDUMP [--keep]

The clones live in differently named folders and are built one after the other, each with only
what the release holds (cmake --build --target release). Both must give the same quarn.exe,
quarn-read.exe, quarn-sim.exe, zip, Debian package and SHA256SUMS. The zip must hold exactly the
release's files with the commit's time and fixed modes, the package its files owned by root with fixed times
and modes, SHA256SUMS must match what both hold, and the zip's quarn.exe must be the program: a
64-bit GUI executable for Windows 5.2 that imports only its six system DLLs and carries its dialog,
string table, manifest, icon and version resource. When the source tree has no uncommitted
changes, its own build's quarn.exe (the one the other suites ran on) must be the same file.
"""

import argparse
import calendar
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from driver import FAILURES, expect  # noqa: E402

def sh(argv, cwd=None, log=None):
    with open(log, "ab") if log else open(os.devnull, "wb") as out:
        rc = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=out).returncode
    if rc != 0:
        raise SystemExit("failed (%d): %s%s" % (rc, " ".join(argv), ", see " + log if log else ""))


def output(argv, cwd=None):
    return subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          check=True).stdout


def build_clone(source, commit, where):
    """A clean clone of commit in where, built with the release target; returns the build folder."""
    t0 = time.monotonic()
    sh(["git", "clone", "--quiet", "--no-checkout", source, where])
    sh(["git", "-C", where, "checkout", "--quiet", commit])
    build = os.path.join(where, "build")
    log = where + ".log"
    sh(["cmake", "--preset", "mingw", "-S", where, "-B", build], log=log)
    sh(["cmake", "--build", build, "--target", "release", "-j", "4"], log=log)
    print("built %s in %.0f s" % (where, time.monotonic() - t0), flush=True)
    return build


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check_program(exe, objdump):
    """The PE headers, imports and resources as objdump reads them from the file."""
    text = output([objdump, "-p", exe])
    expect(re.search(r"^Magic\s+020b\s+\(PE32\+\)", text, re.M), "quarn.exe is not PE32+")
    expect(re.search(r"^Subsystem\s+00000002\s+\(Windows GUI\)", text, re.M), "quarn.exe is no GUI program")
    version = (re.search(r"^MajorSubsystemVersion\s+(\d+)", text, re.M),
               re.search(r"^MinorSubsystemVersion\s+(\d+)", text, re.M))
    expect(all(version) and [v.group(1) for v in version] == ["5", "2"],
           "quarn.exe declares subsystem version %s, not 5.2" % [v and v.group(1) for v in version])
    expect(re.search(r"^Time/Date\s+Thu Jan  1 00:00:00 1970", text, re.M), "quarn.exe has a link time stamp")
    dlls = sorted(d.upper() for d in re.findall(r"DLL Name: (\S+)", text))
    expect(dlls == ["ADVAPI32.DLL", "COMCTL32.DLL", "KERNEL32.DLL", "MSVCRT.DLL", "SETUPAPI.DLL", "USER32.DLL"],
           "quarn.exe imports %s" % dlls)
    # The resource tree: type, then name, then language entries, each level indented two more.
    resources, kind, name = {}, None, None
    for indent, ident in re.findall(r"^[0-9a-f]{3}( +)Entry: ID: 0x([0-9a-f]+)", text, re.M):
        level, ident = (len(indent) - 3) // 2, int(ident, 16)
        if level == 0:
            kind = ident
        elif level == 1:
            name = ident
        else:
            resources.setdefault(kind, []).append((name, ident))
    german = 0x407
    expected = {3: [(n, german) for n in range(1, 7)], 5: [(1, german)], 6: [(1, german)], 14: [(1, german)],
                16: [(1, german)], 24: [(1, german)]}
    expect(resources == expected,
           "quarn.exe's resources (type: [(name, language)]) are %s, expected six icon images, dialog 1, "
           "the string table, icon group 1, version 1 and manifest 1, all German" % resources)


def check_zip_times(entries, commit_time):
    """Every entry's time is the commit's, in UTC, to the two seconds a zip time can tell."""
    for e in entries:
        seconds = calendar.timegm(e.date_time + (0, 0, 0))
        expect(abs(seconds - commit_time) < 2, "%s has the time %s, not the commit's %s (UTC)" % (
            e.filename, "%04d-%02d-%02d %02d:%02d:%02d" % e.date_time,
            time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(commit_time))))


def check_deb(path, program):
    """The package's data as dpkg-deb lists it: root's, one time, fixed modes, the tested program."""
    listing = output(["dpkg-deb", "--contents", path]).splitlines()
    owners = {line.split()[1] for line in listing}
    expect(owners == {"root/root"}, "the package's files belong to %s, not root/root" % owners)
    times = {tuple(line.split()[3:5]) for line in listing}
    expect(len(times) == 1, "the package's files have different times: %s" % times)
    for line in listing:
        mode, name = line.split()[0], line.split()[5]
        wanted = ("drwxr-xr-x" if name.endswith("/") else
                  "-rwxr-xr-x" if name in ("./usr/bin/quarn", "./usr/bin/quarn-read") else "-rw-r--r--")
        expect(mode == wanted, "%s has mode %s in the package, expected %s" % (name, mode, wanted))
    names = [line.split()[5] for line in listing]
    for name in ("./usr/bin/quarn", "./usr/bin/quarn-read", "./usr/lib/quarn/quarn.exe",
                 "./usr/lib/quarn/quarn-read.exe", "./usr/lib/quarn/quarn-sim.exe", "./usr/lib/quarn/quarn-wine.sh",
                 "./usr/share/man/man1/quarn-read.1.gz",
                 "./usr/lib/quarn/quarn-portreg.exe", "./usr/share/applications/quarn.desktop",
                 "./usr/share/man/man1/quarn.1.gz", "./usr/share/doc/quarn/copyright",
                 "./usr/share/doc/quarn/changelog.gz", "./usr/share/icons/hicolor/16x16/apps/quarn.png"):
        expect(name in names, "the package lacks %s" % name)
    packed = subprocess.run(["dpkg-deb", "--fsys-tarfile", path], stdin=subprocess.DEVNULL, capture_output=True,
                            check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(packed)) as tar:
        expect(tar.extractfile("./usr/lib/quarn/quarn.exe").read() == program,
               "the package's quarn.exe is not the one the release was built with")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True, help="the build tree the other suites ran on")
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the clones")
    args = parser.parse_args()
    source, tested = os.path.abspath(args.source), os.path.abspath(args.build)
    commit = output(["git", "-C", source, "rev-parse", "HEAD"]).strip()
    clean = output(["git", "-C", source, "status", "--porcelain", "--untracked-files=no"]).strip() == ""
    os.environ.pop("SOURCE_DATE_EPOCH", None)  # the commit's time is the one to use
    scratch = tempfile.mkdtemp(prefix="quarn-reproducible-")
    try:
        first = build_clone(source, commit, os.path.join(scratch, "a"))
        second = build_clone(source, commit, os.path.join(scratch, "second-clone"))
        version = re.search(r"project\(Quarn VERSION (\S+)", read(os.path.join(source, "CMakeLists.txt")).decode())
        name = "quarn-%s-win64" % version.group(1)
        zip_name = name + ".zip"
        deb_name = "quarn_%s_amd64.deb" % version.group(1)
        pairs = [("quarn.exe", "quarn.exe"), ("quarn-read.exe", "quarn-read.exe"),
                 ("quarn-sim.exe", os.path.join("sim", "quarn-sim.exe")),
                 (zip_name, os.path.join("dist", zip_name)), (deb_name, os.path.join("dist", deb_name)),
                 ("SHA256SUMS", os.path.join("dist", "SHA256SUMS"))]
        for what, path in pairs:
            a, b = read(os.path.join(first, path)), read(os.path.join(second, path))
            if expect(a == b, "%s differs between the two builds" % what):
                print("%-24s %s  (%d bytes, the same in both builds)" % (what, sha256(a), len(a)))

        data = read(os.path.join(first, "dist", zip_name))
        archive = zipfile.ZipFile(io.BytesIO(data))
        entries = archive.infolist()
        expected = sorted(name + "/" + f for f in ("LIESMICH.txt", "quarn.exe", "quarn-read.exe", "quarn-sim.exe",
                                                     "profiles/default.txt", "profiles/second.txt",
                                                     "profiles/cutname.txt", "profiles/novalues.txt"))
        expect([e.filename for e in entries] == expected,
               "the zip holds %s, expected %s in name order" % ([e.filename for e in entries], expected))
        check_zip_times(entries, int(output(["git", "-C", source, "log", "-1", "--format=%ct", commit])))
        for e in entries:
            mode = e.external_attr >> 16
            wanted = 0o100755 if e.filename.endswith(".exe") else 0o100644
            expect(mode == wanted, "%s has mode %o, expected %o" % (e.filename, mode, wanted))
            expect(e.extra == b"", "%s carries extra fields (owner or more times): %r" % (e.filename, e.extra))
        sums = {}
        for line in read(os.path.join(first, "dist", "SHA256SUMS")).decode().splitlines():
            digest, _, file_name = line.partition("  ")
            sums[file_name] = digest
        expect(sums.get(zip_name) == sha256(data), "SHA256SUMS does not give the zip's hash")
        for e in entries:
            expect(sums.get(e.filename) == sha256(archive.read(e)), "SHA256SUMS does not give %s's hash" % e.filename)
        deb = read(os.path.join(first, "dist", deb_name))
        expect(sums.get(deb_name) == sha256(deb), "SHA256SUMS does not give the Debian package's hash")
        expect(len(sums) == len(entries) + 2, "SHA256SUMS names %d files, expected the zip, its %d files and the "
               "Debian package" % (len(sums), len(entries)))
        check_deb(os.path.join(first, "dist", deb_name), read(os.path.join(first, "quarn.exe")))
        text = archive.read(name + "/LIESMICH.txt")
        expect(text.startswith(b"\xef\xbb\xbf") and b"\r\n" in text and b"\n" not in text.replace(b"\r\n", b""),
               "LIESMICH.txt is not UTF-8 with a byte order mark and CRLF line ends")
        for fact in ("4800", "8E1", r"HKEY_CURRENT_USER\Software\brv\Quarn", version.group(1)):
            expect(fact.encode() in text, "LIESMICH.txt does not say %s" % fact)

        unpacked = os.path.join(scratch, "unpacked")
        archive.extractall(unpacked)
        program = os.path.join(unpacked, name, "quarn.exe")
        check_program(program, args.objdump)
        if clean:
            expect(read(program) == read(os.path.join(tested, "quarn.exe")),
                   "the zip's quarn.exe is not the %s/quarn.exe the tests ran on" % tested)
        else:
            print("the source tree has uncommitted changes: the tested quarn.exe is not compared")
    finally:
        if args.keep:
            print("clones kept in %s" % scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    print("%d failures" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
