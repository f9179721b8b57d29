#!/usr/bin/env python3
"""rig/run --port, or the installed launcher, as a technician uses it, with ptys standing in for
the USB serial adapters.

    real_port.py --build BUILD --source SOURCE [--launcher PATH]

Two socat pty pairs stand in for two adapters: COM1 has nothing on its far end, COM2 has
quarn-sim.exe (default profile) on its far end, in a small Wine prefix of its own whose COM1 is
that end. XDG_DATA_HOME is a temporary folder, so the persistent prefix is made afresh. Run 1:
choose COM2 in the port box, rename a parameter row with the list view's own editor, widen a
column by its header divider, close with Esc. Run 2: the port, the label and the width are back;
then rig/read --port on the adapter reads the device with that label. Run 3 with --reset: all three
are gone. Input is real X input (xdotool); the windows are read with
quarn-inspect.exe in the persistent prefix. Needs a display (the rig's Xvfb under rig/test).
Screenshots, readings and logs go to BUILD/e2e/out/real_port/.

With --launcher (the installed quarn), those three runs are its runs, and four more follow without
--port, with QUARN_DEVICES pointing at a folder laid out like /dev: the device behind a
serial/by-id name (whose ttyUSB0 it names is no adapter of its own) and an idle ttyACM0 are COM1
and COM2 after --reset; with ttyACM0 pulled and a ttyUSB1 added, the by-id adapter is COM1 still
(the program, stored on COM1, shows its device again) and ttyUSB1 is COM3; with ttyACM0 back it is
COM2 again; with no adapter the port box is empty.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree

import driver  # noqa: E402
from driver import Failure, activate, check, drag, end_all, key, log, out_file, run, screenshot  # noqa: E402
from driver import profile, start, wait_for, wait_serving, wait_until  # noqa: E402
from steps import choose_port, filled, rename_label  # noqa: E402

ARGS = None
LAUNCHER = None  # the command line the runs start with
ENV = None  # the environment rig/run and quarn-inspect get
PREFIX = None  # the persistent prefix under the temporary XDG_DATA_HOME


def selected_port(r):
    p = r["ports"]
    return p["items"][p["selected"]]["text"] if p["selected"] >= 0 else None


def shows_device(r):
    return filled(profile("default"))(r)


class Session:
    """One run of the launcher (rig/run --port ... or quarn), from its start to its dialog."""

    def __init__(self, number, ports, reset=False, env=None, ports_listed=True):
        self.number = number
        self.log = "run-%d.log" % number
        argv = list(LAUNCHER)
        for port in ports:
            argv += ["--port", port]
        self.process = start(argv + (["--reset"] if reset else []), self.log, env=env or ENV)
        started = time.monotonic()
        # quarn-inspect may only come once the launcher has laid out the prefix and started the program.
        wait_until("run %d to start quarn.exe" % number,
                   lambda: self.check_alive() and "settings and labels stay" in self.output(), 180)
        self.reading = wait_for("the dialog of run %d" % number,
                                lambda r: r["ports"]["items"] or not ports_listed, 60)
        log("  run %d: dialog after %.1f s" % (number, time.monotonic() - started))

    def output(self):
        with open(out_file(self.log)) as f:
            return f.read()

    def check_alive(self):
        check(self.process.poll() is None, "run %d ended early with %s, see %s"
              % (self.number, self.process.returncode, out_file(self.log)))
        return True

    def close(self, reading):
        activate(reading)
        key("Escape")
        try:
            rc = self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            screenshot("not-closed-%d" % self.number)
            raise Failure("run %d still runs 60 s after Esc" % self.number)
        check(rc == 0, "run %d ended with exit code %d, see %s" % (self.number, rc, out_file(self.log)))
        wineservers = subprocess.run(["pgrep", "-x", "wineserver"], capture_output=True, text=True).stdout.split()
        left = [pid for pid in wineservers if prefix_of(pid) == PREFIX]
        check(not left, "the persistent prefix's wineserver still runs after run %d ended" % self.number)


def prefix_of(pid):
    try:
        env = open("/proc/%s/environ" % pid, "rb").read().split(b"\0")
    except OSError:
        return None
    for item in env:
        if item.startswith(b"WINEPREFIX="):
            return item[len(b"WINEPREFIX="):].decode()
    return None


def cable(near, far):
    """A socat pty pair: near for the launcher, far for the device; the process, to pull it."""
    process = start(["socat", "PTY,raw,echo=0,link=" + near, "PTY,raw,echo=0,link=" + far],
                    "socat-%s.log" % os.path.basename(near))
    wait_until("the ptys %s" % near, lambda: os.path.exists(near) and os.path.exists(far), 10)
    return process


def stop_server(env):
    run(["wineserver", "-k"], "sim-wine.log", env=env)
    run(["wineserver", "-w"], "sim-wine.log", env=env)


def make_prefix(env):
    """A new prefix in env's WINEPREFIX. On a busy machine wineboot now and then fails, or leaves a
    prefix in which every Wine command fails at once ("could not load kernel32.dll"): a prefix
    counts once a command runs in it, and a second try starts from nothing."""
    for _ in range(3):
        shutil.rmtree(env["WINEPREFIX"], ignore_errors=True)
        if (run(["wine", "wineboot", "-i"], "sim-wine.log", timeout=180, env=env) == 0 and
                run(["wine", "cmd", "/c", "exit", "0"], "sim-wine.log", env=env) == 0):
            return
        stop_server(env)
    raise Failure("the device's Wine prefix could not be made, see %s" % out_file("sim-wine.log"))


def wine_tries(argv, env):
    """A Wine command in a new prefix, tried three times."""
    for _ in range(3):
        if run(["wine"] + argv, "sim-wine.log", env=env) == 0:
            return
        time.sleep(1)
    raise Failure("wine %s failed three times, see %s" % (" ".join(argv), out_file("sim-wine.log")))


def start_device(tmp, far):
    """quarn-sim.exe in a prefix of its own, its COM1 the pty far, serving until the test ends; a
    device started before in that prefix ends with its server."""
    sim_env = dict(ENV, WINEPREFIX=os.path.join(tmp, "sim-prefix"))
    if not os.path.isdir(sim_env["WINEPREFIX"]):
        make_prefix(sim_env)
    wine_tries(["reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM1", "/d", far, "/f"], sim_env)
    stop_server(sim_env)
    sim = start(["wine", os.path.join(ARGS.build, "sim", "quarn-sim.exe"), "COM1", "--profile",
                 os.path.join(ARGS.source, "sim", "profiles", "default.txt"), "--idle-reset", "0",
                 "--seconds", "900", "--log", out_file("sim-requests.log")], "sim.out", env=sim_env)
    wait_serving(sim, far, "the adapter's far end, see %s" % out_file("sim.out"), 60)


def scenario(tmp):
    pairs = {}
    for name in ("idle", "adapter"):
        pairs[name] = (os.path.join(tmp, name), os.path.join(tmp, name + "-far"))
        cable(*pairs[name])
    start_device(tmp, pairs["adapter"][1])

    ports = [pairs["idle"][0], pairs["adapter"][0]]
    first = Session(1, ports)
    r = first.reading
    check([i["text"] for i in r["ports"]["items"]] == ["COM1", "COM2"],
          "the port box lists %s, expected COM1 and COM2" % [i["text"] for i in r["ports"]["items"]])
    check(selected_port(r) == "COM1", "a fresh prefix starts on %s, not COM1" % selected_port(r))
    activate(r)
    choose_port(r, "COM2")
    r = wait_for("the device on COM2", lambda r: selected_port(r) == "COM2" and shows_device(r), 30)
    default_width = r["params"]["columns"][0]["width"]
    r = rename_label(r, "params", 0, "Hub")
    header = r["params"]["headerRect"]
    divider = header[0] + default_width
    mid = (header[1] + header[3]) // 2
    drag(divider, mid, divider + 30, mid)
    r = wait_for("the first column widened by 30", lambda r: r["params"]["columns"][0]["width"] == default_width + 30, 10)
    screenshot("run1-before-close")
    first.close(r)

    second = Session(2, ports)
    r = wait_for("the device on COM2 again", shows_device, 30)
    screenshot("run2")
    check(selected_port(r) == "COM2", "run 2 started on %s, not the COM2 it was closed on" % selected_port(r))
    check(r["params"]["rows"][0][0] == "Hub", "run 2 shows the label %r, not Hub" % r["params"]["rows"][0][0])
    check(r["params"]["columns"][0]["width"] == default_width + 30, "run 2 has the first column %d wide, not %d"
          % (r["params"]["columns"][0]["width"], default_width + 30))
    second.close(r)

    # rig/read in the prefix rig/run keeps: the device as the dialog reads it, with the label typed
    # in the dialog (read, not written).
    with open(out_file("rig-read.json"), "wb") as out, open(out_file("rig-read.log"), "wb") as err:
        rc = subprocess.run([os.path.join(ARGS.source, "rig", "read"), "--port", pairs["adapter"][0], "--json"],
                            stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=ENV, timeout=300).returncode
    check(rc == 0, "rig/read ended with exit code %d, see %s" % (rc, out_file("rig-read.log")))
    reading = json.loads(open(out_file("rig-read.json"), encoding="utf-8").read())
    check(reading["name"] == "LX-40 Linearachse" and [p["label"] for p in reading["parameters"]][:2] == ["Hub", "2"]
          and len(reading["values"]) == 4, "rig/read gave %s" % reading)

    third = Session(3, ports, reset=True)
    r = third.reading
    screenshot("run3-reset")
    check(selected_port(r) == "COM1", "after --reset the program started on %s, not COM1" % selected_port(r))
    activate(r)
    choose_port(r, "COM2")
    r = wait_for("the device on COM2 after --reset", lambda r: selected_port(r) == "COM2" and shows_device(r), 30)
    check(r["params"]["rows"][0][0] == "1", "after --reset row 1 is labelled %r, not 1" % r["params"]["rows"][0][0])
    check(r["params"]["columns"][0]["width"] == default_width, "after --reset the first column is %d wide, not %d"
          % (r["params"]["columns"][0]["width"], default_width))
    third.close(r)


def adapters(tmp):
    """Without --port: the adapters found in a folder laid out like /dev keep their COM numbers."""
    dev = os.path.join(tmp, "dev")
    by_id = os.path.join(dev, "serial", "by-id")
    os.makedirs(by_id)
    named = os.path.join(by_id, "usb-Quarn_Test_Adapter_A1-if00-port0")
    usb0, acm0, usb1 = (os.path.join(dev, n) for n in ("ttyUSB0", "ttyACM0", "ttyUSB1"))
    cable(usb0, os.path.join(tmp, "usb0-far"))
    os.symlink("../../ttyUSB0", named)
    acm = cable(acm0, os.path.join(tmp, "acm0-far"))
    env = dict(ENV, QUARN_DEVICES=dev)

    def run_once(number, expected_line, expected_ports, reset=False):
        session = Session(number, [], reset=reset, env=env, ports_listed=bool(expected_ports))
        lines = [line for line in session.output().splitlines() if " is " in line or "no serial adapter" in line]
        check(lines == ["quarn: " + expected_line], "run %d said %s, expected %r" % (number, lines, expected_line))
        r = session.reading
        listed = [i["text"] for i in r["ports"]["items"]]
        check(listed == expected_ports, "run %d lists %s, expected %s" % (number, listed, expected_ports))
        return session, r

    # The far end of ttyUSB0, the by-id adapter, is the device of the earlier runs' adapter.
    start_device(tmp, os.path.join(tmp, "usb0-far"))
    first, r = run_once(4, "COM1 is %s, COM2 is %s" % (named, acm0), ["COM1", "COM2"], reset=True)
    r = wait_for("the device on COM1 (the by-id adapter)", lambda r: selected_port(r) == "COM1" and shows_device(r), 30)
    first.close(r)

    acm.terminate()
    acm.wait(timeout=10)
    if os.path.lexists(acm0):
        os.remove(acm0)
    cable(usb1, os.path.join(tmp, "usb1-far"))
    second, r = run_once(5, "COM1 is %s, COM3 is %s" % (named, usb1), ["COM1", "COM3"])
    r = wait_for("the device on COM1 again", lambda r: selected_port(r) == "COM1" and shows_device(r), 30)
    second.close(r)

    cable(acm0, os.path.join(tmp, "acm0-far-2"))
    third, r = run_once(6, "COM1 is %s, COM2 is %s, COM3 is %s" % (named, acm0, usb1), ["COM1", "COM2", "COM3"])
    third.close(r)
    with open(os.path.join(tmp, "data", "quarn", "ports")) as f:
        stored = f.read().splitlines()
    check(stored == ["COM1 " + named, "COM2 " + acm0, "COM3 " + usb1], "the port map holds %s" % stored)

    env["QUARN_DEVICES"] = os.path.join(tmp, "no-adapters")
    os.makedirs(env["QUARN_DEVICES"])
    empty, r = run_once(7, "no serial adapter is plugged in: the port box stays empty", [])
    empty.close(r)


def main():
    global ARGS, ENV, LAUNCHER, PREFIX
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--launcher", help="the installed launcher to run instead of SOURCE/rig/run --port")
    ARGS = parser.parse_args()
    ARGS.build, ARGS.source = os.path.abspath(ARGS.build), os.path.abspath(ARGS.source)
    if not os.environ.get("DISPLAY"):
        print("real_port: DISPLAY is not set; run inside the rig: QUARN_BUILD=<build> rig/test -R real_port")
        return 2
    LAUNCHER = [ARGS.launcher or os.path.join(ARGS.source, "rig", "run")]
    driver.configure(ARGS.build, ARGS.source)
    out = driver.begin_scenario("installed_launcher" if ARGS.launcher else "real_port")
    tmp = tempfile.mkdtemp(prefix="quarn-real-port-")
    ENV = {k: v for k, v in os.environ.items() if k not in ("WINEPREFIX", "QUARN_RIG")}
    ENV.update(XDG_DATA_HOME=os.path.join(tmp, "data"), QUARN_BUILD=ARGS.build, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH="win64")
    PREFIX = os.path.join(tmp, "data", "quarn", "prefix")
    driver.INSPECT_ENV = dict(ENV, WINEPREFIX=PREFIX)
    t0 = time.monotonic()
    try:
        scenario(tmp)
        if ARGS.launcher:
            adapters(tmp)
        log("real_port passed (%.0f s)" % (time.monotonic() - t0))
        return 0
    except Failure as e:
        screenshot("failure")
        log("real_port FAILED: %s\n  screenshots, readings and logs: %s" % (e, out))
        return 1
    finally:
        end_all(grace=20)
        wine_log = os.path.join(tmp, "data", "quarn", "wine.log")
        if os.path.exists(wine_log):
            shutil.copy(wine_log, out_file("wine.log"))
        for prefix in (PREFIX, os.path.join(tmp, "sim-prefix")):
            if os.path.isdir(prefix):
                subprocess.run(["wineserver", "-k"], env=dict(ENV, WINEPREFIX=prefix), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
