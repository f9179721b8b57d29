"""quarn-read.exe on a cable that goes: the USB adapter of COM1 pulled during --watch (its pty pair
ended, not the simulator's end)."""

import subprocess

from driver import Cable, Failure, Sim, check, exe, log, out_file, wait_until


def scenario_read_cable_pulled():
    """quarn-read --watch on COM1 while its adapter is pulled: a last line with every value empty,
    then the end with exit code 1 and one line saying the port was lost, instead of polling a
    port that is gone; the adapter is plugged back for the scenarios after this one."""
    sim = Sim("COM21")
    out, err = out_file("read-watch.csv"), out_file("read-watch.err")
    with open(out, "wb") as o, open(err, "wb") as e:
        read = subprocess.Popen(["wine", exe("quarn-read.exe"), "COM1", "--watch"], stdin=subprocess.DEVNULL,
                                stdout=o, stderr=e)

    def lines():
        return open(out, "rb").read().decode("utf-8").split("\r\n")[:-1]
    wait_until("lines of live values", lambda: len(lines()) >= 6, 30)
    cable = Cable("COM1", "COM21")
    cable.pull()
    sim.stop()
    try:
        code = read.wait(timeout=30)
    except subprocess.TimeoutExpired:
        read.kill()
        raise Failure("quarn-read still runs 30 s after its adapter was pulled")
    errors = open(err, "rb").read().decode("utf-8", "replace")
    said = [line for line in errors.splitlines() if line.startswith("quarn-read:")]
    log("  %d lines, then exit code %d: %s" % (len(lines()), code, said))
    check(code == 1, "quarn-read ended with exit code %d, not 1; its last line %r, its errors %r"
          % (code, lines()[-1], errors))
    check(len(said) == 1 and "COM1: the port was lost" in said[0], "quarn-read said %s" % said)
    last = lines()[-1].split(",")
    check(len(last) == 5 and all(field == "" for field in last[1:]), "the last line is %r" % lines()[-1])
    cable.lay_device_end()
    cable.plug_program_end()
