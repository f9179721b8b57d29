"""The driver of the black-box scenarios: quarn.exe and quarn-sim.exe under Wine, read from outside.

Runs inside the rig (rig/test, or rig/shell), which exports WINEPREFIX, DISPLAY and QUARN_RIG and
lays the cables COM1<->COM21 and COM2<->COM22. What it offers the scenarios:

- processes: quarn.exe started as a user starts it (QuarnExe), quarn-sim.exe on a cable's device
  end with its request log (Sim); every process a scenario starts is ended with it;
- reading: the dialog as quarn-inspect.exe reads it (inspect, wait_for), screenshots;
- the registry: `wine reg export` of the program's key, decoded (reg_export, decode_config, ...);
- input: real X input with xdotool (click, drag, key, type_text, activate);
- the devices' profiles, read from sim/profiles/NAME.txt, as the program must show them (profile);
- output folders: every scenario writes into BUILD/e2e/out/NAME/ (begin_scenario).
"""

import ctypes
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import termios
import time
import types

ARGS = None  # .build and .source, absolute
OUT = None  # the current scenario's folder
WINE_TIMEOUT = 60


class Failure(Exception):
    pass


def check(condition, message):
    """Ends the scenario with message unless condition holds."""
    if not condition:
        raise Failure(message)


FAILURES = []  # what expect() found


def expect(condition, message):
    """Like check, but notes the failure and goes on, for a script that reports every failure at
    its end (len(FAILURES)); returns condition."""
    if not condition:
        FAILURES.append(message)
        print("FAIL: " + message, flush=True)
    return condition


def log(text):
    print(text, flush=True)



def configure(build, source):
    """Where the built executables and the sources (for the profiles) are."""
    global ARGS
    ARGS = types.SimpleNamespace(build=os.path.abspath(build), source=os.path.abspath(source))
    PROFILES.clear()


def begin_scenario(name):
    """Makes the scenario's output folder afresh and makes it the current one."""
    global OUT
    OUT = os.path.join(ARGS.build, "e2e", "out", name)
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    READINGS[0] = 0
    return OUT


# ---------------------------------------------------------------------------------------------
# Processes. Wine's output always goes to files: the first wine command of a prefix starts
# services that inherit its handles, and a reader of a pipe would wait for them forever.

STARTED = []  # every process a scenario started, ended when the scenario ends


def out_file(name):
    return os.path.join(OUT, name)


def run(argv, logname, timeout=WINE_TIMEOUT, env=None):
    """Runs a command to its end with its output in OUT/logname; returns the exit code."""
    with open(out_file(logname), "ab") as out:
        try:
            return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env,
                                  timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            raise Failure("%s did not end within %d s" % (" ".join(argv), timeout))


def start(argv, logname, env=None, session=False):
    """Starts a command with its output in OUT/logname; session: in a session and process group of
    its own, as a command started in a terminal has its process group."""
    out = open(out_file(logname), "ab")
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env,
                               start_new_session=session)
    out.close()
    STARTED.append(process)
    return process


def end_all(grace=0):
    """Ends every process the scenario started: at once, or with grace seconds to take itself down
    after SIGTERM (rig/run does, with its prefix) before SIGKILL."""
    if grace:
        for process in STARTED:
            if process.poll() is None:
                process.terminate()
        for process in STARTED:
            try:
                process.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                pass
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
        """Waits until the simulator has its end of the cable open (wait_serving)."""
        path = os.path.join(os.environ["QUARN_RIG"], "cable", self.port.lower())
        wait_serving(self.process, path, "%s, see %s" % (self.port, out_file("sim-%s.out" % self.tag)), timeout)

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


class Cable:
    """The rig's virtual cable COMn <-> COMm as a USB serial adapter: pulled, its pty pair is gone
    (the socat that holds it is ended), as a pulled adapter's port is; plugged back, a new pair
    is laid at the same paths. The device end comes first and the program's end appears once the
    device serves it, as an adapter is plugged into a machine that is switched on. The new pair
    lives as long as the e2e run (it dies with this process), so later scenarios have the cable."""

    LIVES = []  # the pairs laid here, kept from being collected

    def __init__(self, near, far):
        self.near, self.far = near.lower(), far.lower()
        rig = os.environ["QUARN_RIG"]
        self.near_path = os.path.join(rig, "cable", self.near)
        self.far_path = os.path.join(rig, "cable", self.far)

    def _holders(self):
        """The socat processes whose pty pair has these links; one that plugged the cable back
        made its link under the pending name, renamed since."""
        links = (b"link=" + self.near_path.encode(), b"link=" + self.near_path.encode() + b".plugging")
        return [pid for pid, argv in processes()
                if os.path.basename(argv[0]) == b"socat" and any(a.endswith(links) for a in argv)]

    def pull(self):
        holders = self._holders()
        check(holders, "no socat holds the cable %s" % self.near_path)
        for pid in holders:
            os.kill(pid, signal.SIGTERM)
        wait_until("the cable %s to be gone" % self.near, lambda: not self._holders(), 10)
        for path in (self.near_path, self.far_path):
            if os.path.lexists(path):
                os.remove(path)

    def lay_device_end(self):
        """The new pair, with only the device's end at its path yet."""
        self.pending = self.near_path + ".plugging"
        for path in (self.pending, self.far_path):
            if os.path.lexists(path):
                os.remove(path)
        log_file = open(out_file("socat-%s.log" % self.near), "ab")
        process = subprocess.Popen(
            ["socat", "PTY,raw,echo=0,link=" + self.pending, "PTY,raw,echo=0,link=" + self.far_path],
            stdin=subprocess.DEVNULL, stdout=log_file, stderr=log_file,
            preexec_fn=lambda: ctypes.CDLL(None).prctl(1, signal.SIGTERM))  # PR_SET_PDEATHSIG
        log_file.close()
        Cable.LIVES.append(process)
        wait_until("socat's new pair", lambda: os.path.lexists(self.pending) and os.path.lexists(self.far_path), 10)

    def plug_program_end(self):
        os.rename(self.pending, self.near_path)


def cpu_seconds(pid):
    """User and system time a Linux process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def processes():
    """(pid, argv) of every process there is, argv as bytes."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and argv[0]:
            yield int(pid), argv


def prefix_of(pid):
    """The WINEPREFIX a process runs in, or None."""
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            environ = f.read().split(b"\0")
    except OSError:
        return None
    for item in environ:
        if item.startswith(b"WINEPREFIX="):
            return item[len(b"WINEPREFIX="):].decode()
    return None


def task_report(root):
    """Every process below root (root included) with each of its threads: its state and where the
    kernel holds it. A process whose main thread has ended shows no command line and no
    environment, so it is found by its parent, not by its prefix."""
    children = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(pid))
    lines, todo = [], [root]
    while todo:
        pid = todo.pop(0)
        todo += children.get(pid, [])
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            tasks = sorted(os.listdir("/proc/%d/task" % pid), key=int)
        except OSError:
            continue
        lines.append("process %d: %s" % (pid, argv or "(no command line: its main thread has ended)"))
        for tid in tasks:
            base = "/proc/%d/task/%s/" % (pid, tid)
            try:
                comm = open(base + "comm").read().strip()
                state = open(base + "stat").read().rsplit(")", 1)[1].split()[0]
                wchan = open(base + "wchan").read().strip()
            except OSError:
                continue
            try:
                stack = [l.split()[-1].split("+")[0] for l in open(base + "stack").read().splitlines()[:8]]
            except OSError:
                stack = []
            lines.append("  thread %s %s: state %s, wchan %s%s" % (tid, comm, state, wchan or "-",
                                                                   ", stack " + " < ".join(stack) if stack else ""))
    return "\n".join(lines)


def wine_process(name, prefix=None):
    """The Linux pid of the process of the rig's prefix (or prefix) whose Windows command line
    ends with name."""
    prefix = prefix or os.environ["WINEPREFIX"]
    for pid, argv in processes():
        if argv[0].lower().endswith(name.lower().encode()) and prefix_of(pid) == prefix:
            return pid
    return None


def portreg(*args):
    """quarn-portreg.exe: the prefix's Ports-class devices, and the system's notice to every
    window that devices changed."""
    rc = run(["wine", exe("quarn-portreg.exe")] + list(args), "portreg.out")
    check(rc == 0, "quarn-portreg.exe %s ended with %d" % (" ".join(args), rc))


def wait_serving(process, path, what, timeout=15):
    """Waits until a quarn-sim.exe process holds the tty behind path open, as a device is switched
    on before the program starts: a request sent earlier would wait unheard and time out."""
    tty = os.path.realpath(path)
    fd_dir = "/proc/%d/fd" % process.pid
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        check(process.poll() is None, "quarn-sim.exe on %s ended at once with %s" % (what, process.returncode))
        try:
            links = [os.readlink(os.path.join(fd_dir, f)) for f in os.listdir(fd_dir)]
        except OSError:
            links = []
        if tty in links:
            time.sleep(0.3)  # past its purge of what the line held
            return
        time.sleep(0.05)
    raise Failure("quarn-sim.exe did not open %s (%s) within %d s" % (what, tty, timeout))


def empty_program_ends(quiet=0.02):
    """Empties the queues of the program's ends of both cables (COM1, COM2), read from Linux: a
    late answer, one that came after its read had timed out, waits there after its connection
    closed the port (the program purges nothing) and would be the next start's handshake answer,
    shifting every answer after it by one. A busy machine makes such answers now and then."""
    for port in ("com1", "com2"):
        path = os.path.join(os.environ["QUARN_RIG"], "cable", port)
        if not os.path.exists(path):
            continue
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            termios.tcflush(fd, termios.TCIOFLUSH)
            # One still on its way comes within the quiet time.
            while select.select([fd], [], [], quiet)[0] and os.read(fd, 4096):
                pass
        finally:
            os.close(fd)


class QuarnExe:
    """quarn.exe started as a user starts it, on emptied queues."""

    def __init__(self, run_no=1):
        self.run_no = run_no
        empty_program_ends()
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
INSPECT_ENV = None  # quarn-inspect's environment when the dialog lives in another prefix than the rig's
# When the dialog is another user's: the command that runs the inspector as that user (setpriv ...)
# and its copy where that user may read it.
INSPECT_AS = []
INSPECTOR = None


def inspect(label=None):
    """The dialog as quarn-inspect.exe reads it, or None when there is no dialog. A reading that
    is no JSON fails with the inspector's exit code and what it wrote on standard error (a Wine
    server that went away under it says so there)."""
    READINGS[0] += 1
    path = out_file("inspect-%03d%s.json" % (READINGS[0], "-" + label if label else ""))
    err_path = out_file("inspect-%03d.err" % READINGS[0])
    with open(path, "wb") as out, open(err_path, "wb") as err:
        try:
            rc = subprocess.run(INSPECT_AS + ["wine", INSPECTOR or exe("e2e", "quarn-inspect.exe")],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=INSPECT_ENV, timeout=30).returncode
        except subprocess.TimeoutExpired:
            raise Failure("quarn-inspect.exe did not end within 30 s")
    with open(path) as f:
        text = f.read()
    with open(err_path, errors="replace") as f:
        said = f.read()
    try:
        data = json.loads(text)
    except ValueError:
        raise Failure("quarn-inspect.exe ended with %d and printed no JSON: %r; on standard error: %r"
                      % (rc, text[:200], said[-400:]))
    # Kept when the caller names the reading, or when the inspector said anything.
    if not label:
        os.remove(path)
    if not said:
        os.remove(err_path)
    return data if data.get("found") else None


def wait_until(what, predicate, timeout, interval=0.2):
    """Polls predicate() until it gives a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            screenshot("timeout-" + re.sub(r"\W+", "-", what))
            raise Failure("timed out after %d s waiting for %s" % (timeout, what))
        time.sleep(interval)


def wait_for(what, predicate, timeout, interval=0.2):
    """Polls quarn-inspect.exe until predicate(reading) holds; returns that reading."""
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


def geometry(reading):
    """What a drag, a click or a resize can still be changing in a reading: places, sizes, show
    state, splitter, column widths, an open list."""
    return json.dumps([reading.get(k) for k in ("rect", "client", "zoomed", "iconic", "dropdown")] +
                      [c["clientRect"] for c in reading["controls"]] +
                      [[c["width"] for c in reading[t]["columns"]] for t in ("params", "values")])


def settled(label=None, timeout=10):
    """The dialog once what input set going has come to rest: the first reading whose geometry
    equals the one before it."""
    deadline = time.monotonic() + timeout
    last = inspect()
    while True:
        now = inspect(label)
        if now is not None and last is not None and geometry(now) == geometry(last):
            return now
        if time.monotonic() > deadline:
            raise Failure("the dialog did not come to rest within %d s" % timeout)
        last = now


def restore_watch_seconds():
    """How long after its start the program undoes a restore that nobody asked for: its own
    watchMilliseconds (ui/main_dialog.h)."""
    with open(os.path.join(ARGS.source, "ui", "main_dialog.h")) as f:
        m = re.search(r"\bwatchMilliseconds\s*=\s*(\d+)", f.read())
    check(m is not None, "ui/main_dialog.h does not say watchMilliseconds")
    return int(m.group(1)) / 1000.0


def screenshot(name):
    path = out_file(name + ".png")
    with open(out_file("import.log"), "ab") as err:
        subprocess.run(["import", "-window", "root", "-crop", "1024x768+0+0", "+repage", path],
                       stdin=subprocess.DEVNULL, stdout=err, stderr=err, timeout=30)
    return path


def caption_icon(shot, reading):
    """How far (ImageMagick's normalized RMSE, 0 the same) the best match in the caption of the
    dialog on screenshot shot is from the inner 12x12 pixels of the program's 16 px icon, which
    are opaque, so the caption's colour behind the icon's corners plays no part."""
    left, top = reading["rect"][:2]
    strip, icon = out_file("caption-strip.png"), out_file("icon-inner.png")
    with open(out_file("import.log"), "ab") as err:
        for argv in (["convert", shot, "-crop", "64x40+%d+%d" % (left, top), "+repage", "-alpha", "off", strip],
                     ["convert", os.path.join(ARGS.build, "icon", "quarn-16.png"), "-crop", "12x12+2+2", "+repage",
                      "-alpha", "off", icon]):
            subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=err, stderr=err, timeout=30, check=True)
    # compare ends with 1 when the images differ at all, which the best match here always does.
    found = subprocess.run(["compare", "-metric", "RMSE", "-subimage-search", strip, icon, "null:"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    match = re.search(r"\(([0-9.e+-]+)\)", found.stderr)
    check(match, "compare found no match of the icon: %s" % found.stderr.strip())
    return float(match.group(1))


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

def reg_export(name, env=None):
    """The keys under HKCU\\Software\\brv, exported from the rig's prefix (or env's)."""
    path = out_file("registry-%s.reg" % name)
    if os.path.exists(path):
        os.remove(path)
    rc = run(["wine", "reg", "export", r"HKCU\Software\brv", path, "/y"], "reg.log", env=env)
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
    """The program's only stored state is its key; deleting it is its fresh start. On a busy
    machine a Wine command now and then fails at once ("Application could not be started"), as the
    rig's own do: the deletion is tried up to three times, each followed by the look."""
    for _ in range(3):
        run(["wine", "reg", "delete", r"HKCU\Software\brv", "/f"], "reg.log")
        if reg_export("before") is None:
            return
        time.sleep(1)
    raise Failure(r"HKCU\Software\brv is still there after three deletions, see %s" % out_file("reg.log"))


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
# What the devices report (sim/profiles/NAME.txt, as quarn-sim.exe reads it), as the program must
# show it.

PROFILES = {}

# What the device name field shows for each profile's name: the units fetched, cut after a
# leading length unit below 32 (its value + 1 units, when that is fewer than were fetched) and at
# a unit 0. The rule's cases are the table of tests/link/connection_test.cpp; these are its
# outcomes for the profiles the scenarios use.
SHOWN_NAMES = {
    "default": "LX-40 Linearachse",
    "second": "\x09QZ-7 Tisc",
    "cutname": "\x05Hub-3",
    "novalues": "Festachse F1",
    "counting": "Zaehler",
}


def profile(name):
    """The profile sim/profiles/NAME.txt as the program shows it:

    device      the name the name field shows (SHOWN_NAMES)
    nameUnits   how many units the program fetches after the length
    params      three tuples of texts: the Wert, Minimum and Maximum columns
    count8, count16  (parameters, values) of one-byte and of two-byte items
    ranges      for each live value, the lowest and highest value it can show
    """
    if name not in PROFILES:
        check(name in SHOWN_NAMES, "driver.SHOWN_NAMES does not say what profile %s shows" % name)
        path, log_path = out_file("profile-%s.json" % name), out_file("profile-%s.log" % name)
        argv = ["wine", exe("sim", "quarn-sim.exe"), "--print-profile",
                os.path.join(ARGS.source, "sim", "profiles", name + ".txt")]
        with open(path, "wb") as out, open(log_path, "ab") as err:
            try:
                rc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    timeout=WINE_TIMEOUT).returncode
            except subprocess.TimeoutExpired:
                raise Failure("quarn-sim.exe --print-profile %s did not end within %d s" % (name, WINE_TIMEOUT))
        check(rc == 0, "quarn-sim.exe --print-profile %s ended with %d, see %s" % (name, rc, log_path))
        try:
            with open(path) as f:
                data = json.load(f)
        except ValueError:
            raise Failure("quarn-sim.exe --print-profile %s printed no JSON, see %s" % (name, path))
        fetched = data["nameLength"] if 2 <= data["nameLength"] <= 30 else 0
        rows = [r for r in data["params"] if not r["wide"]] + [r for r in data["params"] if r["wide"]]
        values = [v for v in data["values"] if not v["wide"]] + [v for v in data["values"] if v["wide"]]
        PROFILES[name] = {
            "device": SHOWN_NAMES[name],
            "nameUnits": fetched,
            "params": tuple(tuple(str(row[k]) for row in rows) for k in ("value", "min", "max")),
            "count8": (sum(not r["wide"] for r in rows), sum(not v["wide"] for v in values)),
            "count16": (sum(r["wide"] for r in rows), sum(v["wide"] for v in values)),
            "ranges": [(v["lowest"], v["highest"]) for v in values],
        }
    return PROFILES[name]
