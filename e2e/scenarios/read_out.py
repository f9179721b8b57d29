"""quarn-read.exe on a cable that goes: the USB adapter of COM1 pulled during --watch (its pty pair
ended, not the simulator's end), to standard output and into files."""

import os
import subprocess
import xml.etree.ElementTree as ElementTree

from driver import Cable, Failure, Sim, check, exe, log, out_file, wait_until


def pull_while_reading(read, sim):
    """Pulls COM1's adapter (and stops the device) under a running quarn-read, which must end within
    30 s; the cable, to be laid again."""
    cable = Cable("COM1", "COM21")
    cable.pull()
    sim.stop()
    try:
        read.wait(timeout=30)
    except subprocess.TimeoutExpired:
        read.kill()
        raise Failure("quarn-read still runs 30 s after its adapter was pulled")
    return cable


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
    cable = pull_while_reading(read, sim)
    code = read.returncode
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


def scenario_read_cable_pulled_files():
    """quarn-read --watch --output --plot --summary on COM1 while its adapter is pulled: each file
    keeps what the trace saw and replaces the earlier one (the CSV every line, the last with every
    value empty; a picture that parses, a panel per value; the summary's line per value), no
    temporary file stays, and the end is exit code 1 with one line saying the port was lost."""
    sim = Sim("COM21")
    csv, svg, err = out_file("read-pulled.csv"), out_file("read-pulled.svg"), out_file("read-pulled.err")
    for path in (csv, svg):
        with open(path, "wb") as f:
            f.write(b"earlier\r\n")
    with open(err, "wb") as e:
        read = subprocess.Popen(["wine", exe("quarn-read.exe"), "COM1", "--watch", "--summary",
                                 "--output", "Z:" + csv.replace("/", "\\"), "--plot", "Z:" + svg.replace("/", "\\")],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=e)

    def lines(path):
        try:
            return open(path, "rb").read().decode("utf-8").split("\r\n")[:-1]
        except FileNotFoundError:
            return []
    # Until it is whole the trace goes to a file of its own beside the CSV.
    wait_until("lines of live values", lambda: len(lines(csv + ".tmp")) >= 6, 30)
    cable = pull_while_reading(read, sim)
    code = read.returncode
    errors = open(err, "rb").read().decode("utf-8", "replace").splitlines()
    said = [line for line in errors if line.startswith("quarn-read:")]
    summary = [line for line in errors if line.startswith("value ")]
    trace = lines(csv)
    log("  %d lines, then exit code %d: %s" % (len(trace), code, said))
    check(code == 1, "quarn-read ended with exit code %d, not 1: %r" % (code, errors))
    check(len(said) == 1 and "COM1: the port was lost" in said[0], "quarn-read said %s" % said)
    check(len(trace) >= 7 and trace[0].startswith("ms,"), "the CSV holds %r" % trace[:3])
    values = len(trace[0].split(",")) - 1
    check(all(field == "" for field in trace[-1].split(",")[1:]), "the CSV's last line is %r" % trace[-1])
    check(len(summary) == values and all(" of %d" % (len(trace) - 1) in line for line in summary),
          "the summary is %r for %d rounds" % (summary, len(trace) - 1))
    try:
        root = ElementTree.parse(svg).getroot()
    except ElementTree.ParseError as e:
        raise Failure("the picture does not parse as XML: %s" % e)
    panels = root.findall("{http://www.w3.org/2000/svg}g[@class='panel']")
    check(len(panels) == values, "%d panels in the picture, %d values" % (len(panels), values))
    left = [name for name in os.listdir(os.path.dirname(csv)) if name.startswith("read-pulled.") and
            name.endswith(".tmp")]
    check(not left, "temporary files are left: %s" % left)
    cable.lay_device_end()
    cable.plug_program_end()
