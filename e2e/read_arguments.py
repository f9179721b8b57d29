#!/usr/bin/env python3
"""linux/quarn-read's own look at its arguments held against quarn-read.exe's: the launcher takes
a port only where the read-out takes one (a bare COMn that is no option's value) and passes every
other argument on, so it never refuses what the read-out takes. Each row runs the launcher with
--check (no Wine) and the read-out itself in the rig's prefix, where COM1 is a cable with nothing
on its far end (a port taken is then "no device", exit code 4, never 2).

    read_arguments.py --build BUILD --source SOURCE
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

# (arguments, the launcher refuses them): the options that take a value, with values that begin
# with "com" as a port does.
ROWS = [
    (["COM1", "--compare", "commissioning.txt"], False),
    (["COM1", "--output", "Com3.csv"], False),
    (["--list", "--output", "combined.json"], False),
    (["com1", "--profile", "com.txt"], False),
    (["COM1", "--watch", "--seconds", "1", "--plot", "COM4.svg"], False),
    (["--compare", "commissioning.txt", "COM1", "--json"], False),
    (["--port", "PTY", "COM1", "--output", "com1.json"], False),
    (["--seconds", "COM1", "COM1", "--watch"], False),
    (["COM1", "--output", "--json"], False),
    # --find may be followed by the ports it looks at: they are the read-out's to judge.
    (["--find", "COM1", "COM2"], False),
    (["--output", "COM1.json"], True),
    (["COM1", "COM2"], True),
    (["COM1", "--plot", "a.svg", "COM2"], True),
    (["COM0", "--json"], True),
    (["combined", "--json"], True),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    args.build, args.source = os.path.abspath(args.build), os.path.abspath(args.source)
    if not os.environ.get("WINEPREFIX"):
        print("read_arguments: no rig; run it with rig/test -R read_arguments")
        return 2
    tmp = tempfile.mkdtemp(prefix="quarn-read-arguments-")
    master, slave = os.openpty()
    failures = []
    try:
        for name in ("commissioning.txt", "com.txt"):
            shutil.copy(os.path.join(args.source, "sim", "profiles", "default.txt"), os.path.join(tmp, name))
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(tmp, "data"))
        for argv, refused in ROWS:
            argv = [os.ttyname(slave) if a == "PTY" else a for a in argv]
            launcher = subprocess.run([os.path.join(args.source, "linux", "quarn-read"), "--check"] + argv, env=env,
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30, cwd=tmp)
            own = [a for i, a in enumerate(argv) if a != "--port" and (i == 0 or argv[i - 1] != "--port")]
            read = subprocess.run(["wine", os.path.join(args.build, "quarn-read.exe")] + own, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=120, cwd=tmp, errors="replace")
            problems = []
            if (launcher.returncode == 2) != refused or launcher.returncode not in (0, 2):
                problems.append("the launcher gave %d (%r)" % (launcher.returncode, launcher.stderr.strip()))
            if launcher.returncode == 2 and len(launcher.stderr.splitlines()) != 1:
                problems.append("the launcher said %r, not one line" % launcher.stderr)
            if read.returncode != 2 and launcher.returncode != 0:
                problems.append("the launcher refused what quarn-read.exe takes (it gave %d: %r)"
                                % (read.returncode, read.stderr.strip()))
            if refused and read.returncode != 2:
                problems.append("quarn-read.exe took it (%d: %r)" % (read.returncode, read.stderr.strip()))
            print("%-4s %-55s launcher %d, quarn-read.exe %d%s" % (
                "FAIL" if problems else "ok", " ".join(argv)[:55], launcher.returncode, read.returncode,
                ": " + "; ".join(problems) if problems else ""))
            if problems:
                failures.append(" ".join(argv))
    finally:
        os.close(master)
        os.close(slave)
        shutil.rmtree(tmp, ignore_errors=True)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
