#!/usr/bin/env python3
"""rig/run --port, rig/read --port or the installed launcher with bad input, and rig/run or the
launcher without a display: one line on stderr, exit code 2, and nothing started or touched.

    port_errors.py --source SOURCE [--launcher PATH] [--permissions]

Each case runs rig/run (or the launcher) with wine, wineserver, cmake and socat on PATH replaced by stand-ins that
only note that they were called, and with XDG_DATA_HOME holding a persistent prefix whose files
must stay as they are. --reset without --port is an error of rig/run only: the launcher then takes
the adapters plugged in.

--permissions runs the other cases instead: a device the user may not open and another user's
HOME, run as nobody (setpriv) on ptys only root or dialout may use. They need root; without it the
script says so and exits with 77, which CTest reports as skipped.
"""

import argparse
import fcntl
import grp
import pwd
import os
import shutil
import subprocess
import sys
import tempfile
import time

# Seconds; only a hang crosses it. That nothing was started before the answer, the stand-ins
# tell, not the time taken: a busy machine takes a second for a shell script's checks.
CEILING = 20.0
PTYS = []  # kept open while the cases run
SKIP = 77


def snapshot(folder):
    result = {}
    for root, _, files in os.walk(folder):
        for f in files:
            path = os.path.join(root, f)
            st = os.stat(path)
            result[path] = (st.st_size, st.st_mtime_ns, open(path, "rb").read())
    return result


# Lines of the port map that the launcher did not write, each left out with one line of warning.
ODD_MAP_LINES = ["COM1x /dev/ttyUSB7", "COM0 /dev/ttyUSB8", "COM300 /dev/ttyUSB9",
                 "COM%d /dev/ttyUSB6" % 10 ** 30, "garbage", "COM2 relative/path", "COM3 /dev/ttyACM5 extra words"]


def map_cases(args, tmp, env, data, called):
    """The launcher without --port on a port map with odd lines: a warning line for each, no shell
    error, the good line kept, and only Wine's own failure (the stand-ins) after it."""
    launcher = args.launcher or os.path.join(tmp, "linux", "quarn")
    prefix = os.path.join(data, "quarn", "prefix")
    for marker, text in ((".quarn-ports", ""), (".quarn-desktop", "wine\n")):
        with open(os.path.join(prefix, marker), "w") as f:
            f.write(text)
    ports = os.path.join(data, "quarn", "ports")
    good = "COM4 /dev/ttyUSB4"
    with open(ports, "w") as f:
        f.write("\n".join(ODD_MAP_LINES[:3] + [good] + ODD_MAP_LINES[3:]) + "\n")
    devices = os.path.join(tmp, "no-adapters")
    os.makedirs(devices, exist_ok=True)
    exes = os.path.join(tmp, "exes")
    os.makedirs(exes, exist_ok=True)
    for name in ("quarn.exe", "quarn-portreg.exe"):
        open(os.path.join(exes, name), "w").close()
    case_env = dict(env, QUARN_DEVICES=devices, QUARN_EXE=os.path.join(exes, "quarn.exe"),
                    QUARN_PORTREG=os.path.join(exes, "quarn-portreg.exe"))
    started = time.monotonic()
    result = subprocess.run([launcher], env=case_env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=60, cwd=tmp)
    took = time.monotonic() - started
    lines = result.stderr.splitlines()
    warned = [line for line in lines if "left out line" in line]
    problems = []
    if len(warned) != len(ODD_MAP_LINES):
        problems.append("%d warnings for %d odd lines: %s" % (len(warned), len(ODD_MAP_LINES), lines))
    shell_errors = [line for line in lines if not line.startswith("quarn: ") and "failed three times" not in line]
    if shell_errors:
        problems.append("printed %s" % shell_errors)
    if result.returncode != 1:
        problems.append("exit code %d, expected 1 (Wine's stand-ins fail)" % result.returncode)
    if open(ports).read().splitlines() != [good]:
        problems.append("the map holds %s afterwards" % open(ports).read().splitlines())
    if os.path.exists(called):
        os.remove(called)
    print("%-40s %s (%.2f s): %s" % ("odd lines in the port map", "FAIL" if problems else "ok", took,
                                     "; ".join(problems) if problems else "%d warnings" % len(warned)))
    return ["odd lines in the port map"] if problems else []


def second_start_cases(args, tmp, env, data, called):
    """A second start while the first holds the prefix: while the first is still making it, the
    second says so; later, that another quarn runs. One line, exit code 2, nothing started."""
    launcher = args.launcher or os.path.join(tmp, "linux", "quarn")
    preparing = os.path.join(data, "quarn", "preparing")
    exes = os.path.join(tmp, "second-exes")
    os.makedirs(exes)
    for name in ("quarn.exe", "quarn-portreg.exe"):
        open(os.path.join(exes, name), "w").close()
    env = dict(env, QUARN_EXE=os.path.join(exes, "quarn.exe"), QUARN_PORTREG=os.path.join(exes, "quarn-portreg.exe"))
    failures = []
    with open(os.path.join(data, "quarn", "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for what, first_running, said in (("a second start during the first one's", True, "still preparing"),
                                          ("a second start", False, "another quarn is running")):
            if first_running:
                with open(preparing, "w") as f:
                    f.write("1\n")
            elif os.path.exists(preparing):
                os.remove(preparing)
            result = subprocess.run([launcher], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    timeout=30, cwd=tmp)
            lines = result.stderr.splitlines()
            started = open(called).read().split() if os.path.exists(called) else []
            if os.path.exists(called):
                os.remove(called)
            ok = result.returncode == 2 and len(lines) == 1 and said in lines[0] and started in ([], ["xmessage"])
            print("%-40s %s: %s" % (what, "ok" if ok else "FAIL", lines if not ok else lines[0]))
            if not ok:
                failures.append(what)
    if os.path.exists(preparing):
        os.remove(preparing)
    return failures


def left_out_case(args, tmp, env, called):
    """The launcher as nobody without --port, with the pty pair's ends as the only adapters, one
    for root and one for dialout: one line names both and says what to do, and nothing says that
    no adapter is plugged in; then only Wine's failure (the stand-ins)."""
    launcher = args.launcher or os.path.join(tmp, "linux", "quarn")
    devices = os.path.join(tmp, "nobody-devices")
    os.makedirs(devices)
    os.symlink(os.path.realpath(os.path.join(tmp, "dialout-adapter")), os.path.join(devices, "ttyUSB0"))
    os.symlink(os.path.realpath(os.path.join(tmp, "adapter")), os.path.join(devices, "ttyACM0"))
    data = os.path.join(tmp, "nobody-data")
    prefix = os.path.join(data, "quarn", "prefix")
    os.makedirs(os.path.join(prefix, "dosdevices"))
    for marker, text in ((".quarn-ready", ""), (".quarn-ports", ""), (".quarn-desktop", "wine\n")):
        with open(os.path.join(prefix, marker), "w") as f:
            f.write(text)
    messages = os.path.join(tmp, "nobody-messages")
    recorder = os.path.join(tmp, "message-window")
    with open(recorder, "w") as f:
        # One line for each window, whose text may be broken into lines.
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" | paste -sd' ' >>%s\n" % messages)
    os.chmod(recorder, 0o755)
    nobody = pwd.getpwnam("nobody")
    for root, folders, files in os.walk(data):
        for name in [root] + [os.path.join(root, n) for n in folders + files]:
            os.lchown(name, nobody.pw_uid, nobody.pw_gid)
    open(messages, "w").close()
    os.chmod(messages, 0o666)
    exes = os.path.join(tmp, "nobody-exes")
    os.makedirs(exes)
    for name in ("quarn.exe", "quarn-portreg.exe"):
        open(os.path.join(exes, name), "w").close()
    case_env = dict(env, XDG_DATA_HOME=data, QUARN_DEVICES=devices, QUARN_MESSAGE=recorder,
                    QUARN_EXE=os.path.join(exes, "quarn.exe"), QUARN_PORTREG=os.path.join(exes, "quarn-portreg.exe"))
    result = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", launcher],
                            env=case_env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60, cwd=tmp)
    lines = result.stderr.splitlines()
    told = [line for line in lines if "may not read and write" in line]
    problems = []
    if len(told) != 1 or not all(w in told[0] for w in (
            "no serial adapter can be used", "ttyUSB0: it is for group dialout", "sudo usermod -aG dialout nobody",
            "then log in again", "ttyACM0: only its owner root may")):
        problems.append("said %s" % lines)
    if any("no serial adapter is plugged in" in line for line in lines + open(messages).read().splitlines()):
        problems.append("also said that no adapter is plugged in: %s" % lines)
    if result.returncode != 1:
        problems.append("exit code %d, expected 1 (Wine's stand-ins fail): %s" % (result.returncode, lines))
    if os.path.exists(called):
        os.remove(called)
    print("%-40s %s: %s" % ("all adapters left out, as nobody", "FAIL" if problems else "ok",
                            "; ".join(problems) if problems else told[0]))
    return ["all adapters left out"] if problems else []


def permission_cases(tmp):
    """Cases run as nobody, on a pty pair whose ends only root and the group dialout may open, and
    the socat that holds the pair."""
    near = os.path.join(tmp, "adapter")
    far = os.path.join(tmp, "dialout-adapter")
    socat = subprocess.Popen(["socat", "PTY,raw,echo=0,link=" + near, "PTY,raw,echo=0,link=" + far],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not (os.path.exists(near) and os.path.exists(far)) and time.monotonic() < deadline:
        time.sleep(0.05)
    if not (os.path.exists(near) and os.path.exists(far)):
        socat.terminate()
        socat.wait(timeout=10)
        raise SystemExit("socat did not lay the pty pair within 10 s")
    os.chmod(os.path.realpath(near), 0o600)
    os.chown(os.path.realpath(far), 0, grp.getgrnam("dialout").gr_gid)
    os.chmod(os.path.realpath(far), 0o660)
    nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    # A serial line nobody may use, for the case that fails after the port's checks.
    master, slave = os.openpty()
    os.chmod(os.ttyname(slave), 0o666)
    PTYS.extend((master, slave))
    dialout = ["nobody may not read and write", "group dialout", "usermod -aG dialout nobody"]
    cases = [
        ("a device only root may open, as nobody", ["--port", near], nobody,
         ["nobody may not read and write", "only its owner root", "dialout"]),
        ("a dialout device, as nobody", ["--port", far], nobody, dialout),
        # sudo -E: root's prefix would be made in the user's home, which it then locks them out of.
        ("another user's HOME (sudo -E)", ["--port", os.ttyname(slave)], nobody,
         ["belongs to root, not to nobody", "sudo -E"], {"HOME": "/root", "XDG_DATA_HOME": None}),
    ]
    read_cases = [("rig/read: a dialout device, as nobody", ["--port", far], nobody, dialout)]
    return cases, read_cases, socat


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--launcher", help="the installed launcher to check instead of SOURCE/rig/run")
    parser.add_argument("--permissions", action="store_true",
                        help="run the cases as nobody instead of the others (needs root)")
    args = parser.parse_args()
    if args.permissions and os.geteuid() != 0:
        print("skipped: the cases as nobody need root to run rig/run through setpriv")
        return SKIP
    tmp = tempfile.mkdtemp(prefix="quarn-port-errors-")
    os.chmod(tmp, 0o755)  # nobody runs the copy of rig/ in here
    socat = None
    failures = []
    try:
        # rig/run, rig/read, their library and the launcher, where an unprivileged user can read them.
        for folder, names in (("rig", ("run", "read", "lib.sh")),
                              ("linux", ("quarn", "quarn-read", "quarn-wine.sh", "quarn_session.py"))):
            os.makedirs(os.path.join(tmp, folder))
            for name in names:
                shutil.copy2(os.path.join(args.source, folder, name), os.path.join(tmp, folder))
        commands = {"run": args.launcher or os.path.join(tmp, "rig", "run"), "read": os.path.join(tmp, "rig", "read")}
        stand_ins = os.path.join(tmp, "bin")
        os.makedirs(stand_ins)
        called = os.path.join(tmp, "called")
        for name in ("wine", "wine64", "wineserver", "wineboot", "cmake", "socat", "Xvfb", "apt-get", "xmessage"):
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
        # A serial line that passes the port's checks, for the cases that fail after them.
        master, slave = os.openpty()
        line = os.ttyname(slave)

        cases = [
            ("a path that does not exist", ["--port", os.path.join(tmp, "ttyUSB9")], None,
             ["does not exist", "/dev/serial/by-id"]),
            ("a regular file", ["--port", regular], None, ["is not a character device"]),
            ("a folder", ["--port", tmp], None, ["is not a character device"]),
            ("a character device that is no terminal", ["--port", "/dev/null"], None, ["is no serial line"]),
            ("--port without a path", ["--port"], None, ["--port needs a device path"]),
            ("--port followed by an option", ["--port", "--reset"], None, ["--port needs a device path"]),
            ("an unknown option", ["--port", line, "--baud", "9600"], None, ["unknown argument '--baud'"]),
            ("no display", ["--port", line], None, ["no display"]),
        ]
        # Odd environments: the prefix's folder cannot be told, or is someone else's.
        no_home = {"HOME": None, "XDG_DATA_HOME": None}
        cases += [
            ("HOME and XDG_DATA_HOME unset", ["--port", line], None, ["HOME is not set"], no_home),
            ("a relative HOME", ["--port", line], None, ["no absolute path"],
             {"HOME": "home/user", "XDG_DATA_HOME": None}),
            ("a relative XDG_DATA_HOME, no HOME", ["--port", line], None, ["HOME is not set"],
             {"HOME": None, "XDG_DATA_HOME": "data"}),
        ]
        if not args.launcher:
            cases.append(("--reset without --port", ["--reset"], None, ["--reset goes with --port"]))
        else:
            cases.append(("--reset with --forget-ports", ["--reset", "--forget-ports"], None, ["one of them"]))
        # The Linux read-out, the package's or the tree's.
        cases += [("quarn-read: no port", ["--json"], None, ["no port given"], None, "quarn-read"),
                  ("quarn-read: no port name", ["COM0", "--json"], None, ["is no port name"], None, "quarn-read"),
                  ("quarn-read: two ports", ["COM1", "COM2"], None, ["one port only"], None, "quarn-read"),
                  ("quarn-read: a regular file", ["--port", regular, "COM1"], None, ["is not a character device"],
                   None, "quarn-read"),
                  ("quarn-read: no terminal", ["--port", "/dev/null", "COM1"], None, ["is no serial line"],
                   None, "quarn-read"),
                  ("quarn-read: HOME unset", ["COM1"], None, ["HOME is not set"], no_home, "quarn-read")]
        read_cases = [] if args.launcher else [
            ("rig/read: a path that does not exist", ["--port", os.path.join(tmp, "ttyUSB9"), "--json"], None,
             ["does not exist", "/dev/serial/by-id"]),
            ("rig/read: a regular file", ["--port", regular], None, ["is not a character device"]),
            ("rig/read: no --port", ["--json"], None, ["--port needs a device path"]),
            ("rig/read: --port without a path", ["--port", "--watch"], None, ["--port needs a device path"]),
            ("rig/read: two ports", ["--port", line, "--port", line], None, ["one --port only"]),
            ("rig/read: no terminal", ["--port", "/dev/null"], None, ["is no serial line"]),
        ]

        if args.permissions:
            cases, read_cases, socat = permission_cases(tmp)

        commands["quarn-read"] = os.path.join(os.path.dirname(args.launcher) if args.launcher else
                                              os.path.join(tmp, "linux"), "quarn-read")
        env = dict(os.environ, PATH=stand_ins + os.pathsep + os.environ["PATH"], XDG_DATA_HOME=data)
        for script, case in [("run", c) for c in cases] + [("read", c) for c in read_cases]:
            what, argv, user, expected = case[:4]
            changes = case[4] if len(case) > 4 and case[4] else {}
            script = case[5] if len(case) > 5 else script
            started = time.monotonic()
            case_env = {k: v for k, v in env.items() if k != "DISPLAY" or what != "no display"}
            for name, value in changes.items():
                if value is None:
                    case_env.pop(name, None)
                else:
                    case_env[name] = value
            result = subprocess.run((user or []) + [commands[script]] + argv, env=case_env, stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=30, cwd=tmp)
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
        if not args.permissions:
            failures += map_cases(args, tmp, env, data, called)
            failures += second_start_cases(args, tmp, env, data, called)
        else:
            failures += left_out_case(args, tmp, env, called)
    finally:
        if socat:
            socat.terminate()
            socat.wait(timeout=10)
        shutil.rmtree(tmp, ignore_errors=True)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
