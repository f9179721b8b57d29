"""Steps of the black-box scenarios that several of them share: what the dialog must show for a
device, what the device must have heard, starting and closing the program, picking a port and
renaming a row the way a user does, dragging the splitter."""

import time

from driver import (Failure, QuarnExe, activate, center, check, click, column, drag, group, inspect, key,
                    log, screenshot, settled, splitter, type_text, wait_for)


def filled(profile):
    """The reading shows the device: its name, every parameter cell and every live value."""
    def predicate(r):
        p, v = r["params"], r["values"]
        return (r.get("device") == profile["device"] and len(p["rows"]) == len(profile["params"][0])
                and len(v["rows"]) == len(profile["ranges"])
                and all(cell != "" for row in p["rows"] for cell in row)
                and all(row[1] != "" for row in v["rows"]))
    return predicate


def check_device(r, profile, labels=None, value_labels=None):
    p, v = r["params"], r["values"]
    check(r["device"] == profile["device"], "device name %r, expected %r" % (r["device"], profile["device"]))
    n = len(profile["params"][0])
    check([c["title"] for c in p["columns"]] == ["Name", "Wert", "Minimum", "Maximum"],
          "parameter columns %s" % [c["title"] for c in p["columns"]])
    check([c["title"] for c in v["columns"]] == ["Name", "Wert"], "value columns %s" % v["columns"])
    check(len(p["rows"]) == n, "%d parameter rows, expected %d" % (len(p["rows"]), n))
    expect_labels = labels or [str(i + 1) for i in range(n)]
    check(column(p, 0) == list(expect_labels), "parameter labels %s, expected %s" % (column(p, 0), expect_labels))
    for col, name in ((1, "Wert"), (2, "Minimum"), (3, "Maximum")):
        check(tuple(column(p, col)) == profile["params"][col - 1],
              "column %s shows %s, expected %s" % (name, column(p, col), profile["params"][col - 1]))
    m = len(profile["ranges"])
    check(len(v["rows"]) == m, "%d value rows, expected %d" % (len(v["rows"]), m))
    expect_values = value_labels or [str(i + 1) for i in range(m)]
    check(column(v, 0) == list(expect_values), "value labels %s, expected %s" % (column(v, 0), expect_values))
    for i, (lo, hi) in enumerate(profile["ranges"]):
        text = v["rows"][i][1]
        check(text.isdigit() and lo <= int(text) <= hi,
              "live value %d shows %r, outside %d..%d" % (i + 1, text, lo, hi))


def check_device_soon(profile, labels=None, value_labels=None, timeout=5):
    """check_device on the first reading that passes it within timeout; a single late answer on a
    busy machine shows "?" in one live value until the next round."""
    deadline = time.monotonic() + timeout
    while True:
        r = inspect()
        try:
            check(r is not None, "the dialog is gone")
            check_device(r, profile, labels, value_labels)
            return r
        except Failure:
            if time.monotonic() > deadline:
                raise
        time.sleep(0.3)


def expected_setup(profile):
    """The request bytes of a connection up to its first poll, as the protocol has them."""
    name_units = profile["nameUnits"]  # units sent, before the name is cut
    c8, c16 = profile["count8"][0], profile["count16"][0]
    v8, v16 = profile["count8"][1], profile["count16"][1]
    req = [0xD6, 0x02, 0x64] + [0x64] * name_units + [0x01] * 5
    req += [0x64] * (2 * c8) + [0x64] * (4 * c16)
    for row in range(c8 + c16):
        req += [row] if row < c8 else [row, 0x64]
    return req, [(0x2D + row, row >= v8) for row in range(v8 + v16)]


def connections(sim):
    """The request bytes of each connection: a new one begins with every answered handshake."""
    result = []
    for b, answer, what in sim.requests():
        if b == 0xD6 and answer == 0xDA:
            result.append([])
        if result:
            result[-1].append(b)
    return result


def check_wire(sim, profile, count=1):
    """What the device heard in each connection: the setup, then nothing but polling rounds."""
    got = connections(sim)
    check(len(got) == count, "%s saw %d connections, expected %d" % (sim.port, len(got), count))
    setup, rounds = expected_setup(profile)
    poll = []
    for command, two in rounds:
        poll += [command, 0x64] if two else [command]
    for n, heard in enumerate(got, 1):
        where = "%s, connection %d" % (sim.port, n)
        check(heard[:len(setup)] == setup, "%s began with %s, expected %s" % (
            where, " ".join("%02X" % b for b in heard[:len(setup)]), " ".join("%02X" % b for b in setup)))
        rest = heard[len(setup):]
        check(len(rest) >= 2 * len(poll), "%s was polled only %d bytes" % (where, len(rest)))
        for i, b in enumerate(rest):
            if b != poll[i % len(poll)]:
                raise Failure("%s: poll byte %d is %02X, expected %02X: a request outside the polling"
                              % (where, i, b, poll[i % len(poll)]))


# ---------------------------------------------------------------------------------------------
# Steps that several scenarios share.

def start_program(run_no, profile, timeout=30):
    program = QuarnExe(run_no)
    r = wait_for("the dialog filled with %r (run %d)" % (profile["device"], run_no), filled(profile), timeout)
    log("  run %d: %r shown after %.1f s" % (run_no, profile["device"], time.monotonic() - program.started))
    return program, r


def close_with(program, how, reading, timeout=15, click_first=True):
    """Closes the program with Esc (how="esc") or its close box (how="close") and checks its exit."""
    if how not in ("esc", "close"):
        raise ValueError("close_with: how is %r, not esc or close" % how)
    if how == "esc":
        if click_first:
            activate(reading)
        key("Escape")
    else:
        x, y = reading["hits"]["close"]
        click(x, y)
    rc = program.wait_end(timeout)
    if rc is None:
        screenshot("not-closed")
        raise Failure("quarn.exe still runs %d s after %s" % (timeout, how))
    check(rc == 0, "quarn.exe ended with exit code %d, expected 0" % rc)
    return rc


def choose_port(reading, name):
    """Opens the port box with a click and clicks the entry: the way a user picks a port."""
    items = [i["text"] for i in reading["ports"]["items"]]
    check(name in items, "the port box lists %s, not %s" % (items, name))
    x, y = center(reading["ports"]["rect"])
    click(x, y)
    dropped = wait_for("the port box's list to open", lambda r: r["dropdown"] is not None, 5)
    d = dropped["dropdown"]
    index = items.index(name) - d["top"]
    client = d["client"]
    y = client[1] + d["itemHeight"] * index + d["itemHeight"] // 2
    chosen = time.monotonic()
    click((client[0] + client[2]) // 2, y)
    wait_for("the port box to show %s" % name,
             lambda r: r["dropdown"] is None and r["ports"]["selected"] >= 0
             and r["ports"]["items"][r["ports"]["selected"]]["text"] == name, 5)
    return chosen


def open_label_editor(reading, table, row):
    """Selects the row and clicks its label again, as in any list view."""
    r = reading[table]["cellRects"][row][0]  # the cell next to the label: the label is left of it
    x = reading[table]["rect"][0] + 12
    y = (r[1] + r[3]) // 2
    click(x, y)
    time.sleep(0.8)  # more than the double-click time, so that the next click is not a double-click
    click(x, y)
    wait_for("the label editor in row %d of %s" % (row + 1, table),
             lambda r: any(e["class"].lower() == "edit" for e in r[table]["editors"]), 5)


def rename_label(reading, table, row, text):
    open_label_editor(reading, table, row)
    type_text(text)  # the editor opens with its text selected
    key("Return")
    return wait_for("label %r in row %d of %s" % (text, row + 1, table),
                    lambda r: r[table]["rows"][row][0] == text and not r[table]["editors"], 5)


def gap_point(reading):
    """A point in the gap between the panes, half-way down the right pane, in screen pixels."""
    werte = group(reading, "Werte")["clientRect"]
    return (reading["client"][0] + (splitter(reading) + werte[0]) // 2,
            reading["client"][1] + (werte[1] + werte[3]) // 2)


def drag_splitter(reading, dx, label):
    x, y = gap_point(reading)
    drag(x, y, x + dx, y)
    return settled(label)


def client_width(reading):
    return reading["client"][2] - reading["client"][0]


