#!/usr/bin/env python3
"""Black-box scenarios of the shipped quarn.exe against quarn-sim.exe.

Runs inside the rig (rig/test, or rig/shell for one run by hand), which exports WINEPREFIX, DISPLAY
and QUARN_RIG and lays the cables COM1<->COM21 and COM2<->COM22. The program is started as a user
starts it (`wine quarn.exe`), driven only with X input (xdotool) and read only from outside:
quarn-inspect.exe for the windows, `import` for screenshots, `wine reg export` for the registry
once the program has ended, and its exit code.

    e2e.py --build BUILD --source SOURCE [-k NAME] [--list] [--screenshot PNG]

Every scenario writes into BUILD/e2e/out/NAME/: screenshots, the simulators' request logs, the
inspector's readings and the registry exports; a failing scenario names that folder.
"""

import argparse
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import traceback

ARGS = None
OUT = None  # the current scenario's folder
WINE_TIMEOUT = 60


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def log(text):
    print(text, flush=True)


# ---------------------------------------------------------------------------------------------
# Processes. Wine's output always goes to files: the first wine command of a prefix starts
# services that inherit its handles, and a reader of a pipe would wait for them forever.

STARTED = []  # every process a scenario started, ended when the scenario ends


def out_file(name):
    return os.path.join(OUT, name)


def run(argv, logname, timeout=WINE_TIMEOUT):
    """Runs a command to its end with its output in OUT/logname; returns the exit code."""
    with open(out_file(logname), "ab") as out:
        try:
            return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                  timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            raise Failure("%s did not end within %d s" % (" ".join(argv), timeout))


def start(argv, logname):
    out = open(out_file(logname), "ab")
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    out.close()
    STARTED.append(process)
    return process


def end_all():
    for process in STARTED:
        if process.poll() is None:
            process.kill()
    for process in STARTED:
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            log("  warning: process %d did not end after SIGKILL" % process.pid)
    STARTED.clear()


def exe(*parts):
    return os.path.join(ARGS.build, *parts)


class Sim:
    """quarn-sim.exe on the device end of a cable, logging every request.

    It never falls back to power-on by itself (--idle-reset 0): the handshake greets it again
    after the program closed the port, and a busy machine that holds the program up for more than
    the default half second does not reset the device under a running connection (seen: "?" in
    every live value from then on)."""

    def __init__(self, port, profile="default", extra=(), tag=None):
        self.port = port
        self.tag = tag or port.lower()
        self.log_path = out_file("sim-%s-requests.log" % self.tag)
        argv = ["wine", exe("sim", "quarn-sim.exe"), port, "--profile",
                os.path.join(ARGS.source, "sim", "profiles", profile + ".txt"),
                "--log", self.log_path, "--seconds", "300", "--idle-reset", "0"] + list(extra)
        self.process = start(argv, "sim-%s.out" % self.tag)
        self.wait_serving()

    def wait_serving(self, timeout=15):
        """Waits until the simulator has its end of the cable open, as a device is switched on
        before the program starts: a request sent earlier would wait unheard and time out."""
        tty = os.path.realpath(os.path.join(os.environ["QUARN_RIG"], "cable", self.port.lower()))
        fd_dir = "/proc/%d/fd" % self.process.pid
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            check(self.process.poll() is None, "quarn-sim.exe on %s ended at once, see %s"
                  % (self.port, out_file("sim-%s.out" % self.tag)))
            try:
                links = [os.readlink(os.path.join(fd_dir, f)) for f in os.listdir(fd_dir)]
            except OSError:
                links = []
            if tty in links:
                time.sleep(0.3)  # past its purge of what the line held
                return
            time.sleep(0.05)
        raise Failure("quarn-sim.exe did not open %s (%s) within %d s" % (self.port, tty, timeout))

    def requests(self):
        """The request bytes in order, with what the device did: [(byte, answer or None, what)]."""
        result = []
        if not os.path.exists(self.log_path):
            return result
        with open(self.log_path, errors="replace") as f:
            for line in f:
                m = re.match(r"\s*[\d.]+\s+0x([0-9A-Fa-f]{2})\s+->\s+(\S+)\s+(\S+)", line)
                if m:
                    answer = None if m.group(2) == "none" else int(m.group(2), 16)
                    result.append((int(m.group(1), 16), answer, m.group(3)))
        return result

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)


class Program:
    """quarn.exe started as a user starts it."""

    def __init__(self, run_no=1):
        self.run_no = run_no
        self.process = start(["wine", exe("quarn.exe")], "quarn-run%d.out" % run_no)
        self.started = time.monotonic()

    def alive(self):
        return self.process.poll() is None

    def wait_end(self, timeout):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None


# ---------------------------------------------------------------------------------------------
# Reading from outside.

READINGS = [0]


def inspect(label=None):
    """The dialog as quarn-inspect.exe reads it, or None when there is no dialog."""
    READINGS[0] += 1
    path = out_file("inspect-%03d%s.json" % (READINGS[0], "-" + label if label else ""))
    with open(path, "wb") as out, open(out_file("inspect.err"), "ab") as err:
        try:
            subprocess.run(["wine", exe("e2e", "quarn-inspect.exe")], stdin=subprocess.DEVNULL,
                           stdout=out, stderr=err, timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure("quarn-inspect.exe did not end within 30 s")
    with open(path) as f:
        text = f.read()
    if not label:
        os.remove(path)
    try:
        data = json.loads(text)
    except ValueError:
        raise Failure("quarn-inspect.exe printed no JSON: %r" % text[:200])
    return data if data.get("found") else None


def wait_for(what, predicate, timeout, interval=0.2):
    """Polls the inspector until predicate(reading) holds; returns that reading."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = inspect()
        if last is not None and predicate(last):
            return last
        if time.monotonic() > deadline:
            screenshot("timeout-" + re.sub(r"\W+", "-", what))
            if last is not None:
                with open(out_file("last-reading.json"), "w") as f:
                    json.dump(last, f, indent=1)
            raise Failure("timed out after %d s waiting for %s" % (timeout, what))
        time.sleep(interval)


def screenshot(name):
    path = out_file(name + ".png")
    with open(out_file("import.log"), "ab") as err:
        subprocess.run(["import", "-window", "root", "-crop", "1024x768+0+0", "+repage", path],
                       stdin=subprocess.DEVNULL, stdout=err, stderr=err, timeout=30)
    return path


def column(table, index):
    return [row[index] for row in table["rows"]]


def control(reading, ident, cls=None, text=None):
    for c in reading["controls"]:
        if c["id"] == ident and (cls is None or c["class"] == cls) and (text is None or c["text"] == text):
            return c
    raise Failure("no control %d %s %s" % (ident, cls or "", text or ""))


def group(reading, title):
    return control(reading, -1, "Button", title)


def splitter(reading):
    """x of the right edge of the group box "Parameter", in client pixels."""
    return group(reading, "Parameter")["clientRect"][2]


def size(rect):
    return (rect[2] - rect[0], rect[3] - rect[1])


# The registry, read after the program has ended.

def reg_export(name):
    path = out_file("registry-%s.reg" % name)
    if os.path.exists(path):
        os.remove(path)
    rc = run(["wine", "reg", "export", r"HKCU\Software\brv", path, "/y"], "reg.log")
    if rc != 0 or not os.path.exists(path):
        return None
    raw = open(path, "rb").read()
    text = raw.decode("utf-16") if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else raw.decode("utf-8", "replace")
    text = text.replace("\\\r\n", "").replace("\\\n", "")
    keys = {}
    current = None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            current = keys.setdefault(line[1:-1], {})
            continue
        m = re.match(r'^(@|"(?:[^"\\]|\\.)*")=(.*)$', line)
        if not m or current is None:
            continue
        name_part, data = m.group(1), m.group(2)
        value_name = "" if name_part == "@" else unescape(name_part[1:-1])
        if data.startswith('"'):
            current[value_name] = ("sz", unescape(data[1:-1]))
        elif data.startswith("hex"):
            kind, _, hexes = data.partition(":")
            blob = bytes(int(h, 16) for h in hexes.replace(" ", "").split(",") if h)
            if kind == "hex":
                current[value_name] = ("binary", blob)
            elif kind == "hex(7)":
                current[value_name] = ("multi", blob)
            else:
                current[value_name] = (kind, blob)
        elif data.startswith("dword:"):
            current[value_name] = ("dword", int(data[6:], 16))
    return keys


def unescape(text):
    return re.sub(r"\\(.)", r"\1", text)


def product_key(keys):
    check(keys is not None, r"HKCU\Software\brv does not exist")
    for name, values in keys.items():
        if name.lower() == r"hkey_current_user\software\brv\quarn":
            return values
    raise Failure(r"no key HKCU\Software\brv\Quarn in %s" % list(keys))


def decode_config(values):
    check("config" in values, "no value config")
    kind, blob = values["config"]
    check(kind == "binary", "config is %s, not REG_BINARY" % kind)
    check(len(blob) == 18, "config holds %d bytes, not 18" % len(blob))
    left, top, right, bottom, show, port, split = struct.unpack_from("<hhhhbBh", blob)
    return {"rect": [left, top, right, bottom], "showCmd": show, "port": port, "splitter": split,
            "paramWidths": list(blob[12:16]), "valueWidths": list(blob[16:18])}


def decode_names(values, device):
    check(device in values, "no names value %r (values: %s)" % (device, list(values)))
    kind, blob = values[device]
    check(kind == "multi", "names value %r is %s, not REG_MULTI_SZ" % (device, kind))
    text = blob.decode("utf-16-le")
    check(text.endswith("\0\0") or text == "\0", "names value %r does not end with an empty string" % device)
    return text[:-2].split("\0") if text != "\0" else []


def reset_registry():
    """The program's only stored state is its key; deleting it is its fresh start."""
    run(["wine", "reg", "delete", r"HKCU\Software\brv", "/f"], "reg.log")
    check(reg_export("before") is None, r"HKCU\Software\brv is still there")


# ---------------------------------------------------------------------------------------------
# Real input from outside. There is no window manager: a click gives the Wine window the focus.

def xdo(*args):
    with open(out_file("xdotool.log"), "ab") as err:
        subprocess.run(["xdotool"] + [str(a) for a in args], stdin=subprocess.DEVNULL, stdout=err,
                       stderr=err, timeout=30)


def focus_desktop():
    path = out_file("xdotool-search.txt")
    with open(path, "wb") as out:
        subprocess.run(["xdotool", "search", "--name", "Wine desktop"], stdin=subprocess.DEVNULL,
                       stdout=out, stderr=subprocess.DEVNULL, timeout=30)
    ids = open(path).read().split()
    if ids:
        xdo("windowfocus", ids[0])


def click(x, y, button=1):
    xdo("mousemove", x, y)
    time.sleep(0.1)
    xdo("click", button)
    time.sleep(0.2)


def double_click(x, y):
    xdo("mousemove", x, y)
    time.sleep(0.1)
    xdo("click", "--repeat", 2, "--delay", 80, 1)
    time.sleep(0.3)


def drag(x0, y0, x1, y1, steps=10):
    xdo("mousemove", x0, y0)
    time.sleep(0.15)
    xdo("mousedown", 1)
    time.sleep(0.15)
    for i in range(1, steps + 1):
        xdo("mousemove", x0 + (x1 - x0) * i // steps, y0 + (y1 - y0) * i // steps)
        time.sleep(0.05)
    time.sleep(0.15)
    xdo("mouseup", 1)
    time.sleep(0.4)


def key(*names):
    xdo("key", "--delay", 60, *names)
    time.sleep(0.2)


def type_text(text):
    xdo("type", "--delay", 60, text)
    time.sleep(0.2)


def center(rect):
    return ((rect[0] + rect[2]) // 2, (rect[1] + rect[3]) // 2)


def activate(reading):
    """Clicks the caption, as a user does before typing into a window that has no focus yet."""
    focus_desktop()
    x, y = reading["hits"]["caption"]
    click(x, y)


# ---------------------------------------------------------------------------------------------
# What the devices report (sim/profiles/*.txt), as the program must show it.

DEFAULT = {
    "device": "LX-40 Linearachse",
    "nameUnits": 17,
    "params": [("1", "16", "1800", "1200", "4000", "600"), ("0", "1", "0", "10", "50", "100"),
               ("3", "64", "2500", "3000", "20000", "2000")],
    "count8": (2, 2), "count16": (4, 2),
    # Live values: Temperatur 18..70, Zustand 1, Position 0..1800, Strom 900 +- 250.
    "ranges": [(18, 70), (1, 1), (0, 1800), (650, 1150)],
}
# The name transfer sends the length unit 9 and then "QZ-7 Tisch": the unit counts the characters
# after it, so the name shown is the unit and the 9 characters that follow it.
SECOND = {
    "device": "\x09QZ-7 Tisc",
    "nameUnits": 11,
    "params": [("400", "750"), ("0", "5"), ("800", "1500")],
    "count8": (0, 1), "count16": (2, 1),
    "ranges": [(20, 60), (0, 400)],
}


def filled(profile):
    """The reading shows the device: its name, every parameter cell and every live value."""
    def predicate(r):
        p, v = r["params"], r["values"]
        return (r.get("device") == profile["device"] and len(p["rows"]) == len(profile["params"][0])
                and len(v["rows"]) == len(profile["ranges"])
                and all(cell != "" for row in p["rows"] for cell in row)
                and all(row[1] != "" for row in v["rows"]))
    return predicate


def check_device(r, profile, labels=None, value_labels=None):
    p, v = r["params"], r["values"]
    check(r["device"] == profile["device"], "device name %r, expected %r" % (r["device"], profile["device"]))
    n = len(profile["params"][0])
    check([c["title"] for c in p["columns"]] == ["Name", "Wert", "Minimum", "Maximum"],
          "parameter columns %s" % [c["title"] for c in p["columns"]])
    check([c["title"] for c in v["columns"]] == ["Name", "Wert"], "value columns %s" % v["columns"])
    check(len(p["rows"]) == n, "%d parameter rows, expected %d" % (len(p["rows"]), n))
    expect_labels = labels or [str(i + 1) for i in range(n)]
    check(column(p, 0) == list(expect_labels), "parameter labels %s, expected %s" % (column(p, 0), expect_labels))
    for col, name in ((1, "Wert"), (2, "Minimum"), (3, "Maximum")):
        check(tuple(column(p, col)) == profile["params"][col - 1],
              "column %s shows %s, expected %s" % (name, column(p, col), profile["params"][col - 1]))
    m = len(profile["ranges"])
    check(len(v["rows"]) == m, "%d value rows, expected %d" % (len(v["rows"]), m))
    expect_values = value_labels or [str(i + 1) for i in range(m)]
    check(column(v, 0) == list(expect_values), "value labels %s, expected %s" % (column(v, 0), expect_values))
    for i, (lo, hi) in enumerate(profile["ranges"]):
        text = v["rows"][i][1]
        check(text.isdigit() and lo <= int(text) <= hi,
              "live value %d shows %r, outside %d..%d" % (i + 1, text, lo, hi))


def check_device_soon(profile, labels=None, value_labels=None, timeout=5):
    """check_device on the first reading that passes it within timeout; a single late answer on a
    busy machine shows "?" in one live value until the next round."""
    deadline = time.monotonic() + timeout
    while True:
        r = inspect()
        try:
            check(r is not None, "the dialog is gone")
            check_device(r, profile, labels, value_labels)
            return r
        except Failure:
            if time.monotonic() > deadline:
                raise
        time.sleep(0.3)


def expected_setup(profile):
    """The request bytes of a connection up to its first poll, as the protocol has them."""
    name_units = profile["nameUnits"]  # units sent, before the name is cut
    c8, c16 = profile["count8"][0], profile["count16"][0]
    v8, v16 = profile["count8"][1], profile["count16"][1]
    req = [0xD6, 0x02, 0x64] + [0x64] * name_units + [0x01] * 5
    req += [0x64] * (2 * c8) + [0x64] * (4 * c16)
    for row in range(c8 + c16):
        req += [row] if row < c8 else [row, 0x64]
    return req, [(0x2D + row, row >= v8) for row in range(v8 + v16)]


def connections(sim):
    """The request bytes of each connection: a new one begins with every answered handshake."""
    result = []
    for b, answer, what in sim.requests():
        if b == 0xD6 and answer == 0xDA:
            result.append([])
        if result:
            result[-1].append(b)
    return result


def check_wire(sim, profile, count=1):
    """What the device heard in each connection: the setup, then nothing but polling rounds."""
    got = connections(sim)
    check(len(got) == count, "%s saw %d connections, expected %d" % (sim.port, len(got), count))
    setup, rounds = expected_setup(profile)
    poll = []
    for command, two in rounds:
        poll += [command, 0x64] if two else [command]
    for n, heard in enumerate(got, 1):
        where = "%s, connection %d" % (sim.port, n)
        check(heard[:len(setup)] == setup, "%s began with %s, expected %s" % (
            where, " ".join("%02X" % b for b in heard[:len(setup)]), " ".join("%02X" % b for b in setup)))
        rest = heard[len(setup):]
        check(len(rest) >= 2 * len(poll), "%s was polled only %d bytes" % (where, len(rest)))
        for i, b in enumerate(rest):
            if b != poll[i % len(poll)]:
                raise Failure("%s: poll byte %d is %02X, expected %02X: a request outside the polling"
                              % (where, i, b, poll[i % len(poll)]))


# ---------------------------------------------------------------------------------------------
# Steps that several scenarios share.

def start_program(run_no, profile, timeout=30):
    program = Program(run_no)
    r = wait_for("the dialog filled with %r (run %d)" % (profile["device"], run_no), filled(profile), timeout)
    log("  run %d: %r shown after %.1f s" % (run_no, profile["device"], time.monotonic() - program.started))
    return program, r


def close_with(program, how, reading, timeout=15, click_first=True):
    if how == "esc":
        if click_first:
            activate(reading)
        key("Escape")
    else:
        x, y = reading["hits"]["close"]
        click(x, y)
    rc = program.wait_end(timeout)
    if rc is None:
        screenshot("not-closed")
        raise Failure("quarn.exe still runs %d s after %s" % (timeout, how))
    check(rc == 0, "quarn.exe ended with exit code %d, expected 0" % rc)
    return rc


def choose_port(reading, name):
    """Opens the port box with a click and clicks the entry: the way a user picks a port."""
    items = [i["text"] for i in reading["ports"]["items"]]
    check(name in items, "the port box lists %s, not %s" % (items, name))
    x, y = center(reading["ports"]["rect"])
    click(x, y)
    dropped = wait_for("the port box's list to open", lambda r: r["dropdown"] is not None, 5)
    d = dropped["dropdown"]
    index = items.index(name) - d["top"]
    client = d["client"]
    y = client[1] + d["itemHeight"] * index + d["itemHeight"] // 2
    chosen = time.monotonic()
    click((client[0] + client[2]) // 2, y)
    wait_for("the port box to show %s" % name,
             lambda r: r["dropdown"] is None and r["ports"]["selected"] >= 0
             and r["ports"]["items"][r["ports"]["selected"]]["text"] == name, 5)
    return chosen


def open_label_editor(reading, table, row):
    """Selects the row and clicks its label again, as in any list view."""
    r = reading[table]["cellRects"][row][0]  # the cell next to the label: the label is left of it
    x = reading[table]["rect"][0] + 12
    y = (r[1] + r[3]) // 2
    click(x, y)
    time.sleep(0.8)  # more than the double-click time, so that the next click is not a double-click
    click(x, y)
    wait_for("the label editor in row %d of %s" % (row + 1, table),
             lambda r: any(e["class"].lower() == "edit" for e in r[table]["editors"]), 5)


def rename_label(reading, table, row, text):
    open_label_editor(reading, table, row)
    type_text(text)  # the editor opens with its text selected
    key("Return")
    return wait_for("label %r in row %d of %s" % (text, row + 1, table),
                    lambda r: r[table]["rows"][row][0] == text and not r[table]["editors"], 5)


# ---------------------------------------------------------------------------------------------
# Scenarios.

def scenario_first_run():
    """Fresh account, default device on COM1: what the dialog shows, what the device hears,
    Enter does nothing, Esc closes with 0, and the registry key the close creates."""
    sim = Sim("COM21")
    program, r = start_program(1, DEFAULT)
    screenshot("shown")
    check(r["caption"] == "Quarn-Interface", "caption %r" % r["caption"])
    check(r["rect"][:2] == [0, 0], "the dialog opens at %s, not at the template's position 0,0" % r["rect"][:2])
    check(not r["zoomed"] and not r["iconic"], "the dialog opens maximized or minimized")
    check([i["text"] for i in r["ports"]["items"]] == ["COM1", "COM2"], "ports %s" % r["ports"]["items"])
    check([i["data"] for i in r["ports"]["items"]] == [0, 1], "port item data %s" % r["ports"]["items"])
    check(r["ports"]["selected"] == 0, "the port box selects entry %d, not COM1" % r["ports"]["selected"])
    check(r["focus"] and r["focus"]["id"] == 10, "the focus is on %s, not the port box" % r["focus"])
    r = check_device_soon(DEFAULT)
    for name, count in (("params", 4), ("values", 2)):
        widths = [c["width"] for c in r[name]["columns"]]
        check(len(set(widths)) == 1, "the %s columns do not share the width equally: %s" % (name, widths))
        table_width = r[name]["rect"][2] - r[name]["rect"][0]
        check(table_width - 8 <= widths[0] * count <= table_width, "%s columns %s in a table %d wide"
              % (name, widths, table_width))
        check(r[name]["extendedStyle"] & 0x21 == 0x21, "%s lacks full-row select or grid lines" % name)
    # The live values move: Position runs 0..1800 every 6 s.
    first = r["values"]["rows"][2][1]
    later = wait_for("Position to change", lambda x: x["values"]["rows"][2][1] != first, 5)
    check_device_soon(DEFAULT)
    activate(r)
    key("Return")
    time.sleep(1.0)
    check(program.alive() and inspect() is not None, "Enter closed the dialog")
    close_with(program, "esc", r)
    sim.stop()
    check_wire(sim, DEFAULT)
    keys = reg_export("after")
    check(keys is not None, r"closing did not create HKCU\Software\brv")
    maker = [v for k, v in keys.items() if k.lower() == r"hkey_current_user\software\brv"]
    check(maker and maker[0].get("") == ("sz", "Brendova"), "maker key default %s" % maker)
    values = product_key(keys)
    check(values.get("") == ("sz", "Linearachsen-Steuerung"), "product key default %r" % (values.get(""),))
    config = decode_config(values)
    check(config["rect"] == r["normalRect"], "stored rectangle %s, shown %s" % (config["rect"], r["normalRect"]))
    check(config["showCmd"] == 1, "stored show state %d, expected 1" % config["showCmd"])
    check(config["port"] == 0, "stored port %d, expected 0" % config["port"])
    check(config["splitter"] == splitter(r), "stored splitter %d, shown %d" % (config["splitter"], splitter(r)))
    check(config["paramWidths"] == [c["width"] % 256 for c in r["params"]["columns"]], "paramWidths %s" % config)
    check(config["valueWidths"] == [c["width"] % 256 for c in r["values"]["columns"]], "valueWidths %s" % config)
    names = decode_names(values, DEFAULT["device"])
    check(names == [str(i) for i in range(1, 7)] + [str(i) for i in range(1, 5)], "stored labels %s" % names)


def scenario_rename_and_restart():
    """Rename rows of both tables, edit a value in place, close, start again: the names are back,
    the edited value is not (nothing is sent to the device, the next connection reads it afresh)."""
    sim = Sim("COM21")
    program, r = start_program(1, DEFAULT)
    activate(r)
    r = rename_label(r, "params", 0, "Modus")
    r = rename_label(r, "params", 2, "Hub")
    r = rename_label(r, "values", 2, "Position")
    # Esc in the label editor drops the new text and leaves the dialog open.
    open_label_editor(r, "params", 3)
    type_text("Verworfen")
    key("Escape")
    r = wait_for("the label editor to close", lambda x: not x["params"]["editors"], 5)
    check(program.alive(), "Esc in the label editor closed the dialog")
    check(r["params"]["rows"][3][0] == "4", "Esc in the label editor left the label %r" % r["params"]["rows"][3][0])
    screenshot("renamed")
    # The value editor: over the "Wert" cell, Esc drops the text and leaves the dialog open.
    cell = r["params"]["cellRects"][1][0]
    double_click(*center(cell))
    r = wait_for("the value editor over Wert of row 2", lambda x: len(x["params"]["editors"]) == 1, 5)
    editor = r["params"]["editors"][0]
    check(editor["text"] == "16", "the value editor holds %r, not the cell's 16" % editor["text"])
    check(abs(editor["rect"][0] - cell[0]) <= 2 and abs(editor["rect"][1] - cell[1]) <= 2,
          "the value editor is at %s, the cell at %s" % (editor["rect"], cell))
    type_text("999")
    key("Escape")
    r = wait_for("the value editor to close", lambda x: not x["params"]["editors"], 5)
    check(program.alive(), "Esc in the value editor closed the dialog")
    check(r["params"]["rows"][1][1] == "16", "Esc in the editor changed the cell to %r" % r["params"]["rows"][1][1])
    # Typing 120 and Enter puts 120 into the cell; Enter does not reach the dialog.
    double_click(*center(cell))
    wait_for("the value editor again", lambda x: len(x["params"]["editors"]) == 1, 5)
    type_text("120")
    key("Return")
    r = wait_for("120 in Wert of row 2", lambda x: x["params"]["rows"][1][1] == "120" and
                 not x["params"]["editors"], 5)
    check(program.alive(), "Enter in the value editor closed the dialog")
    # The limits and the values table open no editor.
    double_click(*center(r["params"]["cellRects"][1][1]))
    double_click(*center(r["values"]["cellRects"][0][0]))
    time.sleep(0.5)
    r = inspect("after-other-cells")
    check(not r["params"]["editors"] and not r["values"]["editors"],
          "a double-click on Minimum or on a live value opened an editor")
    screenshot("edited")
    labels = ["Modus", "2", "Hub", "4", "5", "6"]
    value_labels = ["1", "2", "Position", "4"]
    check(column(r["params"], 0) == labels and column(r["values"], 0) == value_labels,
          "labels %s %s" % (column(r["params"], 0), column(r["values"], 0)))
    close_with(program, "esc", r)
    check_wire(sim, DEFAULT)
    names = decode_names(product_key(reg_export("after-run1")), DEFAULT["device"])
    check(names == labels + value_labels, "stored labels %s" % names)

    program, r = start_program(2, DEFAULT)
    screenshot("restarted")
    r = check_device_soon(DEFAULT, labels, value_labels)
    close_with(program, "close", r)
    sim.stop()
    check_wire(sim, DEFAULT, 2)
    names = decode_names(product_key(reg_export("after-run2")), DEFAULT["device"])
    check(names == labels + value_labels, "stored labels after the second run %s" % names)


def scenario_switch_devices():
    """Two devices with different names on COM1 and COM2: switch with the port box and back; each
    device gets its own labels, and the first switch carries the labels over to a new device."""
    sim1 = Sim("COM21")
    sim2 = Sim("COM22", "second")
    program, r = start_program(1, DEFAULT)
    activate(r)
    r = rename_label(r, "params", 0, "Modus")
    r = rename_label(r, "params", 1, "Schritt")
    choose_port(r, "COM2")
    r = wait_for("the second device", filled(SECOND), 20)
    screenshot("second")
    # No labels are stored under the second device's name yet: it shows the first device's labels
    # in table order (two for its parameters, the next two for its values).
    r = check_device_soon(SECOND, ["Modus", "Schritt"], ["3", "4"])
    r = rename_label(r, "params", 0, "Hub-Q")
    choose_port(r, "COM1")
    r = wait_for("the first device again", filled(DEFAULT), 20)
    r = check_device_soon(DEFAULT, ["Modus", "Schritt", "3", "4", "5", "6"])
    screenshot("first-again")
    choose_port(r, "COM2")
    r = wait_for("the second device again", filled(SECOND), 20)
    r = check_device_soon(SECOND, ["Hub-Q", "Schritt"], ["3", "4"])
    close_with(program, "close", r)
    # Each device heard a whole connection every time it was chosen.
    for sim, profile, connections in ((sim1, DEFAULT, 2), (sim2, SECOND, 2)):
        check_wire(sim, profile, connections)
    values = product_key(reg_export("after"))
    check(decode_config(values)["port"] == 1, "stored port %d, expected 1 (COM2)" % decode_config(values)["port"])
    check(decode_names(values, DEFAULT["device"]) == ["Modus", "Schritt", "3", "4", "5", "6", "1", "2", "3", "4"],
          "labels of the first device %s" % decode_names(values, DEFAULT["device"]))
    check(decode_names(values, SECOND["device"]) == ["Hub-Q", "Schritt", "3", "4"],
          "labels of the second device %s" % decode_names(values, SECOND["device"]))

    # The stored port is used at the next start.
    program, r = start_program(2, SECOND)
    check(r["ports"]["selected"] == 1, "the port box selects entry %d, not COM2" % r["ports"]["selected"])
    r = check_device_soon(SECOND, ["Hub-Q", "Schritt"], ["3", "4"])
    close_with(program, "esc", r)
    sim1.stop()
    sim2.stop()


def gap_point(reading):
    """A point in the gap between the panes, half-way down the right pane, in screen pixels."""
    werte = group(reading, "Werte")["clientRect"]
    return (reading["client"][0] + (splitter(reading) + werte[0]) // 2,
            reading["client"][1] + (werte[1] + werte[3]) // 2)


def drag_splitter(reading, dx, label):
    x, y = gap_point(reading)
    drag(x, y, x + dx, y)
    return inspect(label)


def client_width(reading):
    return reading["client"][2] - reading["client"][0]


def scenario_layout_and_restart():
    """Resize by the frame (panes keep their proportions, never below the start-up size), drag the
    splitter between its bounds, close by the close box; the next start has the same place, size,
    splitter and controls."""
    sim = Sim("COM21")
    program, r0 = start_program(1, DEFAULT)
    start_size = size(r0["rect"])
    s0 = splitter(r0)
    right_width = client_width(r0) - s0  # the splitter never comes closer to the right edge
    # At the start-up size both bounds are the start-up position: the splitter cannot move.
    r = drag_splitter(r0, 60, "drag-at-start-size")
    check(splitter(r) == s0, "at the start-up size a drag moved the splitter from %d to %d" % (s0, splitter(r)))
    # Larger by the frame's corner: the panes keep their proportions, the margins stay.
    # One step, so that one resize is handled: each step rounds the splitter's relative place.
    x, y = r["hits"]["bottomRight"]
    drag(x, y, x + 240, y + 100, steps=1)
    r1 = inspect("grown")
    check(size(r1["rect"]) == (start_size[0] + 240, start_size[1] + 100),
          "the dialog is %s after growing %s by 240x100" % (size(r1["rect"]), start_size))
    expected = round(s0 * client_width(r1) / client_width(r0))
    check(abs(splitter(r1) - expected) <= 1, "the splitter is at %d, expected %d" % (splitter(r1), expected))
    margin = lambda x: client_width(x) - group(x, "Werte")["clientRect"][2]
    check(margin(r1) == margin(r0), "the right margin changed from %d to %d" % (margin(r0), margin(r1)))
    bottom = lambda x: (x["client"][3] - x["client"][1]) - group(x, "Parameter")["clientRect"][3]
    check(bottom(r1) == bottom(r0), "the bottom margin changed from %d to %d" % (bottom(r0), bottom(r1)))
    # The splitter follows the mouse, and stops at its bounds.
    r2 = drag_splitter(r1, 30, "dragged-right")
    check(splitter(r2) == splitter(r1) + 30, "a drag of 30 moved the splitter from %d to %d"
          % (splitter(r1), splitter(r2)))
    check(group(r2, "Werte")["clientRect"][0] - group(r1, "Werte")["clientRect"][0] == 30,
          "the right pane did not follow the splitter")
    check(group(r2, "Werte")["clientRect"][2] == group(r1, "Werte")["clientRect"][2], "the right pane's right edge moved")
    r3 = drag_splitter(r2, 300, "dragged-far-right")
    check(splitter(r3) == client_width(r3) - right_width, "dragging right stopped at %d, expected %d"
          % (splitter(r3), client_width(r3) - right_width))
    r4 = drag_splitter(r3, -400, "dragged-far-left")
    check(splitter(r4) == s0, "dragging left stopped at %d, not at the start-up position %d" % (splitter(r4), s0))
    # Smaller than at start-up is not possible.
    x, y = r4["hits"]["bottomRight"]
    drag(x, y, x - 400, y - 250)
    r5 = inspect("shrunk")
    check(size(r5["rect"]) == start_size, "the dialog was made %s, smaller than its start %s"
          % (size(r5["rect"]), start_size))
    x, y = r5["hits"]["bottomRight"]
    drag(x, y, x + 160, y + 40)
    # Narrow the first column of the parameters table to 40 pixels by its header's divider.
    r = inspect()
    header = r["params"]["headerRect"]
    divider = header[0] + r["params"]["columns"][0]["width"]
    drag(divider, (header[1] + header[3]) // 2, header[0] + 40, (header[1] + header[3]) // 2)
    r6 = drag_splitter(inspect(), 25, "before-close")
    check(r6["params"]["columns"][0]["width"] == 40, "the column is %d wide after dragging its divider to 40"
          % r6["params"]["columns"][0]["width"])
    screenshot("before-close")
    close_with(program, "close", r6)
    config = decode_config(product_key(reg_export("after-run1")))
    check(config["rect"] == r6["normalRect"], "stored rectangle %s, shown %s" % (config["rect"], r6["normalRect"]))
    check(config["splitter"] == splitter(r6), "stored splitter %d, shown %d" % (config["splitter"], splitter(r6)))
    check(config["paramWidths"][0] == 40, "stored column width %d, expected 40" % config["paramWidths"][0])

    program, r = start_program(2, DEFAULT)
    screenshot("restarted")
    check(r["rect"] == r6["rect"], "the dialog came back at %s, it was closed at %s" % (r["rect"], r6["rect"]))
    check(splitter(r) == splitter(r6), "the splitter came back at %d, it was %d" % (splitter(r), splitter(r6)))
    check([c["clientRect"] for c in r["controls"]] == [c["clientRect"] for c in r6["controls"]],
          "the controls came back in other places")
    check([c["width"] for c in r["params"]["columns"]] == [c["width"] for c in r6["params"]["columns"]],
          "the columns came back %s, they were %s" % ([c["width"] for c in r["params"]["columns"]],
                                                      [c["width"] for c in r6["params"]["columns"]]))
    check_device_soon(DEFAULT)
    close_with(program, "esc", r)
    sim.stop()


def scenario_maximized_and_restart():
    """Resize, maximize by the caption's button, close by the close box while maximized: the next
    start opens maximized with the normal rectangle behind it, and restoring brings that back."""
    sim = Sim("COM21")
    program, r = start_program(1, DEFAULT)
    x, y = r["hits"]["bottomRight"]
    drag(x, y, x + 100, y + 60)
    normal = inspect("resized")
    check(size(normal["rect"]) == (size(r["rect"])[0] + 100, size(r["rect"])[1] + 60), "resizing by the frame failed")
    x, y = normal["hits"]["max"]
    click(x, y)
    m = wait_for("the dialog to be maximized", lambda x: x["zoomed"], 5)
    time.sleep(0.5)
    m = inspect("maximized")
    screenshot("maximized")
    check(m["zoomed"], "the dialog did not stay maximized")
    check(size(m["rect"])[0] >= 1000, "maximized, the dialog is only %s" % (size(m["rect"]),))
    check(group(m, "Werte")["clientRect"][2] > group(normal, "Werte")["clientRect"][2],
          "the panes did not grow with the maximized dialog")
    close_with(program, "close", m)
    config = decode_config(product_key(reg_export("after-run1")))
    check(config["showCmd"] == 3, "stored show state %d, expected 3 (maximized)" % config["showCmd"])
    check(config["rect"] == normal["rect"], "stored normal rectangle %s, expected %s" % (config["rect"], normal["rect"]))

    program, r = start_program(2, DEFAULT)
    time.sleep(1.0)  # a dialog that is restored again once it runs shows it by now
    r = inspect("restarted")
    screenshot("restarted")
    check(r["zoomed"], "the dialog closed maximized did not open maximized")
    check_device_soon(DEFAULT)
    check(r["rect"] == m["rect"], "maximized again at %s, it was closed at %s" % (r["rect"], m["rect"]))
    # The normal rectangle behind it shows when it is restored: Wine's GetWindowPlacement of another
    # process's maximized window reports the maximized rectangle as the normal one.
    check(abs(splitter(r) - splitter(m)) <= 1, "maximized again, the splitter is at %d, it was %d" % (splitter(r), splitter(m)))
    x, y = r["hits"]["max"]  # now the restore button
    click(x, y)
    back = wait_for("the dialog to be restored", lambda x: not x["zoomed"], 5)
    check(back["rect"] == normal["rect"], "restored to %s, expected %s" % (back["rect"], normal["rect"]))
    close_with(program, "esc", back)
    config = decode_config(product_key(reg_export("after-run2")))
    check(config["showCmd"] == 1, "stored show state %d after closing restored" % config["showCmd"])
    sim.stop()


def scenario_minimized_and_restart():
    """Minimize by the caption's button and close with Esc while minimized: the next start comes up
    minimized, and restoring it (double-click on its minimized caption) brings back the size, the
    splitter and every control's place from before."""
    sim = Sim("COM21")
    program, r = start_program(1, DEFAULT)
    x, y = r["hits"]["bottomRight"]
    drag(x, y, x + 120, y + 50, steps=1)
    r = drag_splitter(inspect(), 20, "before-minimize")
    x, y = r["hits"]["min"]
    click(x, y)
    m = wait_for("the dialog to be minimized", lambda x: x["iconic"], 5)
    screenshot("minimized")
    # Still the active window: a click on its minimized caption would open its menu instead.
    check(m["active"], "the minimized dialog is no longer the active window")
    close_with(program, "esc", m, click_first=False)
    config = decode_config(product_key(reg_export("after-run1")))
    check(config["showCmd"] == 2, "stored show state %d, expected 2 (minimized)" % config["showCmd"])
    check(config["rect"] == r["rect"], "stored normal rectangle %s, expected %s" % (config["rect"], r["rect"]))
    check(config["splitter"] == splitter(r), "stored splitter %d, expected %d" % (config["splitter"], splitter(r)))

    program = Program(2)
    m = wait_for("the dialog to come up minimized with the device", lambda x: x["iconic"] and filled(DEFAULT)(x), 30)
    time.sleep(1.0)
    m = inspect("restarted-minimized")
    screenshot("restarted-minimized")
    check(m["iconic"], "the dialog closed minimized did not stay minimized")
    double_click(*center(m["rect"]))
    back = wait_for("the dialog to be restored", lambda x: not x["iconic"], 5)
    time.sleep(0.5)
    back = inspect("restored")
    screenshot("restored")
    check(back["rect"] == r["rect"], "restored to %s, it was minimized from %s" % (back["rect"], r["rect"]))
    check(splitter(back) == splitter(r), "restored with the splitter at %d, it was %d" % (splitter(back), splitter(r)))
    check([c["clientRect"] for c in back["controls"]] == [c["clientRect"] for c in r["controls"]],
          "the controls are not where they were before minimizing")
    check_device_soon(DEFAULT)
    close_with(program, "close", back)
    sim.stop()


def scenario_silent_device():
    """A device that never answers (COM1): nothing is shown, the port can be changed at once (the
    arrow key in the port box) and the device on COM2 appears; the silent one heard only the
    handshake."""
    sim1 = Sim("COM21", extra=["--silent"], tag="com21-silent")
    sim2 = Sim("COM22", "second")
    program = Program(1)
    r = wait_for("the dialog", lambda x: True, 20)
    deadline = time.monotonic() + 3.0
    while time.monotonic() < deadline:
        r = inspect()
        check(r is not None, "the dialog went away")
        check(r["device"] == "", "the silent device shows the name %r" % r["device"])
        check(not r["params"]["rows"] and not r["values"]["rows"], "the silent device shows rows")
        time.sleep(0.2)
    r = inspect("silent")
    screenshot("silent")
    # The port box has the focus from the start: the arrow key picks the next port.
    check(r["focus"] and r["focus"]["id"] == 10, "the focus is on %s, not the port box" % r["focus"])
    activate(r)
    t0 = time.monotonic()
    key("Down")
    r = wait_for("the device on COM2", filled(SECOND), 20)
    log("  COM2 shown %.1f s after the arrow key" % (time.monotonic() - t0))
    check(r["ports"]["items"][r["ports"]["selected"]]["text"] == "COM2", "the port box shows %s" % r["ports"])
    r = check_device_soon(SECOND)
    close_with(program, "esc", r)
    sim1.stop()
    sim2.stop()
    heard = sorted(set(b for b, answer, what in sim1.requests()))
    check(heard == [0xD6], "the silent device heard %s, expected only the handshake D6" %
          ["%02X" % b for b in heard])
    values = product_key(reg_export("after"))
    check(decode_config(values)["port"] == 1, "stored port %d, expected 1" % decode_config(values)["port"])
    check(set(values) == {"", "config", SECOND["device"]}, "values %s: a silent device has no name to store under"
          % list(values))


def scenario_silent_mid_poll():
    """A device that falls silent while it is polled: "?" appears in every live value, the stored
    parameters stay, the port box still opens, and the dialog closes within a second of Esc."""
    setup, rounds = expected_setup(DEFAULT)
    poll = sum(2 if two else 1 for command, two in rounds)
    sim = Sim("COM21", extra=["--silent-after", str(len(setup) + 5 * poll)])
    program = Program(1)
    r = wait_for("every live value to fail",
                 lambda x: x["values"]["rows"] and all(row[1] == "?" for row in x["values"]["rows"]), 30)
    screenshot("question-marks")
    check(r["device"] == DEFAULT["device"], "device name %r" % r["device"])
    for col in (1, 2, 3):
        check(tuple(column(r["params"], col)) == DEFAULT["params"][col - 1], "the parameters changed: %s" % r["params"])
    # Responsive: the port box opens and closes again.
    x, y = center(r["ports"]["rect"])
    click(x, y)
    wait_for("the port box's list to open", lambda x: x["dropdown"] is not None, 5)
    key("Escape")
    r = wait_for("the port box's list to close", lambda x: x["dropdown"] is None, 5)
    check(program.alive(), "Esc on the open port box closed the dialog")
    activate(r)
    t0 = time.monotonic()
    key("Escape")
    rc = program.wait_end(10)
    took = time.monotonic() - t0
    log("  quarn.exe ended %.2f s after Esc" % took)
    check(rc is not None, "quarn.exe still runs 10 s after Esc")
    check(rc == 0, "exit code %d" % rc)
    check(took < 1.5, "quarn.exe took %.2f s to end after Esc (the key stroke itself takes 0.2 s)" % took)
    sim.stop()
    got = sim.requests()
    unanswered = [b for b, answer, what in got if what == "silent"]
    check(len(unanswered) >= 8, "after falling silent the device was asked only %d times" % len(unanswered))
    check(set(unanswered) <= {0x2D, 0x2E, 0x2F, 0x30, 0x64}, "unanswered requests outside the polling: %s"
          % sorted(set(unanswered)))
    names = decode_names(product_key(reg_export("after")), DEFAULT["device"])
    check(names == [str(i) for i in range(1, 7)] + [str(i) for i in range(1, 5)], "stored labels %s" % names)


def store_labels(device, labels):
    """Writes a device's names value, as the program stores the labels a user gave its rows."""
    data = "".join(label + "\0" for label in labels) + "\0"
    blob = ",".join("%02x" % b for b in data.encode("utf-16-le"))
    path = out_file("labels.reg")
    with open(path, "w", encoding="utf-16") as f:
        f.write('Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\brv\\Quarn]\r\n'
                '"%s"=hex(7):%s\r\n' % (device.replace("\\", "\\\\").replace('"', '\\"'), blob))
    check(run(["wine", "reg", "import", path], "reg.log") == 0, "could not import %s" % path)


def take_screenshot(path):
    """The program on the default device, a few of its rows renamed as a user has them, cropped to
    the dialog."""
    labels = ["Modus", "Mikroschritt", "Hub", "Tempo", "5", "6"]
    value_labels = ["Temperatur", "2", "Position", "Strom"]
    store_labels(DEFAULT["device"], labels + value_labels)
    sim = Sim("COM21")
    program, r = start_program(1, DEFAULT)
    activate(r)  # an active caption, as a user who just clicked it sees it
    time.sleep(2.0)  # the live values have moved on from their first readings
    r = check_device_soon(DEFAULT, labels, value_labels)
    left, top, right, bottom = r["rect"]
    left, top = max(left, 0), max(top, 0)
    shot = screenshot("whole-desktop")
    with open(out_file("convert.log"), "ab") as err:
        rc = subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (right - left, bottom - top, left, top),
                             "+repage", "-strip", path], stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                            timeout=60).returncode
    check(rc == 0 and os.path.exists(path), "convert could not write %s" % path)
    close_with(program, "esc", r)
    sim.stop()
    log("screenshot saved to %s" % path)


SCENARIOS = [
    ("first_run", scenario_first_run),
    ("rename_and_restart", scenario_rename_and_restart),
    ("switch_devices", scenario_switch_devices),
    ("layout_and_restart", scenario_layout_and_restart),
    ("maximized_and_restart", scenario_maximized_and_restart),
    ("minimized_and_restart", scenario_minimized_and_restart),
    ("silent_device", scenario_silent_device),
    ("silent_mid_poll", scenario_silent_mid_poll),
]


def main():
    global ARGS, OUT
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("-k", dest="only", action="append", help="run only scenarios whose name contains this")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--screenshot", metavar="PNG", help="save a screenshot of the program instead")
    ARGS = parser.parse_args()
    ARGS.build = os.path.abspath(ARGS.build)
    ARGS.source = os.path.abspath(ARGS.source)
    chosen = [(n, f) for n, f in SCENARIOS if not ARGS.only or any(o in n for o in ARGS.only)]
    if ARGS.screenshot:
        target = os.path.abspath(ARGS.screenshot)
        chosen = [("screenshot", lambda: take_screenshot(target))]
    if ARGS.list:
        for name, fn in chosen:
            print("%-24s %s" % (name, " ".join(fn.__doc__.split())))
        return 0
    for var in ("WINEPREFIX", "DISPLAY", "QUARN_RIG"):
        if not os.environ.get(var):
            print("e2e: %s is not set; run inside the rig: QUARN_BUILD=<build> rig/test -R e2e" % var)
            return 2
    signal.signal(signal.SIGTERM, lambda *a: (end_all(), sys.exit(143)))
    root = os.path.join(ARGS.build, "e2e", "out")
    failed = []
    for name, fn in chosen:
        OUT = os.path.join(root, name)
        shutil.rmtree(OUT, ignore_errors=True)
        os.makedirs(OUT)
        READINGS[0] = 0
        log("scenario %s" % name)
        t0 = time.monotonic()
        try:
            reset_registry()
            fn()
            log("  passed (%.1f s)" % (time.monotonic() - t0))
        except Exception as e:  # a failing scenario must not stop the others
            try:
                screenshot("failure")
            except Exception:
                pass
            detail = str(e) if isinstance(e, Failure) else traceback.format_exc()
            log("  FAILED: %s" % detail)
            log("  screenshots, simulator logs and readings: %s" % OUT)
            failed.append(name)
        finally:
            end_all()
    log("%d of %d scenarios passed%s" % (len(chosen) - len(failed), len(chosen),
                                         "; failed: " + ", ".join(failed) if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
