#!/usr/bin/env python3
"""The launchers (linux/quarn and linux/quarn-read) started while the other one holds the
persistent prefix, with ptys standing in for the USB serial adapters as in real_port.

    launcher_sessions.py --build BUILD --source SOURCE

COM1 (--port) has quarn-sim.exe on its far end, COM2 nothing. While the dialog runs: a second
quarn, plain, with --reset and with --forget-ports, and quarn-read --port, are refused with their
one line and exit code 2, and the dialog's session is as before (its quarn.exe, its Wine server,
the very links of its COM ports, its window still polling). While quarn-read --watch holds the
prefix, quarn is refused the same way and leaves the read-out's Wine alone: the trace is whole.
Started while the dialog's launcher lays out the ports, quarn-read waits for them and for the
dialog's window, then reads the device on the port the dialog does not hold and finds the one it
holds in use; the dialog comes up beside it with its ports.
Needs a display (the rig's Xvfb under rig/test). Logs go to BUILD/e2e/out/launcher_sessions/.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree

import driver  # noqa: E402
import real_port  # noqa: E402
from driver import Failure, activate, check, end_all, log, out_file, prefix_of, processes, screenshot  # noqa: E402
from driver import start, wait_for, wait_until  # noqa: E402
from real_port import Session, listed, program_pids, selected_port, shows_device, wine_left  # noqa: E402
from steps import choose_port  # noqa: E402

# A refused launcher answers within seconds; only a hang takes this long.
REFUSE_CEILING = 60
WATCH_SECONDS = 10


def session_state():
    """What a second launcher must leave as it is: the Wine processes of the prefix and the links
    of its COM ports, each by its inode (the launcher lays a port out anew by a fresh link)."""
    dd = os.path.join(real_port.PREFIX, "dosdevices")
    links = {}
    for n in range(1, 257):
        path = os.path.join(dd, "com%d" % n)
        if os.path.islink(path):
            links[n] = (os.readlink(path), os.lstat(path).st_ino)
    return {"wine": sorted(wine_left()), "links": links}


def refused(name, argv, env, said):
    """argv run to its end: its exit code 2 and the line said, within REFUSE_CEILING."""
    with open(out_file("%s.log" % name), "wb") as err:
        try:
            rc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env,
                                timeout=REFUSE_CEILING).returncode
        except subprocess.TimeoutExpired:
            raise Failure("%s still runs %d s after its start" % (" ".join(argv), REFUSE_CEILING))
    text = open(out_file("%s.log" % name), errors="replace").read()
    check(rc == 2 and text == said + "\n", "%s gave %d and said %r, expected 2 and %r" % (name, rc, text, said))


def lock_held(data):
    """True while some process holds the lock on DATA/lock, as /proc/locks shows it (taking the
    lock to find out would make a launcher starting meanwhile take it for a run of its own)."""
    try:
        inode = os.stat(os.path.join(data, "lock")).st_ino
    except FileNotFoundError:
        return False
    with open("/proc/locks") as f:
        return any(line.split()[5].endswith(":%d" % inode) for line in f if "FLOCK" in line)


def read_pids():
    return [pid for pid, argv in processes()
            if argv[0].lower().endswith(b"quarn-read.exe") and prefix_of(pid) == real_port.PREFIX]


def scenario(tmp):
    device, idle = os.path.join(tmp, "adapter"), os.path.join(tmp, "idle")
    real_port.cable(device, device + "-far")
    real_port.cable(idle, idle + "-far")
    real_port.start_devices(tmp, [device + "-far"])[0].start("default")
    data = os.path.join(tmp, "data", "quarn")
    quarn = os.path.join(ARGS.source, "linux", "quarn")
    read = os.path.join(ARGS.source, "linux", "quarn-read")
    env = dict(real_port.ENV, QUARN_EXE=os.path.join(ARGS.build, "quarn.exe"),
               QUARN_PORTREG=os.path.join(ARGS.build, "quarn-portreg.exe"),
               QUARN_READ_EXE=os.path.join(ARGS.build, "quarn-read.exe"))
    ports = ["--port", device, "--port", idle]

    # A second quarn, and quarn-read --port, while the dialog runs: refused, the session untouched.
    first = Session(1, [device, idle], env=env, launcher=[quarn])
    r = wait_for("the device on COM1", lambda r: selected_port(r) == "COM1" and shows_device(r), 60)
    before, program = session_state(), program_pids()
    another = ("quarn: another quarn is running and using %s: close its window first (or wait for a quarn-read "
               "that is reading)" % data)
    for name, extra in (("second", []), ("second-reset", ["--reset"]), ("second-forget", ["--forget-ports"])):
        refused(name, [quarn] + ports + extra, env, another)
    refused("read-port", [read, "--port", device, "COM1"], env,
            "quarn-read: quarn is running and using %s: leave out --port to read on its COM ports" % data)
    after = session_state()
    relaid = sorted(n for n in set(before["links"]) | set(after["links"])
                    if before["links"].get(n) != after["links"].get(n))
    check(after["wine"] == before["wine"] and not relaid and program_pids() == program and first.process.poll() is None,
          "the refused launchers changed the dialog's session: Wine %s (before %s), COM links laid anew %s, "
          "quarn.exe %s (before %s)" % (after["wine"], before["wine"], relaid, program_pids(), program))
    check(os.path.isdir(os.path.join(real_port.PREFIX, "drive_c")), "the refused --reset removed the prefix")
    # Still polling: the device gets requests after the refusals.
    requests = out_file("sim-COM1-requests.log")
    asked = os.path.getsize(requests)
    wait_until("the device to be polled on after the refused starts", lambda: os.path.getsize(requests) > asked, 30)
    r = wait_for("the dialog to show the device after the refused starts", shows_device, 30)
    # The dialog's next start opens the idle COM2, which leaves the device's port to the read-out below.
    activate(r)
    choose_port(r, "COM2")
    r = wait_for("the dialog on COM2", lambda r: selected_port(r) == "COM2", 30)
    first.close(r)

    # quarn while quarn-read holds the prefix: refused; the read-out's trace is whole, its Wine ended
    # by itself afterwards.
    watch_log = "watch.csv"
    with open(out_file(watch_log), "wb") as out, open(out_file("watch.log"), "wb") as err:
        watch = subprocess.Popen([read, "--port", device, "COM1", "--watch", "--seconds", str(WATCH_SECONDS)],
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
    driver.STARTED.append(watch)
    wait_until("quarn-read.exe to run", lambda: read_pids() or watch.poll() is not None, 180)
    check(watch.poll() is None, "quarn-read --watch ended with %s before quarn was started, see %s"
          % (watch.returncode, out_file("watch.log")))
    reader = read_pids()
    refused("beside-read", [quarn] + ports, env, another)
    check(read_pids() == reader, "the refused quarn ended the read-out's quarn-read.exe %s" % reader)
    try:
        rc = watch.wait(WATCH_SECONDS + 60)
    except subprocess.TimeoutExpired:
        raise Failure("quarn-read --watch --seconds %d still runs after %d s" % (WATCH_SECONDS, WATCH_SECONDS + 60))
    lines = open(out_file(watch_log), encoding="utf-8").read().splitlines()
    rounds = [line.split(",") for line in lines[1:]]
    check(rc == 0 and lines and lines[0].startswith("ms,") and len(rounds) > WATCH_SECONDS
          and all(len(row) == len(rounds[0]) and all(row) for row in rounds)
          and int(rounds[-1][0]) >= (WATCH_SECONDS - 1) * 1000,
          "quarn-read --watch beside a refused quarn gave %d and %d rounds (%s ... %s), see %s"
          % (rc, len(rounds), lines[:2], lines[-1:], out_file("watch.log")))
    left = wine_left()
    check(not left, "Wine still runs in the prefix after the read-out: %s" % left)

    # quarn-read while the dialog's launcher lays out the ports: it waits for them and for the
    # dialog, then reads the device on COM1 beside it and finds COM2, the dialog's port, in use.
    starting = start([quarn] + ports, "run-2.log", env=env, session=True)
    wait_until("quarn to take the prefix", lambda: lock_held(data) or starting.poll() is not None, 60)
    laid_out = os.path.exists(os.path.join(data, "session")) or bool(program_pids())
    reads = {}
    for port, extra in (("COM1", ["--json"]), ("COM2", [])):
        with open(out_file("read-%s-at-start.out" % port), "wb") as out, \
                open(out_file("read-%s-at-start.log" % port), "wb") as err:
            reads[port] = subprocess.Popen([read, port] + extra, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                           env=env)
        driver.STARTED.append(reads[port])
    check(not laid_out, "the ports were laid out before quarn-read started: nothing was read during the lay-out")
    rc = {port: process.wait(300) for port, process in reads.items()}
    text = open(out_file("read-COM1-at-start.out"), encoding="utf-8").read()
    reading = json.loads(text) if rc["COM1"] == 0 else {}
    check(rc["COM1"] == 0 and reading.get("name") == "LX-40 Linearachse" and len(reading.get("values", [])) == 4,
          "quarn-read COM1 during the dialog's start gave %d: %r, see %s"
          % (rc["COM1"], text[:300], out_file("read-COM1-at-start.log")))
    said = open(out_file("read-COM2-at-start.log"), errors="replace").read()
    check(rc["COM2"] == 3 and said.startswith("quarn-read: COM2: in use by quarn.exe (pid ") and said.count("\n") == 1,
          "quarn-read COM2, the dialog's port, during its start gave %d: %r" % (rc["COM2"], said))
    check(starting.poll() is None and "settings and labels stay" in open(out_file("run-2.log")).read(),
          "the dialog's launcher did not start the program beside the read-out, see %s" % out_file("run-2.log"))
    check(program_pids(), "quarn.exe does not run after the read-out beside it ended")
    r = wait_for("the dialog of run 2 on COM2", lambda r: listed(r) == ["COM1", "COM2"] and selected_port(r) == "COM2",
                 60)
    activate(r)
    choose_port(r, "COM1")
    r = wait_for("the device on COM1 in run 2", lambda r: selected_port(r) == "COM1" and shows_device(r), 30)
    starting.send_signal(signal.SIGTERM)
    try:
        rc = starting.wait(60)
    except subprocess.TimeoutExpired:
        raise Failure("run 2 still runs 60 s after SIGTERM:\n%s" % driver.task_report(starting.pid))
    check(rc == 143 and not wine_left(), "run 2 ended with %d after SIGTERM, Wine left %s" % (rc, wine_left()))


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    ARGS = parser.parse_args()
    # Ended from outside (with-rig's time limit), it still ends the launchers and their Wine.
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))
    ARGS.build, ARGS.source = os.path.abspath(ARGS.build), os.path.abspath(ARGS.source)
    if not os.environ.get("DISPLAY"):
        print("launcher_sessions: DISPLAY is not set; run inside the rig: "
              "QUARN_BUILD=<build> rig/test -R launcher_sessions")
        return 2
    driver.configure(ARGS.build, ARGS.source)
    out = driver.begin_scenario("launcher_sessions")
    tmp = tempfile.mkdtemp(prefix="quarn-launcher-sessions-")
    real_port.ARGS = ARGS
    env = {k: v for k, v in os.environ.items() if k not in ("WINEPREFIX", "QUARN_RIG")}
    env.update(XDG_DATA_HOME=os.path.join(tmp, "data"), QUARN_BUILD=ARGS.build, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH="win64", QUARN_MESSAGE="true")
    real_port.ENV = env
    real_port.PREFIX = os.path.join(tmp, "data", "quarn", "prefix")
    driver.INSPECT_ENV = dict(env, WINEPREFIX=real_port.PREFIX)
    t0 = time.monotonic()
    try:
        scenario(tmp)
        log("launcher_sessions passed (%.0f s)" % (time.monotonic() - t0))
        return 0
    except Failure as e:
        screenshot("failure")
        log("launcher_sessions FAILED: %s\n  screenshots, readings and logs: %s" % (e, out))
        return 1
    finally:
        end_all(grace=20)
        for prefix in (real_port.PREFIX, os.path.join(tmp, "sim-prefix")):
            if os.path.isdir(prefix):
                subprocess.run(["wineserver", "-k"], env=dict(env, WINEPREFIX=prefix), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
