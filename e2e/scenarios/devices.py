"""The program on one or two devices: what it shows and stores on a fresh account, switching
devices with the port box, a device that never answers and one that falls silent while polled,
F5 held down."""

import ctypes
import os
import subprocess
import time

from driver import (QuarnExe, Sim, activate, caption_icon, center, check, click, column, decode_config, decode_names,
                    inspect, key, log, out_file, product_key, profile, reg_export, screenshot, splitter, wait_for,
                    wait_until, xdo)
from steps import (check_device_soon, check_wire, choose_port, close_with, connections, expected_setup,
                   filled, rename_label, start_program)

# Esc to the end of the process: a stop takes about one exchange, the end of a Wine process a
# moment; only a hang or a wait for the silent device takes this long.
ESC_CEILING = 15
# A key that closes the dialog has it gone within this: the window in which Enter must not.
CLOSING_ROOM = 1.0


def scenario_first_run():
    """Fresh account, default device on COM1: what the dialog shows, what the device hears,
    Enter does nothing, Esc closes with 0, and the registry key the close creates."""
    sim = Sim("COM21")
    program, r = start_program(1, profile("default"))
    shot = screenshot("shown")
    check(r["caption"] == "Quarn-Interface", "caption %r" % r["caption"])
    # Wine's own icon in its place is about 0.3 away.
    distance = caption_icon(shot, r)
    check(distance < 0.05, "the caption does not show the program's icon (best match %.3f away)" % distance)
    check(r["rect"][:2] == [0, 0], "the dialog opens at %s, not at the template's position 0,0" % r["rect"][:2])
    check(not r["zoomed"] and not r["iconic"], "the dialog opens maximized or minimized")
    check([i["text"] for i in r["ports"]["items"]] == ["COM1", "COM2"], "ports %s" % r["ports"]["items"])
    check([i["data"] for i in r["ports"]["items"]] == [0, 1], "port item data %s" % r["ports"]["items"])
    check(r["ports"]["selected"] == 0, "the port box selects entry %d, not COM1" % r["ports"]["selected"])
    check(r["focus"] and r["focus"]["id"] == 10, "the focus is on %s, not the port box" % r["focus"])
    r = check_device_soon(profile("default"))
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
    check_device_soon(profile("default"))
    activate(r)
    key("Return")
    time.sleep(CLOSING_ROOM)
    check(program.alive() and inspect() is not None, "Enter closed the dialog")
    close_with(program, "esc", r)
    sim.stop()
    check_wire(sim, profile("default"))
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
    check(config["paramWidths"] == [min(c["width"], 255) for c in r["params"]["columns"]], "paramWidths %s" % config)
    check(config["valueWidths"] == [min(c["width"], 255) for c in r["values"]["columns"]], "valueWidths %s" % config)
    names = decode_names(values, profile("default")["device"])
    check(names == [str(i) for i in range(1, 7)] + [str(i) for i in range(1, 5)], "stored labels %s" % names)


def scenario_switch_devices():
    """Two devices with different names on COM1 and COM2: switch with the port box and back; each
    device gets its own labels, and the first switch carries the labels over to a new device."""
    sim1 = Sim("COM21")
    sim2 = Sim("COM22", "second")
    program, r = start_program(1, profile("default"))
    activate(r)
    r = rename_label(r, "params", 0, "Modus")
    r = rename_label(r, "params", 1, "Schritt")
    choose_port(r, "COM2")
    r = wait_for("the second device", filled(profile("second")), 20)
    screenshot("second")
    # No labels are stored under the second device's name yet: it shows the first device's labels
    # in table order (two for its parameters, the next two for its values).
    r = check_device_soon(profile("second"), ["Modus", "Schritt"], ["3", "4"])
    r = rename_label(r, "params", 0, "Hub-Q")
    choose_port(r, "COM1")
    r = wait_for("the first device again", filled(profile("default")), 20)
    r = check_device_soon(profile("default"), ["Modus", "Schritt", "3", "4", "5", "6"])
    screenshot("first-again")
    choose_port(r, "COM2")
    r = wait_for("the second device again", filled(profile("second")), 20)
    r = check_device_soon(profile("second"), ["Hub-Q", "Schritt"], ["3", "4"])
    close_with(program, "close", r)
    # Each device heard a whole connection every time it was chosen.
    for sim, shown, count in ((sim1, profile("default"), 2), (sim2, profile("second"), 2)):
        check_wire(sim, shown, count)
    values = product_key(reg_export("after"))
    check(decode_config(values)["port"] == 1, "stored port %d, expected 1 (COM2)" % decode_config(values)["port"])
    check(decode_names(values, profile("default")["device"]) == ["Modus", "Schritt", "3", "4", "5", "6", "1", "2", "3", "4"],
          "labels of the first device %s" % decode_names(values, profile("default")["device"]))
    check(decode_names(values, profile("second")["device"]) == ["Hub-Q", "Schritt", "3", "4"],
          "labels of the second device %s" % decode_names(values, profile("second")["device"]))

    # The stored port is used at the next start.
    program, r = start_program(2, profile("second"))
    check(r["ports"]["selected"] == 1, "the port box selects entry %d, not COM2" % r["ports"]["selected"])
    r = check_device_soon(profile("second"), ["Hub-Q", "Schritt"], ["3", "4"])
    close_with(program, "esc", r)
    sim1.stop()
    sim2.stop()


def scenario_silent_device():
    """A device that never answers (COM1): nothing is shown, the port can be changed at once (the
    arrow key in the port box) and the device on COM2 appears; the silent one heard only the
    handshake."""
    sim1 = Sim("COM21", extra=["--silent"], tag="com21-silent")
    sim2 = Sim("COM22", "second")
    program = QuarnExe(1)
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
    r = wait_for("the device on COM2", filled(profile("second")), 20)
    log("  COM2 shown %.1f s after the arrow key" % (time.monotonic() - t0))
    check(r["ports"]["items"][r["ports"]["selected"]]["text"] == "COM2", "the port box shows %s" % r["ports"])
    r = check_device_soon(profile("second"))
    close_with(program, "esc", r)
    sim1.stop()
    sim2.stop()
    heard = sorted(set(b for b, answer, what in sim1.requests()))
    check(heard == [0xD6], "the silent device heard %s, expected only the handshake D6" %
          ["%02X" % b for b in heard])
    values = product_key(reg_export("after"))
    check(decode_config(values)["port"] == 1, "stored port %d, expected 1" % decode_config(values)["port"])
    check(set(values) == {"", "config", profile("second")["device"]}, "values %s: a silent device has no name to store under"
          % list(values))


def scenario_silent_mid_poll():
    """A device that falls silent while it is polled: "?" appears in every live value, the stored
    parameters stay, the port box still opens, and Esc ends the program without waiting for the
    device (how fast is the benchmark's business)."""
    setup, rounds = expected_setup(profile("default"))
    poll = sum(2 if two else 1 for command, two in rounds)
    sim = Sim("COM21", extra=["--silent-after", str(len(setup) + 5 * poll)])
    program = QuarnExe(1)
    r = wait_for("every live value to fail",
                 lambda x: x["values"]["rows"] and all(row[1] == "?" for row in x["values"]["rows"]), 30)
    screenshot("question-marks")
    check(r["device"] == profile("default")["device"], "device name %r" % r["device"])
    for col in (1, 2, 3):
        check(tuple(column(r["params"], col)) == profile("default")["params"][col - 1], "the parameters changed: %s" % r["params"])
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
    rc = program.wait_end(ESC_CEILING)
    took = time.monotonic() - t0
    log("  quarn.exe ended %.2f s after Esc" % took)
    check(rc is not None, "quarn.exe still runs %d s after Esc" % ESC_CEILING)
    check(rc == 0, "exit code %d" % rc)
    sim.stop()
    got = sim.requests()
    unanswered = [b for b, answer, what in got if what == "silent"]
    check(len(unanswered) >= 8, "after falling silent the device was asked only %d times" % len(unanswered))
    check(set(unanswered) <= {0x2D, 0x2E, 0x2F, 0x30, 0x64}, "unanswered requests outside the polling: %s"
          % sorted(set(unanswered)))
    names = decode_names(product_key(reg_export("after")), profile("default")["device"])
    check(names == [str(i) for i in range(1, 7)] + [str(i) for i in range(1, 5)], "stored labels %s" % names)


def presses_while_held(name, seconds):
    """How many presses of the key X delivers while it is held down for seconds, with the server's
    auto repeat switched on: xev's window has the focus and writes down each event it gets."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    display = x11.XOpenDisplay(None)
    check(display, "the display %s does not open" % os.environ.get("DISPLAY"))
    x11.XAutoRepeatOn(ctypes.c_void_p(display))
    x11.XSync(ctypes.c_void_p(display), 0)
    x11.XCloseDisplay(ctypes.c_void_p(display))
    path = out_file("xev-%s.log" % name)
    with open(path, "wb") as out:
        probe = subprocess.Popen(["stdbuf", "-oL", "xev", "-name", "quarn-key-probe", "-event", "keyboard"],
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    try:
        found = out_file("xev-window.txt")

        def window():
            with open(found, "wb") as ids:
                subprocess.run(["xdotool", "search", "--name", "quarn-key-probe"], stdin=subprocess.DEVNULL,
                               stdout=ids, stderr=subprocess.DEVNULL, timeout=30)
            return open(found).read().split()
        wait_until("xev's window", window, 10)
        xdo("windowfocus", "--sync", window()[0])
        xdo("keydown", name)
        time.sleep(seconds)
        xdo("keyup", name)
        wait_until("xev to write the release", lambda: "KeyRelease" in open(path).read(), 10)
        time.sleep(0.3)  # the last events on their way
    finally:
        probe.terminate()
        probe.wait(timeout=10)
    return open(path).read().count("KeyPress event")


def scenario_f5_held():
    """F5 held down for 2 s (X's own key repeats, about 25 a second), in the port box and then in
    the values table: each hold reads the device once, one new greeting, and the polling goes on."""
    default = profile("default")
    # A hold that X does not repeat would pass as a hold read once.
    presses = presses_while_held("F5", 2)
    log("  F5 held 2 s beside the program: %d presses" % presses)
    check(presses >= 10, "X repeats a held F5 only %d times in 2 s (see xev-F5.log)" % presses)
    sim = Sim("COM21")
    program, r = start_program(1, default)
    activate(r)
    for where in ("the port box", "the values table"):
        if where == "the values table":
            x, y = center(r["values"]["cellRects"][0][0])  # its "Wert" cell
            click(x, y)
        before = len(connections(sim))
        xdo("keydown", "F5")
        time.sleep(2)  # the hold itself
        xdo("keyup", "F5")
        # Until no new connection has come for a while: repeats queued during a restart would
        # restart it again once it is done.
        counts = [len(connections(sim))]
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and (len(counts) < 8 or len(set(counts[-8:])) > 1):
            time.sleep(0.25)
            counts.append(len(connections(sim)))
        greeted = counts[-1] - before
        log("  F5 held 2 s in %s: %d new greeting(s)" % (where, greeted))
        check(greeted == 1, "F5 held 2 s in %s greeted the device %d times, expected once" % (where, greeted))
        r = check_device_soon(default, timeout=15)
    close_with(program, "esc", r)
    sim.stop()
