#!/usr/bin/env python3
"""rig/run --port as a technician uses it, with a pty standing in for the USB serial adapter.

    real_port.py --build BUILD --source SOURCE

Two socat pty pairs stand in for two adapters: COM1 has nothing on its far end, COM2 has
quarn-sim.exe (default profile) on its far end, in a small Wine prefix of its own whose COM1 is
that end. XDG_DATA_HOME is a temporary folder, so the persistent prefix is made afresh. Run 1:
choose COM2 in the port box, rename a parameter row with the list view's own editor, widen a
column by its header divider, close with Esc. Run 2: the port, the label and the width are back.
Run 3 with --reset: all three are gone. Input is real X input (xdotool); the windows are read with
quarn-inspect.exe in the persistent prefix. Needs a display (the rig's Xvfb under rig/test).
Screenshots, readings and logs go to BUILD/e2e/out/real_port/.
"""

import argparse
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
ENV = None  # the environment rig/run and quarn-inspect get
PREFIX = None  # the persistent prefix under the temporary XDG_DATA_HOME


def selected_port(r):
    p = r["ports"]
    return p["items"][p["selected"]]["text"] if p["selected"] >= 0 else None


class Session:
    """One rig/run --port ... run, from its start to its dialog."""

    def __init__(self, number, ports, reset=False):
        self.number = number
        self.log = "rig-run-%d.log" % number
        argv = [os.path.join(ARGS.source, "rig", "run")]
        for port in ports:
            argv += ["--port", port]
        self.process = start(argv + (["--reset"] if reset else []), self.log, env=ENV)
        started = time.monotonic()
        # quarn-inspect may only come once rig/run has laid out the prefix and started the program.
        wait_until("rig/run %d to start quarn.exe" % number,
                   lambda: self.check_alive() and "rig: settings and labels stay" in open(out_file(self.log)).read(), 180)
        self.reading = wait_for("the dialog of run %d" % number, lambda r: r["ports"]["items"], 60)
        log("  run %d: dialog after %.1f s" % (number, time.monotonic() - started))

    def check_alive(self):
        check(self.process.poll() is None, "rig/run %d ended early with %s, see %s"
              % (self.number, self.process.returncode, out_file(self.log)))
        return True

    def close(self, reading):
        activate(reading)
        key("Escape")
        try:
            rc = self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            screenshot("not-closed-%d" % self.number)
            raise Failure("rig/run %d still runs 60 s after Esc" % self.number)
        check(rc == 0, "rig/run %d ended with exit code %d, see %s" % (self.number, rc, out_file(self.log)))
        wineservers = subprocess.run(["pgrep", "-x", "wineserver"], capture_output=True, text=True).stdout.split()
        left = [pid for pid in wineservers if prefix_of(pid) == PREFIX]
        check(not left, "the persistent prefix's wineserver still runs after rig/run %d ended" % self.number)


def prefix_of(pid):
    try:
        env = open("/proc/%s/environ" % pid, "rb").read().split(b"\0")
    except OSError:
        return None
    for item in env:
        if item.startswith(b"WINEPREFIX="):
            return item[len(b"WINEPREFIX="):].decode()
    return None


def scenario(tmp):
    pairs = {}
    for name in ("idle", "adapter"):
        near, far = os.path.join(tmp, name), os.path.join(tmp, name + "-far")
        start(["socat", "PTY,raw,echo=0,link=" + near, "PTY,raw,echo=0,link=" + far], "socat-%s.log" % name)
        pairs[name] = (near, far)
    wait_until("the socat ptys", lambda: all(os.path.exists(p) for pair in pairs.values() for p in pair), 10)

    # The device: quarn-sim.exe in a prefix of its own, its COM1 the adapter's far end.
    sim_env = dict(ENV, WINEPREFIX=os.path.join(tmp, "sim-prefix"))
    run(["wine", "wineboot", "-i"], "sim-wine.log", timeout=180, env=sim_env)
    run(["wine", "reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM1", "/d", pairs["adapter"][1], "/f"],
        "sim-wine.log", env=sim_env)
    run(["wineserver", "-k"], "sim-wine.log", env=sim_env)
    run(["wineserver", "-w"], "sim-wine.log", env=sim_env)
    sim = start(["wine", os.path.join(ARGS.build, "sim", "quarn-sim.exe"), "COM1", "--profile",
                 os.path.join(ARGS.source, "sim", "profiles", "default.txt"), "--idle-reset", "0",
                 "--seconds", "900", "--log", out_file("sim-requests.log")], "sim.out", env=sim_env)
    wait_serving(sim, pairs["adapter"][1], "the adapter's far end, see %s" % out_file("sim.out"), 60)
    shows_device = filled(profile("default"))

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


def main():
    global ARGS, ENV, PREFIX
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    ARGS = parser.parse_args()
    ARGS.build, ARGS.source = os.path.abspath(ARGS.build), os.path.abspath(ARGS.source)
    if not os.environ.get("DISPLAY"):
        print("real_port: DISPLAY is not set; run inside the rig: QUARN_BUILD=<build> rig/test -R real_port")
        return 2
    driver.configure(ARGS.build, ARGS.source)
    out = driver.begin_scenario("real_port")
    tmp = tempfile.mkdtemp(prefix="quarn-real-port-")
    ENV = {k: v for k, v in os.environ.items() if k not in ("WINEPREFIX", "QUARN_RIG")}
    ENV.update(XDG_DATA_HOME=os.path.join(tmp, "data"), QUARN_BUILD=ARGS.build, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH="win64")
    PREFIX = os.path.join(tmp, "data", "quarn", "prefix")
    driver.INSPECT_ENV = dict(ENV, WINEPREFIX=PREFIX)
    t0 = time.monotonic()
    try:
        scenario(tmp)
        log("real_port passed (%.0f s)" % (time.monotonic() - t0))
        return 0
    except Failure as e:
        screenshot("failure")
        log("real_port FAILED: %s\n  screenshots, readings and logs: %s" % (e, out))
        return 1
    finally:
        end_all(grace=20)
        for prefix in (PREFIX, os.path.join(tmp, "sim-prefix")):
            if os.path.isdir(prefix):
                subprocess.run(["wineserver", "-k"], env=dict(ENV, WINEPREFIX=prefix), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
