"""The pictures for the README (e2e.py --screenshot and --trace-picture, which e2e/screenshot.sh
runs): no scenario, a use of the same driver."""

import os
import subprocess

from driver import (Sim, activate, check, exe, log, out_file, profile, run, screenshot, wait_for)
from steps import (check_device_soon, close_with, start_program)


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
    store_labels(profile("default")["device"], labels + value_labels)
    sim = Sim("COM21")
    program, r = start_program(1, profile("default"))
    activate(r)  # an active caption, as a user who just clicked it sees it
    # The live values that can move have moved on from their first readings.
    first = [row[1] for row in r["values"]["rows"]]
    moving = [i for i, (lo, hi) in enumerate(profile("default")["ranges"]) if lo != hi]
    wait_for("the live values to move on", lambda x: all(x["values"]["rows"][i][1] != first[i] for i in moving), 20)
    r = check_device_soon(profile("default"), labels, value_labels)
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


def take_trace_picture(path):
    """quarn-read --plot of twelve seconds of the default device at the line's own speed, its rows
    named, with the cable pulled for a second and a half after about five seconds."""
    labels = ["Modus", "Mikroschritt", "Hub", "Tempo", "Beschleunigung", "Ruhestrom", "Temperatur", "Zustand",
              "Position", "Strom"]
    store_labels(profile("default")["device"], labels)
    # The requests before polling, then 150 rounds of six.
    unplug_after = 55 + 150 * 6
    sim = Sim("COM21", extra=["--line-timing", "--unplug-after", str(unplug_after), "--unplug-ms", "1500",
                              "--unplug-keeps-place"])
    code = run(["wine", exe("quarn-read.exe"), "COM1", "--watch", "--seconds", "12", "--output",
                out_file("trace.csv"), "--plot", path], "trace.log", timeout=120)
    sim.stop()
    check(code == 0 and os.path.exists(path), "quarn-read --plot ended with %d, see %s" % (code, out_file("trace.log")))
    log("trace picture saved to %s" % path)
