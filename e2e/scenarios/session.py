"""Logoff, shutdown and restart with the program open: Wine's end of session, against a device
that answers and one that has fallen silent."""

import time

from driver import (QuarnExe, Sim, activate, check, decode_config, decode_names, drag, inspect, log,
                    product_key, profile, reg_export, run, screenshot, splitter, wait_for)
from steps import check_device_soon, expected_setup, filled, rename_label


def widen_column(reading, table, index, dx):
    """Drags the right divider of a column in the table's header by dx pixels."""
    header = reading[table]["headerRect"]
    columns = reading[table]["columns"]
    x = header[0] + sum(c["width"] for c in columns[:index + 1])
    y = (header[1] + header[3]) // 2
    drag(x, y, x + dx, y)
    wanted = columns[index]["width"] + dx
    return wait_for("column %d of %s %d wide" % (index + 1, table, wanted),
                    lambda r: r[table]["columns"][index]["width"] == wanted, 5)


def end_session(program):
    """Wine's end of session, as a logoff or shutdown: every top-level window of the prefix gets
    WM_QUERYENDSESSION and WM_ENDSESSION. Returns the program's exit code."""
    t0 = time.monotonic()
    rc = run(["wine", "wineboot", "--end-session"], "wineboot.out")
    code = program.wait_end(15)
    log("  wineboot --end-session gave %d; quarn.exe ended %.2f s after it began" % (rc, time.monotonic() - t0))
    check(code is not None, "quarn.exe still runs 15 s after the end of the session")
    return code


def check_end_session(sim, silent):
    device = profile("default")
    program = QuarnExe(1)
    if silent:
        r = wait_for("every live value to fail",
                     lambda x: x["values"]["rows"] and all(row[1] == "?" for row in x["values"]["rows"]), 30)
    else:
        r = wait_for("the dialog filled", filled(device), 30)
    activate(r)
    r = rename_label(r, "params", 1, "Vorschub")
    r = widen_column(r, "params", 0, 70)
    width = r["params"]["columns"][0]["width"]
    labels = ["1", "Vorschub", "3", "4", "5", "6"]
    if silent:
        r = inspect("before-end")
        check(all(row[1] == "?" for row in r["values"]["rows"]), "the silent device answered: %s" % r["values"])
    else:
        r = check_device_soon(device, labels)
    check(r["params"]["columns"][0]["width"] == width, "the column is %d wide" % r["params"]["columns"][0]["width"])
    screenshot("before-end")
    heard = len(sim.requests())
    rc = end_session(program)
    check(rc == 0, "quarn.exe ended with exit code %d, expected 0" % rc)
    if not silent:
        check(any(what == "answered" for b, answer, what in sim.requests()[heard:]),
              "the device stopped answering before the session ended")
    values = product_key(reg_export("after"))
    names = decode_names(values, device["device"])
    check(names == labels + ["1", "2", "3", "4"], "stored labels %s" % names)
    config = decode_config(values)
    check(config["paramWidths"][0] == min(width, 255), "stored width %d, the column was %d wide"
          % (config["paramWidths"][0], width))
    check(config["showCmd"] == 1, "stored show state %d" % config["showCmd"])
    check(config["rect"] == r["rect"], "stored rectangle %s, shown %s" % (config["rect"], r["rect"]))
    check(config["splitter"] == splitter(r), "stored splitter %d, shown %d" % (config["splitter"], splitter(r)))


def scenario_end_session():
    """Logoff or shutdown with the program open, a row renamed and a column widened, the device
    answering: wineboot --end-session ends it with 0, and the registry holds the labels and an
    18-byte record with that width."""
    check_end_session(Sim("COM21"), silent=False)


def scenario_end_session_silent():
    """The same while the worker waits for a device that has fallen silent: the labels and the
    record are stored all the same, within the time the end of the session allows."""
    setup, rounds = expected_setup(profile("default"))
    poll = sum(2 if two else 1 for command, two in rounds)
    check_end_session(Sim("COM21", extra=["--silent-after", str(len(setup) + 5 * poll)]), silent=True)
