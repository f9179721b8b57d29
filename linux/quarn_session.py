"""The launchers' session: this computer's serial adapters as the COM ports of quarn's Wine
prefix, for as long as a run of quarn.exe (or quarn-read.exe) lasts. Started by linux/quarn and
linux/quarn-read once they have checked their arguments, taken the lock on DATA and made the
prefix:

    quarn_session.py check-port PATH
    quarn_session.py program|read|beside --data DATA --exe EXE --portreg PORTREG [--port DEVICE]... [-- ARGS...]

check-port says on standard output why PATH is no serial line the user may use (exit 1), or
nothing (exit 0). program runs the dialog and follows the adapters while it runs; read runs the
read-out with ARGS once and passes on its exit code; beside does that without a session of its
own, on the ports of a quarn that runs. WINEPREFIX and QUARN_WINE_LOG come from the
caller; QUARN_DEVICES and QUARN_SYSFS name the folders looked in instead of /dev and /sys, and
QUARN_MESSAGE the command that shows a message window instead of xmessage (tests).

Wine's device manager links dosdevices/comN when the prefix's server starts: from the values of
HKLM\\Software\\Wine\\Ports, and every number left free to one of the machine's own /dev/ttyS*. A
comN whose link leads nowhere (a pulled adapter) or that has no link is opened as some other
device. So every value COM1..COM255 names the folder no-port (the launchers set them), which no
open gets through, and this program links the adapters that are there, and only while they are
there: the link is read at every open.
"""

import os
import re
import signal
import stat
import sys

# Signals are taken up from the first moment: the start below must end Wine whatever step a
# Ctrl+C, a closed terminal or a kill meets.
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
_pending = []


def _note(number, _frame):
    _pending.append(number)


if __name__ == "__main__":
    for _number in SIGNALS:
        signal.signal(_number, _note)

import grp  # noqa: E402
import pwd  # noqa: E402
import selectors  # noqa: E402
import subprocess  # noqa: E402
import termios  # noqa: E402
import textwrap  # noqa: E402
import time  # noqa: E402

NO_PORT = "../no-port"
LAST = 255  # Wine takes values up to COM255
# How long a program asked to close (a signal) may take before Wine is ended.
CLOSE_WAIT = 15


# ---- The adapters and the user's rights ----

def user_name():
    try:
        return pwd.getpwuid(os.getuid()).pw_name
    except KeyError:
        return str(os.getuid())


def group_only(path):
    """The group whose members may read and write path, when its mode gives that to the group and
    not to the user; None otherwise."""
    st = os.stat(path)
    if st.st_mode & 0o060 != 0o060:
        return None
    try:
        return grp.getgrgid(st.st_gid).gr_name
    except KeyError:
        return str(st.st_gid)


def unusable(path, terminal=False):
    """Why the user cannot use the device path (with terminal, also when it is no serial line),
    or None when they can."""
    if not os.path.exists(path):
        return "%s does not exist: is the adapter plugged in? (ls -l /dev/serial/by-id)" % path
    if not stat.S_ISCHR(os.stat(path).st_mode):
        return "%s is not a character device (a serial port is one, e.g. /dev/ttyUSB0)" % path
    if not os.access(path, os.R_OK | os.W_OK):
        group = group_only(path)
        if group:
            return ("%s may not read and write %s: it is for group %s; join it with: sudo usermod -aG %s %s, "
                    "then log in again" % (user_name(), path, group, group, user_name()))
        try:
            owner = pwd.getpwuid(os.stat(path).st_uid).pw_name
        except KeyError:
            owner = str(os.stat(path).st_uid)
        return ("%s may not read and write %s: only its owner %s may (serial adapters are usually for group "
                "dialout; see the device's udev rule)" % (user_name(), path, owner))
    if terminal:
        # As stty -F checks: a serial line answers tcgetattr. No wait for a modem line (O_NONBLOCK).
        try:
            fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError as e:
            return "%s cannot be opened: %s" % (path, e.strerror)
        try:
            termios.tcgetattr(fd)
        except termios.error:
            return "%s is no serial line (no terminal, as a serial port is, e.g. /dev/ttyUSB0)" % path
        finally:
            os.close(fd)
    return None


def left_out_line(paths):
    """One line for the adapters plugged in that the user may not use: those of one group named
    together with the one thing to do."""
    by_group, others = {}, []
    for path in paths:
        group = group_only(path) if os.path.exists(path) else None
        if group:
            by_group.setdefault(group, []).append(path)
        else:
            others.append(unusable(path) or path)
    parts = ["%s may not read and write %s: %s for group %s; join it with: sudo usermod -aG %s %s, then log in "
             "again" % (user_name(), ", ".join(ps), "they are" if len(ps) > 1 else "it is", g, g, user_name())
             for g, ps in by_group.items()]
    return "; ".join(parts + others)


def find_adapters(dev, sysfs):
    """The adapters plugged in: each link in dev/serial/by-id, each ttyUSB* and ttyACM* that has no
    such link, and each ttyS* that is a real UART (its type in sysfs is not 0, "unknown")."""
    def names(pattern):
        try:
            return sorted(n for n in os.listdir(dev) if re.fullmatch(pattern, n))
        except OSError:
            return []

    found, named = [], set()
    by_id = os.path.join(dev, "serial", "by-id")
    try:
        links = sorted(os.listdir(by_id))
    except OSError:
        links = []
    for name in links:
        path = os.path.join(by_id, name)
        if os.path.exists(path):
            found.append(path)
            named.add(os.path.realpath(path))
    for name in names(r"ttyUSB[0-9]+") + names(r"ttyACM[0-9]+"):
        path = os.path.join(dev, name)
        if os.path.exists(path) and os.path.realpath(path) not in named:
            found.append(path)
    for name in names(r"ttyS[0-9]+"):
        path = os.path.join(dev, name)
        try:
            with open(os.path.join(sysfs, "class", "tty", name, "type")) as f:
                kind = f.readline().strip()
        except OSError:
            continue
        if kind != "0" and os.path.exists(path) and os.path.realpath(path) not in named:
            found.append(path)
    return found


# ---- The port map ----

class PortMap:
    """The port map, DATA/ports: a line "COMn PATH" for every adapter seen so far, the ones seen
    least recently first."""

    LINE = re.compile(r"COM([1-9][0-9]{0,2})[ \t\r\f\v]+(/[^ \t\r\f\v]+)[ \t\r\f\v]*")

    def __init__(self):
        self.number = {}  # path -> n
        self.order = []   # paths, least recently seen first

    def load(self, text, where):
        """Takes the map's text; returns a warning for every line it did not write."""
        warnings = []
        lines = text.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        taken = set()
        for k, line in enumerate(lines, 1):
            m = self.LINE.fullmatch(line)
            if m and int(m.group(1)) <= LAST and int(m.group(1)) not in taken and m.group(2) not in self.number:
                self.number[m.group(2)] = int(m.group(1))
                self.order.append(m.group(2))
                taken.add(int(m.group(1)))
                continue
            warnings.append("left out line %d of %s, which is no 'COMn PATH' of its own (COM1 to COM%d): %s"
                            % (k, where, LAST, line[:80]))
        return warnings

    def give(self, path, present):
        """The number of path: its own, else the lowest free one, else (all 255 taken) that of the
        adapter seen least recently that is not in present; None when every number is present."""
        if path in self.number:
            return self.number[path]
        taken = set(self.number.values())
        n = next((n for n in range(1, LAST + 1) if n not in taken), None)
        if n is None:
            old = next((p for p in self.order if p not in present), None)
            if old is None:
                return None
            n = self.number.pop(old)
            self.order.remove(old)
        self.number[path] = n
        self.order.append(path)
        return n

    def text(self, present):
        """The map as written: the adapters not plugged in first, in their order, then the present
        ones by number, which from now on is the order."""
        self.order = ([p for p in self.order if p not in present]
                      + sorted((p for p in self.order if p in present), key=self.number.get))
        return "".join("COM%d %s\n" % (self.number[p], p) for p in self.order)


class Choice:
    """The ports of a session: with fixed (--port), the given ones that are there, COM1, COM2, ...
    in that order; otherwise the adapters plugged in, numbered by the map. An adapter the user may
    not use is left out, and said once while it stays so."""

    def __init__(self, fixed, dev, sysfs):
        self.fixed = list(fixed)
        self.dev, self.sysfs = dev, sysfs
        self.map = PortMap()
        self.told = set()
        self.present = set()
        self.refused = []  # the adapters left out at the last look

    def look(self):
        """WANT {n: path} now, and the lines to tell about it (adapters newly left out)."""
        tell = []
        if self.fixed:
            return {n: p for n, p in enumerate(self.fixed, 1) if unusable(p) is None}, tell
        self.present, self.refused = set(), []
        adapters = find_adapters(self.dev, self.sysfs)
        for path in adapters:
            if unusable(path) is None:
                self.told.discard(path)
                self.present.add(path)
            else:
                self.refused.append(path)
        new = [p for p in self.refused if p not in self.told]
        self.told.update(new)
        want = {}
        for path in adapters:
            if path not in self.present:
                continue
            n = self.map.give(path, self.present)
            if n is None:
                tell.append("left out: %s, since all %d COM numbers belong to adapters plugged in" % (path, LAST))
                self.present.discard(path)
                continue
            want[n] = path
        if new and want:
            tell.insert(0, "left out: " + left_out_line(new))
        elif new:
            tell.insert(0, "no serial adapter can be used, so the port box stays empty: " + left_out_line(new))
        return want, tell


def ports_words(want):
    """The ports as quarn-portreg takes them: COMn=ADAPTER, with the adapter's file name (blanks
    as _), which becomes the port's friendly name "ADAPTER (COMn)" that quarn-read --list shows."""
    return " ".join("COM%d=%s" % (n, re.sub(r"\s", "_", os.path.basename(want[n]))) for n in sorted(want))


def ports_line(want):
    return ", ".join("COM%d is %s" % (n, want[n]) for n in sorted(want))


# ---- The run of the program: its end, the signals and the adapters' changes ----

class Run:
    """What a run of the program has come to. The launcher feeds it every event in the order it
    came; it says what to do."""

    def __init__(self):
        self.signal = None
        self.status = None
        self.closing_since = None

    def on_signal(self, number, now):
        """True when the program is to be asked to close now (the first signal while it runs)."""
        if self.status is not None:
            return False
        if self.signal is None:
            self.signal = number
        if self.closing_since is None:
            self.closing_since = now
            return True
        return False

    def on_end(self, status):
        if self.status is None:
            self.status = status

    def overdue(self, now):
        """True when the program did not close within CLOSE_WAIT of the request: Wine is ended."""
        return self.status is None and self.closing_since is not None and now - self.closing_since > CLOSE_WAIT

    def follows(self):
        """Adapters are followed only while the program runs and nobody asked it to close."""
        return self.status is None and self.closing_since is None

    def exit_code(self):
        return 128 + self.signal if self.signal is not None else self.status


# ---- The launcher itself ----

def server_listens(pid):
    """True while the server pid holds its listening socket in its folder."""
    try:
        folder = os.readlink("/proc/%d/cwd" % pid)
        if not stat.S_ISSOCK(os.stat(os.path.join(folder, "socket")).st_mode):
            return False
        return any(os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
                   for fd in os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return False


class Signalled(Exception):
    pass


class Launcher:
    def __init__(self, mode, data, exe, portreg, fixed, args):
        self.mode, self.data, self.exe, self.portreg, self.args = mode, data, exe, portreg, args
        self.prefix = os.environ["WINEPREFIX"]
        self.dd = os.path.join(self.prefix, "dosdevices")
        self.log_path = os.environ.get("QUARN_WINE_LOG", os.devnull)
        self.log = open(self.log_path, "ab")
        self.name = "quarn" if mode == "program" else "quarn-read"
        self.choice = Choice(fixed, os.environ.get("QUARN_DEVICES", "/dev"), os.environ.get("QUARN_SYSFS", "/sys"))
        self.sel = selectors.DefaultSelector()
        self.wake, wake_w = os.pipe()
        os.set_blocking(self.wake, False)
        os.set_blocking(wake_w, False)
        signal.set_wakeup_fd(wake_w, warn_on_full_buffer=False)
        signal.signal(signal.SIGCHLD, lambda *_: None)  # a child's end wakes the waits
        self.sel.register(self.wake, selectors.EVENT_READ, "wake")
        self.starting = True
        self.helper = None
        self.helper_out = b""
        self.asked = 0
        self.linked = {}
        self.watcher = None
        self.watched = None
        self.window = None  # the message window shown, a Popen
        self.held = []      # lines to show once the program's window is there
        self.shown = False  # the program's window is there

    # -- saying things --
    def say(self, text):
        sys.stderr.write("%s: %s\n" % (self.name, text))
        sys.stderr.flush()

    def tell(self, text):
        """What the user must know reaches them also from the menu, where nobody reads standard
        error: one message window at a time, shown once the program's window is there (Wine's
        desktop window would cover it otherwise), closed when the program ends."""
        self.say(text)
        if self.mode != "program" or os.isatty(2):
            return
        if self.shown or self.starting is None:
            self.show(text)
        else:
            self.held.append(text)

    def show(self, text):
        self.close_window()
        command = os.environ.get("QUARN_MESSAGE", "").split() or [
            "xmessage", "-center", "-title", "quarn", "-buttons", "OK:0", "-default", "OK"]
        try:
            # A line of its own on every 80 characters or so: a window is no wider than a screen.
            lines = "\n".join(textwrap.wrap("%s: %s" % (self.name, text), 80, break_on_hyphens=False))
            self.window = subprocess.Popen(command + [lines], stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           start_new_session=True)
        except OSError:
            self.window = None

    def close_window(self):
        if self.window and self.window.poll() is None:
            self.window.terminate()
            self.window.wait()
        self.window = None

    def program_shown(self):
        """The program's window is up: held messages are shown, the first start's window goes, and
        a quarn-read waiting beside may start: the dialog opens its port as its window comes, and
        a read-out started before would open that port too and mix its requests with the dialog's."""
        self.shown = True
        open(os.path.join(self.data, "session"), "w").close()
        self.first_window_gone()
        if self.held:
            self.show("; ".join(self.held) if len(self.held) > 1 else self.held[0])
            self.held = []

    def first_window_gone(self):
        first = os.path.join(self.data, "preparing")
        try:
            pid = int(open(first).read().split()[0])
            # Only the window itself: its number may be another process's by now.
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if b"the first start prepares Wine" in f.read():
                    os.kill(pid, signal.SIGTERM)
        except (OSError, ValueError, IndexError):
            pass
        if os.path.exists(first):
            os.remove(first)

    # -- waiting --
    def pause(self, seconds):
        """Waits up to seconds for a signal, a child's end or a watched descriptor; returns the
        keys of the descriptors that are ready. In the start a signal ends the start (Signalled)."""
        ready = [key.data for key, _ in self.sel.select(max(seconds, 0))]
        if "wake" in ready:
            try:
                while os.read(self.wake, 512):
                    pass
            except BlockingIOError:
                pass
            ready.remove("wake")
        if _pending and self.starting:
            raise Signalled()
        return ready

    def command(self, argv, timeout=None):
        """A Wine command, in a session of its own (the terminal's signals are the launcher's), its
        output in the log; its exit code, or None when it ran past timeout and was ended."""
        try:
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                 start_new_session=True)
        except OSError as e:
            self.log.write(("%s: %s\n" % (argv[0], e)).encode())
            return 127
        deadline = None if timeout is None else time.monotonic() + timeout
        try:
            while p.poll() is None:
                if deadline is not None and time.monotonic() > deadline:
                    p.kill()
                    p.wait()
                    return None
                self.pause(0.2)
        except Signalled:
            p.kill()
            p.wait()
            raise
        return p.returncode

    def wine_stop(self):
        """Ends the prefix's server and everything running in it; the server writes the registry."""
        starting, self.starting = self.starting, False
        self.command(["wineserver", "-k"])
        self.command(["wineserver", "-w"])
        self.starting = starting

    # -- the ports --
    def link(self, n, target):
        """dosdevices/comN leads to target from now on, without a moment of no link."""
        new = os.path.join(self.dd, ".com%d.new" % n)
        if os.path.lexists(new):
            os.remove(new)
        os.symlink(target, new)
        os.rename(new, os.path.join(self.dd, "com%d" % n))

    def send_ports(self, want):
        """Makes the Ports-class devices those of want and tells every window; true once the helper
        has."""
        self.asked += 1
        try:
            self.helper.stdin.write(("ports %s\n" % ports_words(want)).encode())
            self.helper.stdin.flush()
        except (OSError, ValueError):
            return False
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            answer = self.answer()
            if answer is not None:
                return answer
            gone = self.helper.poll() is not None
            if "helper" in self.pause(0 if gone else 0.2) and self.read_helper():
                continue
            if gone:
                return bool(self.answer())
        return False

    def read_helper(self):
        """What the helper wrote since; False at its output's end."""
        try:
            chunk = os.read(self.helper.stdout.fileno(), 4096)
        except BlockingIOError:
            return True
        if not chunk:
            self.sel.unregister(self.helper.stdout)
            return False
        self.helper_out += chunk
        return True

    def answer(self):
        """True or False once the helper has answered the last request ("done N" or "failed N",
        its lines ending in CR LF), None before."""
        for line in self.helper_out.split(b"\n")[:-1]:
            words = line.split()
            if len(words) == 2 and words[1] == str(self.asked).encode():
                return words[0] == b"done"
        return None

    def mapped(self):
        """True once the device manager has linked every value's number (to no-port)."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if all(os.path.islink(os.path.join(self.dd, "com%d" % n)) for n in range(1, LAST + 1)):
                return True
            self.pause(0.1)
        return False

    def end_helper(self, grace=5):
        """The helper told to end (its input closed), and ended after grace seconds."""
        if not self.helper:
            return
        try:
            self.helper.stdin.close()
        except OSError:
            pass
        try:
            self.helper.wait(grace)
        except subprocess.TimeoutExpired:
            self.helper.kill()
            self.helper.wait()
        if self.helper.stdout.fileno() in self.sel.get_map():
            self.sel.unregister(self.helper.stdout)
        self.helper.stdout.close()
        self.helper = None

    def start_server(self):
        """A new server that stays 2 s after its last program, in Wine's foreground mode in a session
        whose leader ends at once: a server that leads a session (as it makes itself when it goes to
        the background) takes the first terminal it opens, an adapter's tty, as its controlling
        terminal, and every pull of that adapter sends it SIGHUP. A server that finds another one
        holding the prefix (one going down, or one a Wine command started meanwhile) ends at once:
        it is ended and tried again."""
        for _ in range(5):
            self.wine_stop()
            if self.serve():
                return True
            self.pause(0.5)
        self.say("no Wine server of its own could be started for %s" % self.prefix)
        return False

    def serve(self):
        """Starts the server; true once it listens on its socket."""
        try:
            started = subprocess.run(["setsid", "sh", "-c", "wineserver -f -p2 </dev/null >&2 & echo $!"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log,
                                     timeout=10)
            pid = int(started.stdout.decode().strip())
        except (OSError, ValueError, subprocess.TimeoutExpired) as e:
            self.log.write(("wineserver: %s\n" % e).encode())
            return False
        deadline = time.monotonic() + 10
        while os.path.isdir("/proc/%d" % pid) and time.monotonic() < deadline:
            if server_listens(pid):
                return True
            self.pause(0.1)
        return server_listens(pid)

    def start(self, want):
        """The prefix's server started anew with the ports of want linked and registered as
        Ports-class devices, and quarn-portreg serving for as long as the session lasts."""
        for attempt in range(3):
            try:
                for name in os.listdir(self.dd):
                    if re.fullmatch(r"\.?com[0-9]+(\.new)?", name):
                        os.remove(os.path.join(self.dd, name))
            except OSError as e:
                self.say("%s: %s" % (self.dd, e.strerror))
                return False
            if not self.start_server():
                return False
            self.helper = subprocess.Popen(["wine", self.portreg, "serve"], stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, stderr=self.log, start_new_session=True)
            self.helper_out = b""
            self.asked = 0
            os.set_blocking(self.helper.stdout.fileno(), False)
            self.sel.register(self.helper.stdout, selectors.EVENT_READ, "helper")
            if self.send_ports(want) and self.mapped():
                break
            self.end_helper()
            self.wine_stop()
            if attempt == 2:
                return False
            self.pause(1)
        # The last number is no value's and would get the machine's port.
        try:
            self.link(LAST + 1, NO_PORT)
            for n in sorted(want):
                self.link(n, want[n])
        except OSError as e:
            self.say("%s: %s" % (self.dd, e.strerror))
            return False
        self.linked = dict(want)
        return self.send_ports(want)

    def save_map(self):
        path = os.path.join(self.data, "ports")
        with open(path + ".new", "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(self.choice.map.text(self.choice.present))
        os.replace(path + ".new", path)

    def follow(self):
        """Follows the adapters after a change: a pulled one's number leads nowhere first and then
        leaves the Ports class; one that is back, or new, or that the user may open now, is linked
        first and then listed."""
        refused = set(self.choice.refused)
        want, tell = self.choice.look()
        for line in tell:
            self.tell(line)
        changed = False
        for n in sorted(self.linked):
            if want.get(n) != self.linked[n]:
                self.link(n, NO_PORT)
                if self.mode == "program":
                    self.say("COM%d (%s) is gone" % (n, self.linked.pop(n)))
                else:
                    self.linked.pop(n)
                changed = True
        for n in sorted(want):
            if n not in self.linked:
                self.link(n, want[n])
                self.linked[n] = want[n]
                if self.mode == "program":
                    why = "may be opened now" if want[n] in refused else "plugged in"
                    self.say("COM%d is %s (%s)" % (n, want[n], why))
                changed = True
        if not changed:
            return
        if not self.choice.fixed:
            self.save_map()
        if not self.send_ports(want):
            self.say("the ports could not be registered anew (see %s)" % self.log_path)

    def watched_folders(self):
        """The folders whose entries say that an adapter came or went: the adapters' own and those
        of the devices their links lead to."""
        dev = self.choice.dev
        folders = {d for d in (dev, os.path.join(dev, "serial"), os.path.join(dev, "serial", "by-id"))
                   if os.path.isdir(d)}
        for path in self.linked.values():
            d = os.path.dirname(os.path.realpath(path))
            if os.path.isdir(d):
                folders.add(d)
        return sorted(folders)

    def watch(self):
        folders = self.watched_folders()
        if folders == self.watched and self.watcher:
            return
        self.stop_watch()
        self.watched = folders
        try:
            self.watcher = subprocess.Popen(
                ["inotifywait", "-m", "-q", "-e", "create", "-e", "delete", "-e", "attrib", "-e", "move",
                 "--format", "change %w%f"] + folders,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log, start_new_session=True)
        except OSError:
            self.watcher = None  # the folders are looked at every second instead
            return
        self.sel.register(self.watcher.stdout, selectors.EVENT_READ, "watch")

    def stop_watch(self):
        if self.watcher:
            self.sel.unregister(self.watcher.stdout)
            self.watcher.kill()
            self.watcher.wait()
            self.watcher.stdout.close()
            self.watcher = None

    def window_up(self):
        """True when an X window of the program (or Wine's desktop window, which holds it) is there."""
        try:
            tree = subprocess.run(["xwininfo", "-root", "-tree"], stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=5).stdout
        except (OSError, subprocess.TimeoutExpired):
            return True
        return b'"Quarn-Interface"' in tree or b"Wine desktop" in tree

    def end(self):
        """The helper told to end, the server's end awaited (it writes the registry to disk) for a
        few seconds, and then forced."""
        self.starting = False
        self.stop_watch()
        self.end_helper()
        if os.path.exists(os.path.join(self.data, "session")):
            os.remove(os.path.join(self.data, "session"))
        if self.command(["wineserver", "-w"], timeout=10) != 0:
            self.say("Wine's server did not end within 10 s of the program; ended by force")
            self.wine_stop()
        self.close_window()
        self.first_window_gone()

    def run_program(self):
        program = subprocess.Popen(["wine", self.exe], stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                   start_new_session=True)
        run = Run()
        self.watch()
        looked = time.monotonic()
        settle = None  # a plug or pull comes as a burst of changes: they are taken, then looked at once
        since = time.monotonic()
        while True:
            now = time.monotonic()
            timeout = 1.0 if settle is None else max(0.0, settle - now)
            if not self.shown:
                timeout = min(timeout, 0.2)
            ready = self.pause(timeout)
            now = time.monotonic()
            while _pending:
                if run.on_signal(_pending.pop(0), now):
                    self.say("closing the program (signal)")
                    self.command(["wine", "wineboot", "--end-session"], timeout=CLOSE_WAIT)
            if program.poll() is not None:
                run.on_end(program.returncode)
                break
            if run.overdue(time.monotonic()):
                self.say("the program did not close; ending Wine")
                self.wine_stop()
                program.wait()
                run.on_end(program.returncode)
                break
            if "watch" in ready:
                if not os.read(self.watcher.stdout.fileno(), 4096):
                    self.stop_watch()
                settle = time.monotonic() + 0.2
                continue
            if not self.shown and (self.window_up() or now - since > 60):
                self.program_shown()
            if not run.follows():
                continue
            due = settle is not None and now >= settle
            # Without inotifywait the folders are looked at every second, with it every few seconds
            # as well, in case a folder came into being between two looks.
            if due or now - looked >= (5 if self.watcher else 1):
                settle = None
                looked = now
                self.follow()
                self.watch()
        self.say("quarn.exe ended with exit code %d" % program.returncode)
        return run.exit_code()

    def run_read(self):
        """quarn-read.exe with the arguments, its exit code. Ctrl+C reaches it (Wine makes it the
        console's Ctrl+C) and ends it cleanly; a closed terminal or a kill is passed on as one. On
        a terminal Wine would hide and show the cursor around its output (ESC [?25l ... [?25h):
        what it writes there is passed on through a pipe instead."""
        outputs = {}
        for fd in (1, 2):
            outputs[fd] = subprocess.PIPE if os.isatty(fd) else None
        read = subprocess.Popen(["wine", self.exe] + self.args, stdin=subprocess.DEVNULL, stdout=outputs[1],
                                stderr=outputs[2])
        relays = {}
        for fd, pipe in ((1, read.stdout), (2, read.stderr)):
            if pipe:
                os.set_blocking(pipe.fileno(), False)
                self.sel.register(pipe, selectors.EVENT_READ, "out%d" % fd)
                relays["out%d" % fd] = (pipe, fd)

        def relay(key):
            pipe, fd = relays[key]
            try:
                while True:
                    chunk = os.read(pipe.fileno(), 65536)
                    if not chunk:
                        self.sel.unregister(pipe)
                        del relays[key]
                        return
                    os.write(fd, chunk)
            except BlockingIOError:
                return

        while read.poll() is None:
            for key in self.pause(1):
                if key in relays:
                    relay(key)
            while _pending:
                _pending.pop(0)
                try:
                    read.send_signal(signal.SIGINT)
                except OSError:
                    pass
        # All it wrote is in the pipes now; nothing else writes there.
        for key in list(relays):
            relay(key)
        for pipe, _ in relays.values():
            self.sel.unregister(pipe)
        return read.returncode

    def main(self):
        if self.mode == "beside":
            self.starting = False
            return self.run_read()
        try:
            self.wine_stop()
            fixed = bool(self.choice.fixed)
            if not fixed:
                self.load_map()
            want, tell = self.choice.look()
            for line in tell:
                self.tell(line)
            if self.mode == "program" and not want and not fixed and not self.choice.refused:
                self.tell("no serial adapter is plugged in: the port box stays empty until one is")
            if not fixed:
                self.save_map()
            if not self.start(want):
                self.end()
                # The one window then says what failed.
                self.held, self.starting = [], None
                self.tell("the COM ports could not be laid out in %s (see %s)" % (self.prefix, self.log_path))
                return 1
            if self.mode == "program" and want:
                self.say(ports_line(want))
            if self.mode == "read":
                self.starting = False
                status = self.run_read()
                self.end()
                return status
            self.say("settings and labels stay in %s (quarn --reset starts afresh)" % self.prefix)
            self.starting = False
            status = self.run_program()
            self.end()
            return status
        except Signalled:
            self.starting = False
            self.end_helper(grace=0)
            self.wine_stop()
            self.close_window()
            self.first_window_gone()
            return 128 + _pending[0]

    def load_map(self):
        path = os.path.join(self.data, "ports")
        try:
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                text = f.read()
        except FileNotFoundError:
            return
        for line in self.choice.map.load(text, path):
            if self.mode == "program":
                self.say(line)


def main(argv):
    if len(argv) == 2 and argv[0] == "check-port":
        why = unusable(argv[1], terminal=True)
        if why:
            print(why)
        return 1 if why else 0
    if not argv or argv[0] not in ("program", "read", "beside"):
        sys.stderr.write(__doc__)
        return 2
    mode, options, args = argv[0], argv[1:], []
    if "--" in options:
        args = options[options.index("--") + 1:]
        options = options[:options.index("--")]
    values = {"--data": None, "--exe": None, "--portreg": None}
    fixed = []
    for name, value in zip(options[::2], options[1::2]):
        if name == "--port":
            fixed.append(value)
        else:
            values[name] = value
    if len(options) % 2 or None in values.values():
        sys.stderr.write(__doc__)
        return 2
    launcher = Launcher(mode, values["--data"], values["--exe"], values["--portreg"], fixed, args)
    if _pending:
        return 128 + _pending[0]
    return launcher.main()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
