"""The cable comes and goes: the USB adapter of COM1 pulled while the program polls (its pty pair
ended, not the simulator's end) and plugged back at the same path, with the notices the system
sends when its port leaves the Ports class and comes back into it."""

import time

from driver import (Cable, Sim, activate, check, cpu_seconds, decode_names, log, portreg, product_key, profile,
                    reg_export, screenshot, wait_for, wine_process)
from steps import check_device_soon, check_wire, close_with, connections, rename_label, start_program

# What the program may spend while its port is away, as a share of one core: a loop on the dead
# handle took a third of a core and as much again in Wine's server; waiting for the port costs
# next to nothing.
LOST_CPU_CEILING = 0.15
# How long after the adapter is back its device is read anew: the port is looked for a few times
# a second; only a program that never picks it up again takes this long.
RETURN_CEILING = 15


def scenario_cable_pulled():
    """COM1's adapter pulled while polling: every live value "?", name and labels stay, no busy
    loop; plugged back (a new pty at the same path) the device is greeted anew within seconds, the
    tables come back with the label typed before the pull, the polling is answered, and Esc
    stores that label."""
    default = profile("default")
    sim = Sim("COM21")
    program, r = start_program(1, default)
    activate(r)
    r = rename_label(r, "params", 1, "Vorschub")
    labels = ["1", "Vorschub"] + [str(i) for i in range(3, 7)]

    # The system takes the port out of the Ports class as the adapter goes; Wine would open a COM
    # port whose pty is gone as the machine's first serial port, so the list tells.
    cable = Cable("COM1", "COM21")
    portreg("remove", "COM1")
    portreg("notify")
    cable.pull()
    sim.stop()
    r = wait_for("every live value to fail",
                 lambda x: x["values"]["rows"] and all(row[1] == "?" for row in x["values"]["rows"]), 15)
    screenshot("pulled")
    check(r["device"] == default["device"], "the name went: %r" % r["device"])
    check([row[0] for row in r["params"]["rows"]] == labels, "the labels changed: %s" % r["params"]["rows"])
    pid = wine_process("quarn.exe")
    check(pid is not None, "no process of quarn.exe in this prefix")
    used, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(3)  # the window the CPU time is taken over
    share = (cpu_seconds(pid) - used) / (time.monotonic() - t0)
    log("  port away: quarn.exe used %.1f %% of a core" % (100 * share))
    check(share < LOST_CPU_CEILING, "quarn.exe used %.0f %% of a core while its port was away" % (100 * share))

    cable.lay_device_end()
    back = Sim("COM21", tag="com21-back")
    cable.plug_program_end()
    plugged = time.monotonic()
    portreg("add", "COM1")
    portreg("notify")
    wait_for("the device greeted anew", lambda x: len(connections(back)) >= 1, RETURN_CEILING)
    log("  greeted %.1f s after the plug" % (time.monotonic() - plugged))
    r = check_device_soon(default, labels, timeout=RETURN_CEILING)
    screenshot("plugged")
    ports = [i["text"] for i in r["ports"]["items"]]
    check(r["ports"]["selected"] >= 0 and ports[r["ports"]["selected"]] == "COM1",
          "the port box shows %s, selected %d" % (ports, r["ports"]["selected"]))
    close_with(program, "esc", r)
    back.stop()
    check_wire(back, default)
    names = decode_names(product_key(reg_export("after")), default["device"])
    check(names[:6] == labels, "stored labels %s" % names)
