"""The screenshot of the program for the README (e2e.py --screenshot)."""

import os
import subprocess
import time

from driver import (Sim, activate, check, log, out_file, profile, screenshot)
from steps import (check_device_soon, close_with, start_program)


def take_screenshot(path):
    """The program on the default device, on a fresh account, cropped to the dialog."""
    sim = Sim("COM21")
    program, r = start_program(1, profile("default"))
    activate(r)  # an active caption, as a user who just clicked it sees it
    time.sleep(2.0)  # the live values have moved on from their first readings
    r = check_device_soon(profile("default"))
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
