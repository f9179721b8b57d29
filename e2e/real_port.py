#!/usr/bin/env python3
"""rig/run --port, or the installed launcher, as a technician uses it, with ptys standing in for
the USB serial adapters.

    real_port.py --build BUILD --source SOURCE [--launcher PATH]

Two socat pty pairs stand in for two adapters: COM1 has nothing on its far end, COM2 has
quarn-sim.exe (default profile) on its far end, in a small Wine prefix of its own whose COM1 is
that end. XDG_DATA_HOME is a temporary folder, so the persistent prefix is made afresh. Run 1:
choose COM2 in the port box, rename a parameter row with the list view's own editor, widen a
column by its header divider, close with Esc. Run 2: the port, the label and the width are back;
COM2's adapter is pulled while the dialog polls it (values "?", labels kept, no busy loop) and
plugged back (read anew by itself, label kept); then rig/read --port on the adapter reads the
device with that label. Run 3 with --reset: all three are gone. Input is real X input (xdotool);
the windows are read with quarn-inspect.exe in the persistent prefix. Needs a display (the rig's Xvfb under rig/test).
Screenshots, readings and logs go to BUILD/e2e/out/real_port/.

Then the launcher (linux/quarn with the build's executables, or the installed one given with
--launcher) without --port, with QUARN_DEVICES and QUARN_SYSFS pointing at folders laid out like
/dev and /sys: the device behind a serial/by-id name, an idle ttyACM0 and a ttyS4 that is a real
UART (a ttyS5 that is not is left out) are COM1 to COM3 after --reset. While run 4 polls, the
device's adapter is pulled (out of the port box, values "?", labels kept, no busy loop), plugged
back (read anew by itself, label kept) and a second adapter is plugged in (COM4, read when
picked); all the while no quarn.exe opens a /dev/ttyS* of the machine. Run 5 starts with the stored
port's adapter away (absent from the box, nothing opened), run 6 with all back, then run 11 with
--forget-ports (numbered anew, labels and layout kept), run 7 with no adapter (said in a message
window too). After each change every COM number's link leads to its adapter or to no-port. Runs 8
to 10 end the launcher with SIGINT, SIGTERM and SIGHUP: the label typed is stored and nothing of
Wine is left; so do runs 12 and 13, ended by SIGTERM while they start (ports laid out; the prefix
made anew). Run 14, as nobody (setpriv; needs root) in a prefix of its own, has an adapter that
only root and dialout may open: left out of the port box, said once (standard error and a message
window) and not again while another adapter goes and comes back, and taken in when its mode lets
nobody open it. Every close checks that the launcher ends within seconds of the window.
"""

import argparse
import grp
import json
import os
import pwd
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree

import driver  # noqa: E402
from driver import Failure, activate, check, drag, end_all, key, log, out_file, run, screenshot  # noqa: E402
from driver import cpu_seconds, inspect, prefix_of, processes, profile, start, wait_for, wait_serving  # noqa: E402
from driver import wait_until  # noqa: E402
from steps import choose_port, filled, rename_label  # noqa: E402
from scenarios.cable import LOST_CPU_CEILING  # noqa: E402

# How long the launcher may take to end after the program's window closed, a ceiling only a hang
# crosses: Wine's server writes the registry and goes within a few seconds, one kept for good is
# ended by force after 10 s (which the launcher says, and which fails on its own).
CLOSE_CEILING = 30
ARGS = None
LAUNCHER = None  # the command line the runs start with
ENV = None  # the environment rig/run and quarn-inspect get
PREFIX = None  # the persistent prefix under the temporary XDG_DATA_HOME


def selected_port(r):
    p = r["ports"]
    return p["items"][p["selected"]]["text"] if p["selected"] >= 0 else None


def shows_device(r):
    return filled(profile("default"))(r)


def reads_device(r):
    """Shows the device with every live value read ("?" is one that failed)."""
    return shows_device(r) and all(row[1] != "?" for row in r["values"]["rows"])


class Session:
    """One run of the launcher (rig/run --port ... or quarn), from its start to its dialog."""

    def __init__(self, number, ports, reset=False, env=None, ports_listed=True, launcher=None):
        self.number = number
        self.log = "run-%d.log" % number
        argv = list(launcher or LAUNCHER)
        for port in ports:
            argv += ["--port", port]
        # A process group of its own, as in a terminal, whose Ctrl+C reaches all of it.
        self.process = start(argv + (["--reset"] if reset else []), self.log, env=env or ENV, session=True)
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

    def check_server_ended(self):
        """A server kept for good is ended by force 10 s after the program, and the launcher says so."""
        forced = [line for line in self.output().splitlines() if "ended by force" in line]
        check(not forced, "run %d's Wine server did not end by itself: %s" % (self.number, forced))

    def close(self, reading):
        activate(reading)
        key("Escape")
        wait_until("quarn.exe of run %d to end after Esc" % self.number, lambda: not program_pids(), 60)
        closed = time.monotonic()
        try:
            rc = self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            screenshot("not-closed-%d" % self.number)
            raise Failure("run %d still runs 60 s after its window closed:\n%s"
                          % (self.number, driver.task_report(self.process.pid)))
        took = time.monotonic() - closed
        log("  run %d: the launcher ended %.1f s after the window" % (self.number, took))
        check(rc == 0, "run %d ended with exit code %d, see %s" % (self.number, rc, out_file(self.log)))
        self.check_server_ended()
        # Only a launcher that hangs takes this long.
        check(took < CLOSE_CEILING, "run %d's launcher ended %.1f s after the window" % (self.number, took))
        left = wine_left()
        check(not left, "Wine still runs in the persistent prefix after run %d ended: %s" % (self.number, left))


def cable(near, far):
    """A socat pty pair: near for the launcher, far for the device; the process, to pull it."""
    process = start(["socat", "PTY,raw,echo=0,link=" + near, "PTY,raw,echo=0,link=" + far],
                    "socat-%s.log" % os.path.basename(near))
    wait_until("the ptys %s" % near, lambda: os.path.exists(near) and os.path.exists(far), 10)
    return process


def stop_server(env):
    run(["wineserver", "-k"], "sim-wine.log", env=env)
    run(["wineserver", "-w"], "sim-wine.log", env=env)


def shell(command, env, what):
    """A command of the launchers' own prefix work (linux/quarn-wine.sh) in env's prefix."""
    script = ". '%s'; QUARN_WINE_LOG='%s'; %s" % (os.path.join(ARGS.source, "linux", "quarn-wine.sh"),
                                                  out_file("sim-wine.log"), command)
    rc = run(["bash", "-c", script], "sim-wine.log", timeout=600, env=env)
    check(rc == 0, "%s failed (%d), see %s" % (what, rc, out_file("sim-wine.log")))


class Device:
    """quarn-sim.exe serving the device end far of an adapter, as COMn of the devices' prefix."""

    def __init__(self, env, port, far):
        self.env, self.port, self.far, self.process = env, port, far, None

    def start(self, name):
        self.process = start(["wine", os.path.join(ARGS.build, "sim", "quarn-sim.exe"), self.port, "--profile",
                              os.path.join(ARGS.source, "sim", "profiles", name + ".txt"), "--idle-reset", "0",
                              "--seconds", "900", "--log", out_file("sim-%s-requests.log" % self.port)],
                             "sim-%s.out" % self.port, env=self.env)
        wait_serving(self.process, self.far, "the adapter's far end, see %s" % out_file("sim-%s.out" % self.port), 60)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)

    def answered(self):
        """What the device answered since its start, in order (greeted, name, ...)."""
        with open(out_file("sim-%s-requests.log" % self.port), errors="replace") as f:
            return [words[5] for words in map(str.split, f) if len(words) > 5 and words[4] == "answered"]


def start_devices(tmp, fars):
    """A prefix of their own for the devices, whose COM1, COM2, ... are the far ends fars; the
    devices started in it before end with its server."""
    sim_env = dict(ENV, WINEPREFIX=os.path.join(tmp, "sim-prefix"))
    made = os.path.isdir(sim_env["WINEPREFIX"])
    ports = " ".join("wine_tries reg add 'HKLM\\Software\\Wine\\Ports' /v COM%d /d '%s' /f &&" % (i + 1, far)
                     for i, far in enumerate(fars))
    shell("%s %s wine_stop" % ("" if made else "wine_make_prefix &&", ports), sim_env, "the devices' prefix")
    return [Device(sim_env, "COM%d" % (i + 1), far) for i, far in enumerate(fars)]


def scenario(tmp):
    idle = os.path.join(tmp, "idle")
    cable(idle, idle + "-far")
    adapter = Adapter(os.path.join(tmp, "adapter"), os.path.join(tmp, "adapter-far"))
    adapter.lay()
    adapter.plug()
    sim = start_devices(tmp, [adapter.far])[0]
    sim.start("default")

    ports = [idle, adapter.node]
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
    # The adapter given with --port pulled and plugged back, as one found without --port is.
    labels = ["Hub"] + [str(i) for i in range(2, len(r["params"]["rows"]) + 1)]
    r = pull_and_plug(second, r, adapter, sim, "COM2", {"COM1": idle, "COM2": adapter.node}, labels)
    second.close(r)

    # rig/read in the prefix rig/run keeps: the device as the dialog reads it, with the label typed
    # in the dialog (read, not written).
    if ARGS.launcher:
        read = [os.path.join(os.path.dirname(ARGS.launcher), "quarn-read"), "--port", adapter.node, "COM1"]
    else:
        read = [os.path.join(ARGS.source, "rig", "read"), "--port", adapter.node]
    with open(out_file("rig-read.json"), "wb") as out, open(out_file("rig-read.log"), "wb") as err:
        rc = subprocess.run(read + ["--json"], stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=ENV,
                            timeout=300).returncode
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


class Adapter:
    """A USB serial adapter of a folder laid out like /dev: a socat pty pair whose near end is
    the adapter's node (a link named like ttyUSB0) and whose far end is the device's. Plugged in,
    the device end comes first and the node appears once the device serves it (by a rename), as an
    adapter is plugged into a machine that is switched on; pulled, the pair is gone and so are
    its links, as udev takes a pulled adapter's node and its by-id name away."""

    def __init__(self, node, far, by_id=None):
        self.node, self.far, self.by_id = node, far, by_id
        self.process = None

    def lay(self):
        pending = self.node + ".plugging"
        self.process = start(["socat", "PTY,raw,echo=0,link=" + pending, "PTY,raw,echo=0,link=" + self.far],
                             "socat-%s.log" % os.path.basename(self.node))
        wait_until("the ptys of %s" % self.node, lambda: os.path.exists(pending) and os.path.exists(self.far), 10)

    def plug(self):
        os.rename(self.node + ".plugging", self.node)
        if self.by_id:
            os.symlink(os.path.relpath(self.node, os.path.dirname(self.by_id)), self.by_id)
        return time.monotonic()

    def pull(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        for path in (self.by_id, self.node, self.far):
            if path and os.path.lexists(path):
                os.remove(path)


class TtyWatch:
    """Looks at the open files of every quarn.exe of the persistent prefix, every few
    milliseconds, for the computer's own serial ports: a COM number whose adapter is away must
    never lead there."""

    def __init__(self):
        self.seen = set()
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            for pid in program_pids():
                try:
                    for fd in os.listdir("/proc/%d/fd" % pid):
                        target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                        if target.startswith("/dev/ttyS"):
                            self.seen.add(target)
                except OSError:
                    pass
            time.sleep(0.01)

    def check(self, when):
        check(not self.seen, "quarn.exe opened %s %s" % (sorted(self.seen), when))


def port_links():
    """Where each dosdevices/comN of the persistent prefix leads, as the Windows side opens it
    (None: no link, which Wine would open as one of the machine's /dev/ttyS*)."""
    dd = os.path.join(PREFIX, "dosdevices")
    links = {}
    for n in range(1, 257):
        path = os.path.join(dd, "com%d" % n)
        links["COM%d" % n] = os.readlink(path) if os.path.islink(path) else None
    return links


def check_port_links(present, when):
    """After a change of the adapters: the number of each one present leads to it, every other
    number to no-port, which no open gets through (the launcher takes a moment to follow)."""
    dd = os.path.join(PREFIX, "dosdevices")

    def wrong():
        bad = {}
        for port, target in port_links().items():
            if port in present:
                ok = target is not None and os.path.realpath(os.path.join(dd, target)) == os.path.realpath(present[port])
            else:
                ok = target is not None and os.path.basename(target) == "no-port"
            if not ok:
                bad[port] = target
        return bad
    try:
        wait_until("the COM links %s" % when, lambda: not wrong(), 20)
    except Failure:
        raise Failure("%s the COM links lead elsewhere: %s (present: %s)" % (when, wrong(), present))


def program_pids():
    """The Linux pids of quarn.exe in the persistent prefix."""
    return [pid for pid, argv in processes() if argv[0].lower().endswith(b"quarn.exe") and prefix_of(pid) == PREFIX]


def wine_left():
    """The processes of Wine still running in the persistent prefix."""
    return [pid for pid, _ in processes() if prefix_of(pid) == PREFIX]


def on_terminal(argv, env):
    """argv with standard output and error on a terminal (a pty) of its own: its exit code and
    what it wrote there."""
    master, slave = os.openpty()
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, env=env)
    os.close(slave)
    out = b""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if not ready:
            if process.poll() is not None:
                break
            continue
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: every writer has closed the terminal
            break
        if not chunk:
            break
        out += chunk
    rc = process.wait(timeout=60)
    os.close(master)
    return rc, out


def check_terminal(what, argv, env, said):
    rc, out = on_terminal(argv, env)
    with open(out_file("terminal-%s.log" % what.replace(" ", "-")), "wb") as f:
        f.write(out)
    check(rc == 0 and said.encode() in out and b"\x1b" not in out,
          "%s on a terminal gave %d and wrote %r (no terminal escapes expected)" % (what, rc, out[:300]))


def listed(r):
    return [i["text"] for i in r["ports"]["items"]]


def message_recorder(tmp, name):
    """A command that records the message windows the launcher shows, and the file it records them
    in: a line for each window, whose text may be broken into lines."""
    messages = os.path.join(tmp, name + "messages")
    recorder = os.path.join(tmp, name + "message-window")
    with open(recorder, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" | paste -sd' ' >>%s\n" % messages)
    os.chmod(recorder, 0o755)
    return recorder, messages


def pull_and_plug(session, r, adapter, device, port, links, labels):
    """The adapter of port, whose device the dialog polls (reading r), pulled: the port leaves the
    box, every value is "?", name and labels stay, the program waits without spinning and the
    launcher says it is gone. Plugged back at the same path: the device is read anew by itself
    (greeted again), labels kept. links: every COM number's adapter while all are plugged in;
    labels: the parameters' labels shown. The last reading."""
    shown = [row[0] for row in r["params"]["rows"]]
    check(shown == labels, "the labels are %s, not %s" % (shown, labels))
    away = {p: path for p, path in links.items() if p != port}
    adapter.pull()
    pulled = time.monotonic()
    r = wait_for("%s to leave the port box and every value to fail" % port,
                 lambda r: port not in listed(r) and r["values"]["rows"]
                 and all(row[1] == "?" for row in r["values"]["rows"]), 20)
    log("  pulled: out of the port box and every value \"?\" %.1f s after the pull" % (time.monotonic() - pulled))
    check(r["device"] == profile("default")["device"], "the name went with the adapter: %r" % r["device"])
    check_port_links(away, "with the adapter pulled")
    check([row[0] for row in r["params"]["rows"]] == labels,
          "the labels went with the adapter: %s" % r["params"]["rows"])
    pid = program_pids()[0]
    used, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(3)  # the window the CPU time is taken over
    share = (cpu_seconds(pid) - used) / (time.monotonic() - t0)
    log("  adapter away: quarn.exe used %.1f %% of a core" % (100 * share))
    check(share < LOST_CPU_CEILING, "quarn.exe used %.0f %% of a core while its adapter was away" % (100 * share))
    gone = "quarn: %s (%s) is gone" % (port, links[port])
    check(gone in session.output().splitlines(), "run %d did not say %r" % (session.number, gone))

    device.stop()
    adapter.lay()
    device.start("default")
    plugged = adapter.plug()
    r = wait_for("the device read anew on %s with its labels" % port,
                 lambda r: port in listed(r) and selected_port(r) == port and reads_device(r)
                 and [row[0] for row in r["params"]["rows"]] == labels, 60)
    log("  plugged back: the dialog connected %.1f s after the plug" % (time.monotonic() - plugged))
    check(listed(r) == list(links), "after departures and arrivals the box lists %s" % listed(r))
    check_port_links(links, "with the adapter plugged back")
    back = "quarn: %s is %s (plugged in)" % (port, links[port])
    check(back in session.output().splitlines(), "run %d did not say %r" % (session.number, back))
    answered = device.answered()
    check("greeted" in answered and "name" in answered,
          "the device plugged back was not read anew; it answered %s" % answered[:20])
    return r


def adapters(tmp):
    """Without --port: the adapters found in a folder laid out like /dev keep their COM numbers,
    and while the program runs the launcher follows them: pulled, plugged back, plugged in new."""
    dev = os.path.join(tmp, "dev")
    by_id_dir = os.path.join(dev, "serial", "by-id")
    os.makedirs(by_id_dir)
    named = os.path.join(by_id_dir, "usb-Quarn_Test_Adapter_A1-if00-port0")
    usb0, acm0, usb1, uart, other = (os.path.join(dev, n) for n in ("ttyUSB0", "ttyACM0", "ttyUSB1", "ttyS4", "ttyS5"))
    # The computer's own serial ports: ttyS4 is a real UART (its type in sysfs is not 0), ttyS5 is not.
    sysfs = os.path.join(tmp, "sys")
    for name, kind in (("ttyS4", "4"), ("ttyS5", "0")):
        os.makedirs(os.path.join(sysfs, "class", "tty", name))
        with open(os.path.join(sysfs, "class", "tty", name, "type"), "w") as f:
            f.write(kind + "\n")
    for node in (uart, other):
        cable(node, os.path.join(tmp, os.path.basename(node) + "-far"))
    device = Adapter(usb0, os.path.join(tmp, "usb0-far"), named)
    device.lay()
    device.plug()
    acm = Adapter(acm0, os.path.join(tmp, "acm0-far"))
    acm.lay()
    acm.plug()
    recorder, messages = message_recorder(tmp, "")
    env = dict(ENV, QUARN_DEVICES=dev, QUARN_SYSFS=sysfs, QUARN_MESSAGE=recorder)
    if not ARGS.launcher:
        env.update(QUARN_EXE=os.path.join(ARGS.build, "quarn.exe"),
                   QUARN_PORTREG=os.path.join(ARGS.build, "quarn-portreg.exe"))
    launcher = [ARGS.launcher or os.path.join(ARGS.source, "linux", "quarn")]
    default, second = profile("default"), profile("second")

    def run_once(number, expected_line, expected_ports, reset=False):
        session = Session(number, [], reset=reset, env=env, ports_listed=bool(expected_ports), launcher=launcher)
        lines = [line for line in session.output().splitlines() if " is " in line or "no serial adapter" in line]
        check(lines == ["quarn: " + expected_line], "run %d said %s, expected %r" % (number, lines, expected_line))
        r = session.reading
        check(listed(r) == expected_ports, "run %d lists %s, expected %s" % (number, listed(r), expected_ports))
        return session, r

    sims = start_devices(tmp, [os.path.join(tmp, "usb0-far"), os.path.join(tmp, "usb1-far")])
    sims[0].start("default")
    watch = TtyWatch()
    first, r = run_once(4, "COM1 is %s, COM2 is %s, COM3 is %s" % (named, acm0, uart), ["COM1", "COM2", "COM3"],
                        reset=True)
    shown = open(messages).read().splitlines() if os.path.exists(messages) else []
    check(len(shown) == 1 and "the first start prepares Wine" in shown[0],
          "the first start from the menu showed %s, expected one window that says it prepares Wine" % shown)
    r = wait_for("the device on COM1 (the by-id adapter)", lambda r: selected_port(r) == "COM1" and shows_device(r), 30)
    check_port_links({"COM1": named, "COM2": acm0, "COM3": uart}, "at the start")
    activate(r)
    r = rename_label(r, "params", 0, "Weg")
    labels = ["Weg"] + [str(i) for i in range(2, len(default["params"][0]) + 1)]

    # The read-out beside the dialog, on its COM ports: the one the dialog has open is in use (under
    # Wine both could open it, and their requests would mix), an idle one has no device, and a
    # number without an adapter cannot be opened (Wine would open it as the machine's ttyS8);
    # --find, which greets every port, waits for the dialog's end.
    read_env = dict(env)
    if not ARGS.launcher:
        read_env["QUARN_READ_EXE"] = os.path.join(ARGS.build, "quarn-read.exe")
    read = os.path.join(os.path.dirname(launcher[0]), "quarn-read")
    for port, status, said in (("COM1", 3, "COM1: in use by quarn.exe"), ("COM2", 4, "COM2"),
                               ("COM9", 3, "COM9: not there"), ("--find", 3, "--find greets every port")):
        with open(out_file("read-%s.log" % port), "wb") as err:
            rc = subprocess.run([read, port], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                env=read_env, timeout=120).returncode
        text = open(out_file("read-%s.log" % port), errors="replace").read()
        check(rc == status and said in text, "quarn-read %s beside the dialog gave %d (%r), expected %d with %r"
              % (port, rc, text.strip(), status, said))
    listing = subprocess.run([read, "--list"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             env=read_env, timeout=120)
    check(listing.returncode == 0 and "%s (COM1)" % os.path.basename(named) in listing.stdout
          and "ttyS4 (COM3)" in listing.stdout,
          "quarn-read --list gave %d: %r %r" % (listing.returncode, listing.stdout, listing.stderr))
    check_terminal("quarn-read --list beside the dialog", [read, "--list"], read_env,
                   "%s (COM1)" % os.path.basename(named))
    r = wait_for("the device still polled on COM1", shows_device, 10)

    # Pulled while polling, and plugged back at the same path.
    r = pull_and_plug(first, r, device, sims[0], "COM1", {"COM1": named, "COM2": acm0, "COM3": uart}, labels)

    # A second adapter plugged in: listed with the next free number, and read when picked.
    newcomer = Adapter(usb1, os.path.join(tmp, "usb1-far"))
    newcomer.lay()
    sims[1].start("second")
    newcomer.plug()
    r = wait_for("the new adapter as COM4", lambda r: listed(r) == ["COM1", "COM2", "COM3", "COM4"], 20)
    check_port_links({"COM1": named, "COM2": acm0, "COM3": uart, "COM4": usb1}, "with a new adapter")
    activate(r)
    choose_port(r, "COM4")
    r = wait_for("the device on COM4", lambda r: selected_port(r) == "COM4" and filled(second)(r), 30)
    choose_port(r, "COM1")
    r = wait_for("the device on COM1 again", lambda r: selected_port(r) == "COM1" and shows_device(r), 30)
    # Two away and back in the other order: the box lists them in number order all the same.
    acm.pull()
    newcomer.pull()
    wait_for("COM2 and COM4 to leave the port box", lambda r: listed(r) == ["COM1", "COM3"], 20)
    newcomer.lay()
    newcomer.plug()
    wait_for("COM4 back, after COM3", lambda r: listed(r) == ["COM1", "COM3", "COM4"], 20)
    acm.lay()
    acm.plug()
    r = wait_for("COM2 back, between COM1 and COM3",
                 lambda r: listed(r) == ["COM1", "COM2", "COM3", "COM4"] and selected_port(r) == "COM1", 20)
    watch.check("while its adapters came and went")
    first.close(r)
    with open(os.path.join(tmp, "data", "quarn", "ports")) as f:
        stored = sorted(f.read().splitlines())
    check(stored == ["COM1 " + named, "COM2 " + acm0, "COM3 " + uart, "COM4 " + usb1], "the port map holds %s" % stored)
    check_terminal("quarn-read --list", [read, "--list"], read_env, "%s (COM1)" % os.path.basename(named))

    # The next start with the stored port's adapter away: its number is absent, and opens nothing.
    device.pull()
    acm.pull()
    second_run, r = run_once(5, "COM3 is %s, COM4 is %s" % (uart, usb1), ["COM3", "COM4"])
    check_port_links({"COM3": uart, "COM4": usb1}, "at a start with two adapters away")
    time.sleep(2)  # the window in which a start would open the stored port
    watch.check("at a start with the stored port's adapter away")
    check(selected_port(r) is None, "the port box selects %s, whose adapter is away" % selected_port(r))
    second_run.close(inspect())

    sims[0].stop()
    device.lay()
    sims[0].start("default")
    device.plug()
    acm.lay()
    acm.plug()
    third, r = run_once(6, "COM1 is %s, COM2 is %s, COM3 is %s, COM4 is %s" % (named, acm0, uart, usb1),
                        ["COM1", "COM2", "COM3", "COM4"])
    r = wait_for("the device on COM1 at the next start", lambda r: selected_port(r) == "COM1" and shows_device(r), 30)
    check_port_links({"COM1": named, "COM2": acm0, "COM3": uart, "COM4": usb1}, "at a start with all back")
    layout = r["rect"]
    third.close(r)
    watch.check("at later starts")
    shown = open(messages).read().splitlines()
    check(len(shown) == 1, "runs with adapters plugged in showed message windows: %s" % shown[1:])

    # --forget-ports: the adapters are numbered anew in the order they are found (by-id names,
    # then ttyUSB, ttyACM and ttyS nodes), the labels and the layout stay.
    forget = Session(11, [], env=env, launcher=launcher + ["--forget-ports"])
    said = [line for line in forget.output().splitlines() if " is " in line]
    renumbered = "COM1 is %s, COM2 is %s, COM3 is %s, COM4 is %s" % (named, usb1, acm0, uart)
    check(said == ["quarn: " + renumbered], "--forget-ports said %s, expected %r" % (said, renumbered))
    r = wait_for("the device on COM1 with its label after --forget-ports",
                 lambda r: selected_port(r) == "COM1" and shows_device(r) and r["params"]["rows"][0][0] == "Weg", 30)
    check(listed(r) == ["COM1", "COM2", "COM3", "COM4"], "after --forget-ports the box lists %s" % listed(r))
    check(r["rect"] == layout, "after --forget-ports the window is at %s, not at %s" % (r["rect"], layout))
    check_port_links({"COM1": named, "COM2": usb1, "COM3": acm0, "COM4": uart}, "after --forget-ports")
    forget.close(r)
    with open(os.path.join(tmp, "data", "quarn", "ports")) as f:
        stored = sorted(f.read().splitlines())
    check(stored == ["COM1 " + named, "COM2 " + usb1, "COM3 " + acm0, "COM4 " + uart],
          "after --forget-ports the port map holds %s" % stored)

    env["QUARN_DEVICES"] = os.path.join(tmp, "no-adapters")
    os.makedirs(env["QUARN_DEVICES"])
    os.remove(messages)
    empty, r = run_once(7, "no serial adapter is plugged in: the port box stays empty until one is", [])
    check_port_links({}, "at a start without adapters")
    empty.close(r)
    shown = open(messages).read().splitlines() if os.path.exists(messages) else []
    check(shown == ["quarn: no serial adapter is plugged in: the port box stays empty until one is"],
          "the message windows said %s, expected one that no adapter is plugged in" % shown)
    watch.stopping = True

    # Closed from the terminal (Ctrl+C and a closed terminal signal the whole foreground process
    # group) or by a kill: the program closes as at a logoff, its label stored, and nothing of
    # Wine is left.
    env["QUARN_DEVICES"] = dev
    for number, (name, signum, status, group) in enumerate(
            (("SIGINT", signal.SIGINT, 130, True), ("SIGTERM", signal.SIGTERM, 143, False),
             ("SIGHUP", signal.SIGHUP, 129, True)), 8):
        session = Session(number, [], env=env, launcher=launcher)
        r = wait_for("the device on COM1 in run %d" % number, lambda r: selected_port(r) == "COM1" and shows_device(r), 30)
        activate(r)
        r = rename_label(r, "params", 1, name)
        sent = time.monotonic()
        if group:
            os.killpg(session.process.pid, signum)
        else:
            session.process.send_signal(signum)
        try:
            rc = session.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise Failure("run %d still runs 60 s after %s:\n%s"
                          % (number, name, driver.task_report(session.process.pid)))
        log("  %s: the launcher ended %.1f s after it" % (name, time.monotonic() - sent))
        check(rc == status, "run %d ended with %d after %s, expected %d" % (number, rc, name, status))
        session.check_server_ended()
        left = wine_left()
        check(not left, "after %s Wine still runs in the prefix: %s" % (name, left))
        stored = stored_labels(default["device"], "after-%s" % name)
        check(stored[:2] == ["Weg", name], "after %s the stored labels begin %s" % (name, stored[:2]))

    # A kill while the launcher starts, once the ports are laid out and while it makes the prefix
    # anew: it ends with the signal's status and leaves no Wine.
    for number, extra, moment in ((12, [], " is "), (13, ["--reset"], "making the Wine prefix")):
        name = "run-%d.log" % number
        process = start(launcher + extra, name, env=env, session=True)
        wait_until("run %d to say %r" % (number, moment),
                   lambda: moment in open(out_file(name)).read() or process.poll() is not None, 120)
        check(process.poll() is None, "run %d ended with %s before its signal" % (number, process.returncode))
        process.send_signal(signal.SIGTERM)
        try:
            rc = process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise Failure("run %d still runs 60 s after SIGTERM at its start:\n%s"
                          % (number, driver.task_report(process.pid)))
        check(rc == 143, "run %d ended with %d after SIGTERM at its start, expected 143" % (number, rc))
        left = wine_left()
        check(not left, "after SIGTERM at the start of run %d Wine still runs in the prefix: %s" % (number, left))


NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def refused(tmp):
    """Run 14, as nobody (in no group dialout) without --port, on two adapters: the one only root
    and dialout may open is left out, said once (standard error and a message window) and not again
    while others come and go; once its mode lets nobody open it, it is taken in and its device read
    when picked. nobody's own prefix, made at this first start, its files where nobody may read them."""
    global PREFIX
    os.chmod(tmp, 0o755)
    home = os.path.join(tmp, "nobody")
    dev = os.path.join(tmp, "nobody-dev")
    exes = os.path.join(tmp, "nobody-exes")
    for folder in (home, dev, exes):
        os.makedirs(folder)
    nobody = pwd.getpwnam("nobody")
    os.chown(home, nobody.pw_uid, nobody.pw_gid)
    for path in (["quarn.exe"], ["quarn-portreg.exe"], ["e2e", "quarn-inspect.exe"]):
        shutil.copy(os.path.join(ARGS.build, *path), exes)
    launcher = ARGS.launcher
    if not launcher:
        os.makedirs(os.path.join(tmp, "linux"))
        for name in ("quarn", "quarn-wine.sh", "quarn_session.py"):
            shutil.copy2(os.path.join(ARGS.source, "linux", name), os.path.join(tmp, "linux"))
        launcher = os.path.join(tmp, "linux", "quarn")
    recorder, messages = message_recorder(tmp, "nobody-")
    open(messages, "w").close()
    os.chmod(messages, 0o666)

    idle = Adapter(os.path.join(dev, "ttyACM0"), os.path.join(tmp, "nobody-acm0-far"))
    device = Adapter(os.path.join(dev, "ttyUSB0"), os.path.join(tmp, "nobody-usb0-far"))
    for adapter, mode in ((idle, 0o666), (device, 0o660)):
        adapter.lay()
        os.chown(os.path.realpath(adapter.node + ".plugging"), 0, grp.getgrnam("dialout").gr_gid)
        os.chmod(os.path.realpath(adapter.node + ".plugging"), mode)
    sim = start_devices(tmp, [device.far])[0]
    sim.start("default")
    idle.plug()
    device.plug()
    env = dict(ENV, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), QUARN_DEVICES=dev,
               QUARN_SYSFS=os.path.join(tmp, "nobody-sys"), QUARN_MESSAGE=recorder)
    if not ARGS.launcher:
        env.update(QUARN_EXE=os.path.join(exes, "quarn.exe"), QUARN_PORTREG=os.path.join(exes, "quarn-portreg.exe"))
    PREFIX = os.path.join(home, "data", "quarn", "prefix")
    driver.INSPECT_ENV = dict(env, WINEPREFIX=PREFIX)
    driver.INSPECT_AS, driver.INSPECTOR = NOBODY, os.path.join(exes, "quarn-inspect.exe")

    session = Session(14, [], env=env, launcher=NOBODY + [launcher])

    def told():
        lines = [line for line in session.output().splitlines() if "may not" in line]
        shown = [line for line in open(messages).read().splitlines() if "may not" in line]
        return lines, shown
    said = "quarn: left out: nobody may not read and write %s: it is for group dialout; join it with: " \
           "sudo usermod -aG dialout nobody, then log in again" % device.node
    check(told()[0] == [said], "run 14 said %s, expected %r" % (told()[0], said))
    check(any(line == "quarn: COM1 is %s" % idle.node for line in session.output().splitlines()),
          "run 14 did not say that COM1 is %s" % idle.node)
    r = session.reading
    check(listed(r) == ["COM1"], "run 14 lists %s, expected COM1 only" % listed(r))
    check_port_links({"COM1": idle.node}, "with an adapter left out")
    wait_until("the line in a message window", lambda: told()[1], 20)

    # Other adapters' comings and goings make the launcher look again, and it stays said once.
    idle.pull()
    wait_for("COM1 to leave the port box", lambda r: listed(r) == [], 20)
    idle.lay()
    os.chmod(os.path.realpath(idle.node + ".plugging"), 0o666)
    idle.plug()
    wait_for("COM1 back", lambda r: listed(r) == ["COM1"], 20)
    check(told() == ([said], [said]), "after more looks the left-out adapter was told as %s" % (told(),))

    # Its mode changed (as a udev rule or chmod does): taken in while the program runs.
    os.chmod(os.path.realpath(device.node), 0o666)
    changed = time.monotonic()
    r = wait_for("the adapter nobody may open now as COM2", lambda r: listed(r) == ["COM1", "COM2"], 30)
    log("  mode changed: in the port box %.1f s later" % (time.monotonic() - changed))
    check_port_links({"COM1": idle.node, "COM2": device.node}, "with the adapter taken in")
    check("quarn: COM2 is %s (may be opened now)" % device.node in session.output().splitlines(),
          "run 14 did not say that COM2 is %s" % device.node)
    activate(r)
    choose_port(r, "COM2")
    r = wait_for("the device on COM2", lambda r: selected_port(r) == "COM2" and reads_device(r), 60)
    check("greeted" in sim.answered(), "the device taken in was not greeted: %s" % sim.answered()[:20])
    check(told() == ([said], [said]), "once taken in, the adapter was told as %s" % (told(),))
    session.close(r)


def stored_labels(device, name):
    """The labels the persistent prefix's registry holds for device; its server is ended again."""
    env = dict(ENV, WINEPREFIX=PREFIX)
    keys = driver.reg_export(name, env)
    stop_server(env)
    return driver.decode_names(driver.product_key(keys), device)


def main():
    global ARGS, ENV, LAUNCHER, PREFIX
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--launcher", help="the installed launcher to run instead of SOURCE/rig/run --port")
    ARGS = parser.parse_args()
    # Ended from outside (with-rig's time limit), it still ends the launchers and their Wine.
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))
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
    # A first start's window, recorded instead of shown: it would cover the dialog it waits for.
    ENV["QUARN_MESSAGE"] = "true"
    PREFIX = os.path.join(tmp, "data", "quarn", "prefix")
    driver.INSPECT_ENV = dict(ENV, WINEPREFIX=PREFIX)
    t0 = time.monotonic()
    try:
        scenario(tmp)
        adapters(tmp)
        if os.geteuid() == 0:
            refused(tmp)
        else:
            log("  run 14 skipped: it runs the launcher as nobody, which needs root")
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
        for prefix, user in ((os.path.join(tmp, "data", "quarn", "prefix"), []), (os.path.join(tmp, "sim-prefix"), []),
                             (os.path.join(tmp, "nobody", "data", "quarn", "prefix"), NOBODY)):
            if os.path.isdir(prefix):
                subprocess.run(user + ["wineserver", "-k"], env=dict(ENV, WINEPREFIX=prefix), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
