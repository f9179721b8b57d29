#!/usr/bin/env python3
"""quarn-read --watch ended with Ctrl+C, as in a terminal: Wine turns the terminal's SIGINT into
the console's CTRL_C_EVENT. Each stop must end the read-out with exit code 0 after the answer in
flight (no two-byte item left half asked, nothing left on the line), with whole lines whose times
never fall (two rounds over a pty can begin in the same millisecond), and the port must serve
the next read-out at once.

    read_stop.py --build BUILD

Runs in the rig (rig/test): quarn-sim.exe serves COM21 with the default profile and logs every
request; the read-out reads COM1. Outputs and the device's log go to BUILD/e2e/out/read-stop/.
"""

import argparse
import os
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(SOURCE, "e2e"))
import driver  # noqa: E402
from driver import FAILURES, expect  # noqa: E402

STOPS = 3  # each lands at another moment of a round


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def steady(path):
    """A condition: the file's size has stayed the same for a moment."""
    seen = {"size": -1, "since": 0.0}

    def condition():
        size = os.path.getsize(path) if os.path.exists(path) else -1
        if size != seen["size"]:
            seen["size"], seen["since"] = size, time.monotonic()
        return size > 0 and time.monotonic() - seen["since"] > 0.3
    return condition


def start_apart(argv, out, err):
    """Starts a command with its standard output and error in files of their own (the driver's
    start puts both into one log): the lines are read from the one, the other must stay empty."""
    with open(out, "wb") as o, open(err, "wb") as e:
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=o, stderr=e)


def lines_of(path):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")
    return text.split("\r\n")[:-1]  # a line is only whole with its end


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    driver.configure(build, SOURCE)
    # Ended from outside (with-rig's time limit), it still ends the simulator and the read-out.
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))
    out = driver.begin_scenario("read-stop")
    read_exe = os.path.join(build, "quarn-read.exe")
    sim_log = os.path.join(out, "sim.log")
    sim = start_apart(["wine", os.path.join(build, "sim", "quarn-sim.exe"), "COM21", "--log", windows_path(sim_log)],
                      os.path.join(out, "sim.out"), os.path.join(out, "sim.err"))

    def read_once(name):
        p = start_apart(["wine", read_exe, "COM1"], os.path.join(out, name + ".out"), os.path.join(out, name + ".err"))
        return p.wait(timeout=120)

    watches = []
    try:
        driver.wait_serving(sim, os.path.join(os.environ["QUARN_RIG"], "cable", "com21"),
                            "COM21, see " + os.path.join(out, "sim.err"), 60)
        code = read_once("first")
        expect(code == 0, "the first read-out of a serving device: exit %s" % code)
        for stop in range(STOPS):
            name = "watch-%d" % stop
            # The first stop also ends a picture and a summary, which come then.
            svg = os.path.join(out, name + ".svg")
            extra = ["--plot", windows_path(svg), "--summary"] if stop == 0 else []
            watch = start_apart(["wine", read_exe, "COM1", "--watch"] + extra, os.path.join(out, name + ".out"),
                                os.path.join(out, name + ".err"))
            watches.append(watch)
            driver.wait_until("%s: lines" % name, lambda: len(lines_of(os.path.join(out, name + ".out"))) >= 6, 60,
                              interval=0.05)
            expect(watch.poll() is None, "%s: ended before its stop, exit %s" % (name, watch.poll()))
            watch.send_signal(signal.SIGINT)
            try:
                code = watch.wait(timeout=30)
            except subprocess.TimeoutExpired:
                watch.kill()
                code = "none (killed)"
            errors = open(os.path.join(out, name + ".err"), "rb").read().decode("utf-8", "replace")
            summary = [line for line in errors.splitlines() if line.startswith("value ")]
            if extra:
                errors = "\n".join(line for line in errors.splitlines() if line not in summary)
                try:
                    panels = ElementTree.parse(svg).getroot().findall("{http://www.w3.org/2000/svg}g")
                except (OSError, ElementTree.ParseError) as e:
                    panels = str(e)
                expect(isinstance(panels, list) and len(panels) == 4 and len(summary) == 4,
                       "%s: the picture and the summary at the stop: %s panels, %d summary lines" % (
                           name, panels if isinstance(panels, str) else len(panels), len(summary)))
            expect(code == 0 and not errors.strip(),
                   "%s: Ctrl+C ends it with 0: exit %s %s" % (name, code, errors.strip()))
            lines = lines_of(os.path.join(out, name + ".out")) or [""]
            times = [int(line.split(",")[0]) for line in lines[1:]]
            expect(lines[0] == "ms,1,2,3,4" and all(a <= b for a, b in zip(times, times[1:])) and
                   all(len(line.split(",")) == 5 for line in lines[1:]),
                   "%s: header and times that never fall" % name)
            # The device's log: every request answered, none of a two-byte item (0x2F, 0x30) last.
            driver.wait_until("the log to hold the last answer", steady(sim_log), 10, interval=0.05)
            entries = [line.split() for line in open(sim_log).read().splitlines() if line.strip()]
            last = entries[-1]
            expect(last[4] == "answered" and last[1] not in ("0x2F", "0x30"),
                   "%s: the answer in flight was taken, no item half asked: %s" % (name, " ".join(last)))
            # Closed, and nothing of it left on the line: the next read-out gets the greeting's answer.
            code = read_once(name + "-next")
            expect(code == 0, "%s: the port serves the next read-out at once: exit %s" % (name, code))
    except driver.Failure as e:
        expect(False, str(e))
    finally:
        for process in watches + [sim]:
            if process.poll() is None:
                process.terminate()
                process.wait(timeout=30)
    print("%d failures" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
