#!/usr/bin/env python3
"""The launchers' session (linux/quarn_session.py) without Wine: the port map and its numbers,
adapters arriving and leaving, the adapters left out and what is said of them, the events of a run
in every order, and a signal at every step of the start (with stand-ins for wine and wineserver
that do what the launcher needs of them: a server, a helper answering "done N" and linking the
COM numbers as the device manager does, a program that a session's end closes, or one that it
does not close).

    session_engine.py --source SOURCE
"""

import argparse
import itertools
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree

FAILURES = []
STOP_CEILING = 10  # seconds from a signal to the launcher's end; the steps themselves hang for 60


def check(ok, what):
    print("%-4s %s" % ("ok" if ok else "FAIL", what))
    if not ok:
        FAILURES.append(what)


def map_cases(qs):
    """A map's text, adapters arriving and leaving: the numbers they get and the map written."""
    where = "/home/u/.local/share/quarn/ports"
    m = qs.PortMap()
    odd = ["COM1x /dev/ttyUSB7", "COM0 /dev/ttyUSB8", "COM256 /dev/ttyUSB9", "COM2 relative/path",
           "COM3 /dev/ttyACM5 extra", "garbage", "COM4 /dev/ttyUSB4", "COM4 /dev/ttyUSB5", "COM5 /dev/ttyUSB4",
           "COM010 /dev/ttyUSB10", "COM255 /dev/by-id/usb-x\t", "COM7 /dev/ttyUSB7\r"]
    warnings = m.load("\n".join(odd) + "\n", where)
    check(len(warnings) == 9 and all(w.startswith("left out line") and where in w for w in warnings)
          and [w.split()[3] for w in warnings] == ["1", "2", "3", "4", "5", "6", "8", "9", "10"],
          "odd map lines each left out with one warning: %s" % [w.split()[3] for w in warnings])
    check(m.number == {"/dev/ttyUSB4": 4, "/dev/by-id/usb-x": 255, "/dev/ttyUSB7": 7},
          "the map's own lines kept: %s" % m.number)
    check(qs.PortMap().load("COM1 /dev/ttyUSB0", where) == [], "a last line without a newline is read")

    # Arrivals and departures: (present after the step, the numbers expected of them).
    m = qs.PortMap()
    m.load("COM2 /dev/b\nCOM1 /dev/a\n", where)
    steps = [
        ({"/dev/c"}, {"/dev/c": 3}),                     # a new one gets the lowest free number
        ({"/dev/a", "/dev/c"}, {"/dev/a": 1, "/dev/c": 3}),  # a known one keeps its own
        ({"/dev/d", "/dev/a"}, {"/dev/d": 4, "/dev/a": 1}),  # numbers of absent ones stay theirs
    ]
    for present, expected in steps:
        got = {p: m.give(p, present) for p in sorted(present)}
        check(got == expected, "numbers %s for %s" % (got, sorted(present)))
        m.text(present)
    check(m.text({"/dev/a"}) == "COM2 /dev/b\nCOM3 /dev/c\nCOM4 /dev/d\nCOM1 /dev/a\n",
          "the map written: absent ones first, least recently seen first, then the present by number")

    # All 255 taken: a newcomer takes the number of the one seen least recently that is absent;
    # never one that is plugged in, and with all of them plugged in, none.
    m = qs.PortMap()
    m.load("".join("COM%d /dev/old%d\n" % (n, n) for n in range(1, 256)), where)
    present = {"/dev/old%d" % n for n in range(1, 256)} - {"/dev/old7", "/dev/old9"}
    m.text(present)  # old7 and old9 absent, in this order
    check(m.give("/dev/new1", present) == 7, "the first newcomer past 255 takes the least recently seen number")
    present.add("/dev/new1")
    check(m.give("/dev/new2", present) == 9, "the next one the next absent number")
    present.add("/dev/new2")
    check(m.give("/dev/new3", present) is None and "/dev/new3" not in m.number,
          "with all 255 plugged in a newcomer gets none")
    m = qs.PortMap()
    m.load("COM1 /dev/a\n", where)
    check(m.give("/dev/b", set()) == 2 and "/dev/a" in m.number,
          "below 255 an absent adapter's number is never reused")


def choice_cases(qs, tmp):
    """The adapters found and the ones the user may not use: one message for one state."""
    dev = os.path.join(tmp, "dev")
    sysfs = os.path.join(tmp, "sys")
    os.makedirs(os.path.join(dev, "serial", "by-id"))
    for name, kind in (("ttyS0", "4"), ("ttyS1", "0")):
        os.makedirs(os.path.join(sysfs, "class", "tty", name))
        with open(os.path.join(sysfs, "class", "tty", name, "type"), "w") as f:
            f.write(kind + "\n")
    # Plain files stand in for the nodes: what is usable is the stand-in unusable's to say below.
    for name in ("ttyUSB0", "ttyUSB1", "ttyACM0", "ttyS0", "ttyS1", "ttyUSBx"):
        open(os.path.join(dev, name), "w").close()
    os.symlink("../../ttyUSB1", os.path.join(dev, "serial", "by-id", "usb-A"))
    found = qs.find_adapters(dev, sysfs)
    check(found == [os.path.join(dev, "serial", "by-id", "usb-A"), os.path.join(dev, "ttyUSB0"),
                    os.path.join(dev, "ttyACM0"), os.path.join(dev, "ttyS0")],
          "adapters found: by-id first, its node once, no ttyS that is no UART: %s" % found)

    refused = set()
    real = qs.unusable
    qs.unusable = lambda p, terminal=False: "%s is refused" % p if p in refused else None
    qs.group_only = lambda p: "dialout"
    try:
        c = qs.Choice([], dev, sysfs)
        refused.update(found)
        want, tell = c.look()
        check(want == {} and len(tell) == 1 and tell[0].startswith("no serial adapter can be used")
              and all(p in tell[0] for p in found) and tell[0].count("usermod -aG dialout") == 1
              and "log in again" in tell[0], "all left out: one line that names them all: %s" % tell)
        want, tell = c.look()
        check(tell == [], "left out again: nothing said a second time")
        refused.discard(found[1])
        want, tell = c.look()
        check(want == {1: found[1]} and tell == [], "one usable again: numbered, nothing said: %s %s" % (want, tell))
        refused.add(found[1])
        c.look()
        refused.discard(found[1])
        open(os.path.join(dev, "ttyUSB2"), "w").close()
        refused.add(os.path.join(dev, "ttyUSB2"))
        want, tell = c.look()
        check(want == {1: found[1]} and len(tell) == 1 and tell[0].startswith("left out: ")
              and "ttyUSB2" in tell[0] and "ttyUSB0" not in tell[0],
              "a new one left out beside a usable one: said alone: %s" % tell)
        fixed = qs.Choice(["/dev/x", "/dev/y"], dev, sysfs)
        refused.add("/dev/x")
        check(fixed.look() == ({2: "/dev/y"}, []), "--port: the given ones that are usable, by their place")
    finally:
        qs.unusable = real
    check(qs.ports_words({3: "/dev/serial/by-id/usb A", 1: "/dev/ttyS0"}) == "COM1=ttyS0 COM3=usb_A",
          "the helper's words in COM number order, blanks as _")


def terminal_cases(qs, tmp):
    """check-port: a character device that is no terminal is refused, a pty is taken."""
    master, slave = os.openpty()
    try:
        check(qs.unusable(os.ttyname(slave), terminal=True) is None, "a pty is a serial line")
    finally:
        os.close(master)
        os.close(slave)
    why = qs.unusable("/dev/null", terminal=True)
    check(why is not None and "no serial line" in why, "/dev/null is none: %s" % why)
    check("does not exist" in qs.unusable(os.path.join(tmp, "none")), "a missing path")
    check("not a character device" in qs.unusable(tmp), "a folder")


def run_cases(qs):
    """The events of a run in every order: the program asked to close once, at the first signal
    while it runs; its exit code that of the first such signal, else the program's; adapters
    followed only while it runs unasked."""
    events = [("signal", signal.SIGINT), ("signal", signal.SIGTERM), ("end", 3), ("change", None)]
    wrong = []
    for order in itertools.permutations(events):
        run = qs.Run()
        asked, followed = 0, []
        for t, (kind, value) in enumerate(order):
            if kind == "signal":
                asked += run.on_signal(value, float(t))
            elif kind == "end":
                run.on_end(value)
            else:
                followed.append(run.follows())
        before_end = [v for k, v in order[:[k for k, _ in order].index("end")] if k == "signal"]
        expected = 128 + before_end[0] if before_end else 3
        expected_follow = [all(k == "change" for k, _ in order[:[k for k, _ in order].index("change")])]
        if run.exit_code() != expected or asked != (1 if before_end else 0) or followed != expected_follow:
            wrong.append((order, run.exit_code(), asked, followed))
    check(not wrong, "24 orders of two signals, the end and a change: %s" % wrong[:2])
    run = qs.Run()
    run.on_signal(signal.SIGHUP, 100.0)
    check(not run.overdue(100.0 + qs.CLOSE_WAIT) and run.overdue(100.1 + qs.CLOSE_WAIT),
          "a program asked to close is overdue only after %d s" % qs.CLOSE_WAIT)
    run.on_end(0)
    check(not run.overdue(1000.0) and run.exit_code() == 128 + signal.SIGHUP, "an ended program is never overdue")


# The server runs in the foreground (-f), serving once it listens on a socket in its folder, as
# Wine's does; it ends when waited for (-w: its programs are gone by then) or ended (-k).
STAND_IN_WINESERVER = r"""#!/bin/sh
echo "wineserver $*" >>"$STAND_LOG"
case $1 in
-f)
    echo $$ >>"$STAND_PIDS"
    [ "$STAND_STOP" = server ] && { echo reached >>"$STAND_LOG"; exec sleep 60; }
    mkdir -p "$STAND_PIDS.server" && cd "$STAND_PIDS.server" && rm -f socket || exit 1
    echo $$ >pid
    exec python3 -c 'import socket, time; s = socket.socket(socket.AF_UNIX); s.bind("socket"); s.listen(); time.sleep(60)' ;;
-w) [ -f "$STAND_PIDS.server/pid" ] && kill -9 "$(cat "$STAND_PIDS.server/pid")" 2>/dev/null ;;
-k) for pid in $(cat "$STAND_PIDS" 2>/dev/null); do kill -9 -- "-$pid" 2>/dev/null || kill -9 "$pid" 2>/dev/null; done
    : >"$STAND_PIDS" ;;
esac
exit 0
"""
STAND_IN_WINE = r"""#!/bin/sh
echo "wine $*" >>"$STAND_LOG"
case $1 in
*portreg*)
    echo $$ >>"$STAND_PIDS"
    n=0
    while read -r line; do
        n=$((n + 1))
        [ "$STAND_STOP" = "ports$n" ] && { echo reached >>"$STAND_LOG"; sleep 60; }
        if [ "$STAND_STOP" = mapped ]; then echo reached >>"$STAND_LOG"; else
            for i in $(seq 255); do
                [ -L "$WINEPREFIX/dosdevices/com$i" ] || ln -s ../no-port "$WINEPREFIX/dosdevices/com$i"
            done
        fi
        printf 'done %d\r\n' $n
    done ;;
*quarn.exe)
    echo $$ >>"$STAND_PIDS"
    echo $$ >"$STAND_PROGRAM"
    [ "$STAND_STOP" = program ] && echo reached >>"$STAND_LOG"
    # A program that does not close at a session's end (a modal box, a hang) ignores it.
    if [ "$STAND_STOP" = stubborn ]; then trap '' TERM; echo reached >>"$STAND_LOG"; else trap 'exit 0' TERM; fi
    sleep 60 & wait ;;
wineboot) kill "$(cat "$STAND_PROGRAM")" ;;
esac
exit 0
"""


def stand_ins(tmp):
    """The folder of the stand-ins for wine and wineserver."""
    bin_dir = os.path.join(tmp, "bin")
    if not os.path.isdir(bin_dir):
        os.makedirs(bin_dir)
        for name, text in (("wineserver", STAND_IN_WINESERVER), ("wine", STAND_IN_WINE)):
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bin_dir, name), 0o755)
    return bin_dir


class StandInRun:
    """The launcher's program session on the stand-ins, which stop at step: it is signalled once
    the step is reached, and what it left is looked at."""

    def __init__(self, args, tmp, name, step):
        self.case = os.path.join(tmp, name)
        prefix, data = os.path.join(self.case, "prefix"), os.path.join(self.case, "data")
        os.makedirs(os.path.join(prefix, "dosdevices"))
        os.makedirs(os.path.join(data))
        os.makedirs(os.path.join(self.case, "dev"))
        self.log = os.path.join(self.case, "stand-in.log")
        self.pids = os.path.join(self.case, "pids")
        env = dict(os.environ, PATH=stand_ins(tmp) + os.pathsep + os.environ["PATH"], WINEPREFIX=prefix,
                   QUARN_WINE_LOG=os.path.join(self.case, "wine.log"), QUARN_DEVICES=os.path.join(self.case, "dev"),
                   QUARN_SYSFS=os.path.join(self.case, "sys"), QUARN_MESSAGE="true", STAND_LOG=self.log,
                   STAND_PIDS=self.pids, STAND_PROGRAM=os.path.join(self.case, "program"), STAND_STOP=step,
                   DISPLAY="")
        engine = os.path.join(args.source, "linux", "quarn_session.py")
        with open(os.path.join(self.case, "stderr"), "w") as err:
            self.launcher = subprocess.Popen([sys.executable, engine, "program", "--data", data, "--exe", "quarn.exe",
                                              "--portreg", "quarn-portreg.exe"], env=env, stdin=subprocess.DEVNULL,
                                             stdout=err, stderr=err)

    def steps(self):
        return open(self.log).read() if os.path.exists(self.log) else ""

    def signal(self, signum):
        """Sends signum once the step is reached (or 20 s have gone); whether it was reached."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and "reached" not in self.steps():
            time.sleep(0.02)
        self.reached = "reached" in self.steps()
        self.sent = time.monotonic()
        self.launcher.send_signal(signum)
        return self.reached

    def wait(self, ceiling):
        """The exit code and the seconds from the signal, the launcher killed past ceiling."""
        try:
            rc = self.launcher.wait(ceiling)
        except subprocess.TimeoutExpired:
            self.launcher.kill()
            rc = self.launcher.wait()
        return rc, time.monotonic() - self.sent

    def alive(self):
        """The stand-ins' processes still running; they are killed."""
        pids = [int(p) for p in open(self.pids).read().split()] if os.path.exists(self.pids) else []
        alive = [p for p in pids if os.path.exists("/proc/%d" % p) and
                 not open("/proc/%d/stat" % p).read().split(") ")[-1].startswith("Z")]
        for p in alive:
            os.kill(p, signal.SIGKILL)
        return alive

    def stderr(self):
        return open(os.path.join(self.case, "stderr")).read()


def start_cases(args, tmp):
    """A signal at every step of the start, and at the running program: the launcher ends within
    seconds with 128 + the signal, Wine (the stand-ins) ended, nothing of it left running."""
    for step in ("server", "ports1", "mapped", "ports2", "program"):
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            run = StandInRun(args, tmp, "%s-%d" % (step, signum), step)
            reached = run.signal(signum)
            rc, took = run.wait(STOP_CEILING)
            after = run.steps().split("reached", 1)[-1]
            alive = run.alive()
            stderr = run.stderr()
            ended_wine = "wineserver -k" in after or (step == "program" and "wine wineboot --end-session" in after)
            check(reached and rc == 128 + signum and took < STOP_CEILING and not alive and ended_wine
                  and "Traceback" not in stderr,
                  "%-7s at %-7s: exit %d in %.1f s, Wine %s, left %s%s" % (
                      signal.Signals(signum).name, step, rc, took, "ended" if ended_wine else "NOT ended", alive,
                      "" if reached else " (the step was never reached)"
                      if reached or "Traceback" not in stderr else "; " + stderr[-300:]))


def stubborn_cases(args, qs, tmp):
    """A program that does not close when the session ends: CLOSE_WAIT after the signal the
    launcher says so and ends Wine by force, and ends with 128 + the signal. The three at once."""
    runs = {signum: StandInRun(args, tmp, "stubborn-%d" % signum, "stubborn")
            for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    reached = {signum: run.signal(signum) for signum, run in runs.items()}
    for signum, run in runs.items():
        rc, took = run.wait(qs.CLOSE_WAIT + STOP_CEILING)
        after = run.steps().split("reached", 1)[-1]
        alive = run.alive()
        said = [line for line in run.stderr().splitlines() if line.startswith("quarn: ")]
        ended = "wine wineboot --end-session" in after and "wineserver -k" in after.split("wineboot", 1)[-1]
        check(reached[signum] and rc == 128 + signum and qs.CLOSE_WAIT <= took < qs.CLOSE_WAIT + STOP_CEILING
              and not alive and ended and "quarn: the program did not close; ending Wine" in said
              and "Traceback" not in run.stderr(),
              "%-7s at a program that does not close: exit %d in %.1f s, asked to close and then Wine %s, left %s, "
              "said %s" % (signal.Signals(signum).name, rc, took, "ended" if ended else "NOT ended", alive, said[-3:]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(args.source), "linux"))
    import quarn_session as qs
    tmp = tempfile.mkdtemp(prefix="quarn-session-")
    try:
        map_cases(qs)
        choice_cases(qs, tmp)
        terminal_cases(qs, tmp)
        run_cases(qs)
        start_cases(args, tmp)
        stubborn_cases(args, qs, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("%d failures" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
