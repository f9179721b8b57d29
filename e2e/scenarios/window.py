"""The window: resizing, the splitter, maximized and minimized, and what a restart brings back."""

import time

from driver import (QuarnExe, Sim, center, check, click, decode_config, double_click, drag, group, inspect,
                    product_key, profile, reg_export, restore_watch_seconds, screenshot, settled, size,
                    splitter, wait_for)
from steps import (check_device_soon, client_width, close_with, drag_splitter, filled, start_program)


def scenario_layout_and_restart():
    """Resize by the frame (panes keep their proportions, never below the start-up size), drag the
    splitter between its bounds, close by the close box; the next start has the same place, size,
    splitter and controls."""
    sim = Sim("COM21")
    program, r0 = start_program(1, profile("default"))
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
    r1 = settled("grown")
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
    r5 = settled("shrunk")
    check(size(r5["rect"]) == start_size, "the dialog was made %s, smaller than its start %s"
          % (size(r5["rect"]), start_size))
    x, y = r5["hits"]["bottomRight"]
    drag(x, y, x + 160, y + 40)
    # Narrow the first column of the parameters table to 40 pixels by its header's divider.
    r = settled()
    header = r["params"]["headerRect"]
    divider = header[0] + r["params"]["columns"][0]["width"]
    drag(divider, (header[1] + header[3]) // 2, header[0] + 40, (header[1] + header[3]) // 2)
    r6 = drag_splitter(settled(), 25, "before-close")
    check(r6["params"]["columns"][0]["width"] == 40, "the column is %d wide after dragging its divider to 40"
          % r6["params"]["columns"][0]["width"])
    screenshot("before-close")
    close_with(program, "close", r6)
    config = decode_config(product_key(reg_export("after-run1")))
    check(config["rect"] == r6["normalRect"], "stored rectangle %s, shown %s" % (config["rect"], r6["normalRect"]))
    check(config["splitter"] == splitter(r6), "stored splitter %d, shown %d" % (config["splitter"], splitter(r6)))
    check(config["paramWidths"][0] == 40, "stored column width %d, expected 40" % config["paramWidths"][0])

    program, r = start_program(2, profile("default"))
    screenshot("restarted")
    check(r["rect"] == r6["rect"], "the dialog came back at %s, it was closed at %s" % (r["rect"], r6["rect"]))
    check(splitter(r) == splitter(r6), "the splitter came back at %d, it was %d" % (splitter(r), splitter(r6)))
    check([c["clientRect"] for c in r["controls"]] == [c["clientRect"] for c in r6["controls"]],
          "the controls came back in other places")
    check([c["width"] for c in r["params"]["columns"]] == [c["width"] for c in r6["params"]["columns"]],
          "the columns came back %s, they were %s" % ([c["width"] for c in r["params"]["columns"]],
                                                      [c["width"] for c in r6["params"]["columns"]]))
    check_device_soon(profile("default"))
    close_with(program, "esc", r)
    sim.stop()


def scenario_maximized_and_restart():
    """Resize, maximize by the caption's button, close by the close box while maximized: the next
    start opens maximized with the normal rectangle behind it, and restoring brings that back."""
    sim = Sim("COM21")
    program, r = start_program(1, profile("default"))
    x, y = r["hits"]["bottomRight"]
    drag(x, y, x + 100, y + 60)
    normal = settled("resized")
    check(size(normal["rect"]) == (size(r["rect"])[0] + 100, size(r["rect"])[1] + 60), "resizing by the frame failed")
    x, y = normal["hits"]["max"]
    click(x, y)
    m = wait_for("the dialog to be maximized", lambda x: x["zoomed"], 5)
    m = settled("maximized")
    screenshot("maximized")
    check(m["zoomed"], "the dialog did not stay maximized")
    check(size(m["rect"])[0] >= 1000, "maximized, the dialog is only %s" % (size(m["rect"]),))
    check(group(m, "Werte")["clientRect"][2] > group(normal, "Werte")["clientRect"][2],
          "the panes did not grow with the maximized dialog")
    close_with(program, "close", m)
    config = decode_config(product_key(reg_export("after-run1")))
    check(config["showCmd"] == 3, "stored show state %d, expected 3 (maximized)" % config["showCmd"])
    check(config["rect"] == normal["rect"], "stored normal rectangle %s, expected %s" % (config["rect"], normal["rect"]))

    program, r = start_program(2, profile("default"))
    # Past the program's watch: a dialog that the dialog box restores once it runs shows it by now.
    time.sleep(2 * restore_watch_seconds())
    r = inspect("restarted")
    screenshot("restarted")
    check(r["zoomed"], "the dialog closed maximized did not open maximized")
    check_device_soon(profile("default"))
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
    program, r = start_program(1, profile("default"))
    x, y = r["hits"]["bottomRight"]
    drag(x, y, x + 120, y + 50, steps=1)
    r = drag_splitter(settled(), 20, "before-minimize")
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

    program = QuarnExe(2)
    m = wait_for("the dialog to come up minimized with the device", lambda x: x["iconic"] and filled(profile("default"))(x), 30)
    time.sleep(2 * restore_watch_seconds())  # past the program's watch, as above
    m = inspect("restarted-minimized")
    screenshot("restarted-minimized")
    check(m["iconic"], "the dialog closed minimized did not stay minimized")
    double_click(*center(m["rect"]))
    back = wait_for("the dialog to be restored", lambda x: not x["iconic"], 5)
    back = settled("restored")
    screenshot("restored")
    check(back["rect"] == r["rect"], "restored to %s, it was minimized from %s" % (back["rect"], r["rect"]))
    check(splitter(back) == splitter(r), "restored with the splitter at %d, it was %d" % (splitter(back), splitter(r)))
    check([c["clientRect"] for c in back["controls"]] == [c["clientRect"] for c in r["controls"]],
          "the controls are not where they were before minimizing")
    check_device_soon(profile("default"))
    close_with(program, "close", back)
    sim.stop()
