#!/usr/bin/env python3
"""rig/run --port, rig/read --port or the installed launcher with bad input, and rig/run or the
launcher without a display: one line on stderr, exit code 2, within a second, and nothing started or
touched.

    port_errors.py --source SOURCE [--launcher PATH]

Each case runs rig/run (or the launcher) with wine, wineserver, cmake and socat on PATH replaced by stand-ins that
only note that they were called, and with XDG_DATA_HOME holding a persistent prefix whose files
must stay as they are. The case of a device the user may not open runs as nobody (setpriv) on a
pty only root may use; it needs root and is skipped otherwise. --reset without --port is an error
of rig/run only: the launcher then takes the adapters plugged in.
"""

import argparse
import grp
import os
import shutil
import subprocess
import sys
import tempfile
import time

CEILING = 1.0  # seconds; starting Wine alone takes longer


def snapshot(folder):
    result = {}
    for root, _, files in os.walk(folder):
        for f in files:
            path = os.path.join(root, f)
            st = os.stat(path)
            result[path] = (st.st_size, st.st_mtime_ns, open(path, "rb").read())
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--launcher", help="the installed launcher to check instead of SOURCE/rig/run")
    args = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="quarn-port-errors-")
    os.chmod(tmp, 0o755)  # nobody runs the copy of rig/ in here
    socat = None
    failures = []
    try:
        # rig/run, rig/read, their library and the launcher, where an unprivileged user can read them.
        for folder, names in (("rig", ("run", "read", "lib.sh")), ("linux", ("quarn",))):
            os.makedirs(os.path.join(tmp, folder))
            for name in names:
                shutil.copy2(os.path.join(args.source, folder, name), os.path.join(tmp, folder))
        commands = {"run": args.launcher or os.path.join(tmp, "rig", "run"), "read": os.path.join(tmp, "rig", "read")}
        stand_ins = os.path.join(tmp, "bin")
        os.makedirs(stand_ins)
        called = os.path.join(tmp, "called")
        for name in ("wine", "wine64", "wineserver", "wineboot", "cmake", "socat", "Xvfb", "apt-get"):
            path = os.path.join(stand_ins, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\necho %s >>%s\nexit 1\n" % (name, called))
            os.chmod(path, 0o755)
        data = os.path.join(tmp, "data")
        prefix = os.path.join(data, "quarn", "prefix")
        os.makedirs(os.path.join(prefix, "drive_c"))
        for name, text in (("system.reg", "WINE REGISTRY Version 2\n"), ("user.reg", "[Software\\\\brv\\\\Quarn]\n"),
                           (".quarn-ready", "")):
            with open(os.path.join(prefix, name), "w") as f:
                f.write(text)
        before = snapshot(data)
        regular = os.path.join(tmp, "regular-file")
        open(regular, "w").close()

        cases = [
            ("a path that does not exist", ["--port", os.path.join(tmp, "ttyUSB9")], None,
             ["does not exist", "/dev/serial/by-id"]),
            ("a regular file", ["--port", regular], None, ["is not a character device"]),
            ("a folder", ["--port", tmp], None, ["is not a character device"]),
            ("--port without a path", ["--port"], None, ["--port needs a device path"]),
            ("--port followed by an option", ["--port", "--reset"], None, ["--port needs a device path"]),
            ("an unknown option", ["--port", "/dev/null", "--baud", "9600"], None, ["unknown argument '--baud'"]),
            ("no display", ["--port", "/dev/null"], None, ["no display"]),
        ]
        if not args.launcher:
            cases.append(("--reset without --port", ["--reset"], None, ["--reset goes with --port"]))
        read_cases = [] if args.launcher else [
            ("rig/read: a path that does not exist", ["--port", os.path.join(tmp, "ttyUSB9"), "--json"], None,
             ["does not exist", "/dev/serial/by-id"]),
            ("rig/read: a regular file", ["--port", regular], None, ["is not a character device"]),
            ("rig/read: no --port", ["--json"], None, ["--port needs a device path"]),
            ("rig/read: --port without a path", ["--port", "--watch"], None, ["--port needs a device path"]),
            ("rig/read: two ports", ["--port", "/dev/null", "--port", "/dev/null"], None, ["one --port only"]),
        ]
        if os.geteuid() == 0:
            near = os.path.join(tmp, "adapter")
            far = os.path.join(tmp, "dialout-adapter")
            socat = subprocess.Popen(["socat", "PTY,raw,echo=0,link=" + near, "PTY,raw,echo=0,link=" + far],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while not (os.path.exists(near) and os.path.exists(far)) and time.monotonic() < deadline:
                time.sleep(0.05)
            os.chmod(os.path.realpath(near), 0o600)
            os.chown(os.path.realpath(far), 0, grp.getgrnam("dialout").gr_gid)
            os.chmod(os.path.realpath(far), 0o660)
            nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
            cases.append(("a device only root may open, as nobody", ["--port", near], nobody,
                          ["nobody may not read and write", "only its owner root", "dialout"]))
            cases.append(("a dialout device, as nobody", ["--port", far], nobody,
                          ["nobody may not read and write", "group dialout", "usermod -aG dialout nobody"]))
            read_cases.append(("rig/read: a dialout device, as nobody", ["--port", far], nobody,
                               ["nobody may not read and write", "group dialout", "usermod -aG dialout nobody"]))
        else:
            print("skipped: a device the user may not open (needs root to run rig/run as nobody)")

        env = dict(os.environ, PATH=stand_ins + os.pathsep + os.environ["PATH"], XDG_DATA_HOME=data)
        for script, (what, argv, user, expected) in [("run", c) for c in cases] + [("read", c) for c in read_cases]:
            started = time.monotonic()
            case_env = {k: v for k, v in env.items() if k != "DISPLAY" or what != "no display"}
            result = subprocess.run((user or []) + [commands[script]] + argv, env=case_env, stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=30)
            took = time.monotonic() - started
            lines = result.stderr.splitlines()
            problems = []
            if result.returncode != 2:
                problems.append("exit code %d" % result.returncode)
            if len(lines) != 1 or not all(e in result.stderr for e in expected):
                problems.append("printed %r, expected one line with %s" % (result.stderr, expected))
            if took > CEILING:
                problems.append("took %.2f s" % took)
            if os.path.exists(called):
                problems.append("started %s" % open(called).read().split())
                os.remove(called)
            if snapshot(data) != before:
                problems.append("changed %s" % data)
            print("%-40s %s (%.2f s): %s" % (what, "FAIL" if problems else "ok", took,
                                             "; ".join(problems) if problems else lines[0]))
            if problems:
                failures.append(what)
    finally:
        if socat:
            socat.terminate()
            socat.wait(timeout=10)
        shutil.rmtree(tmp, ignore_errors=True)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
