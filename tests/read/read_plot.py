#!/usr/bin/env python3
"""quarn-read --watch --plot: the picture of a real trace. quarn-sim.exe serves a device with a
value that counts up with every reading, one that holds still and one that never answers, and
pulls its cable for a while in the middle of the trace; the read-out traces it for some seconds,
writing the CSV with --output and the picture with --plot. The SVG must parse as XML and hold a
panel per value with its label, a line for each answered value, the minimum and maximum as text
(those of the CSV), and a gap where the values dropped out; no temporary file is left.

    read_plot.py --build BUILD

Runs in a rig of its own (rig/with-rig). Files go to BUILD/read-plot/.
"""

import argparse
import os
import signal
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
import driver  # noqa: E402
from driver import FAILURES, expect  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"
LABELS = ["Z\u00e4hler", "Fest", "<Stumm> & leer"]
PROFILE = "name Spur\nvalue8 Z count value 0 step 1\nvalue8 F const 7\nvalue8 S silent\n"
# The requests before polling (greeting, name of 4 units, five counts), then five rounds of four
# (the silent value is asked twice).
UNPLUG_AFTER = 12 + 5 * 4


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def run(argv, out, err, timeout):
    with open(out, "wb") as o, open(err, "wb") as e:
        return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=o, stderr=e, timeout=timeout).returncode


def store_labels(folder):
    """The row names as the dialog stores them for the device "Spur", through a .reg file."""
    data = ("\0".join(LABELS) + "\0\0").encode("utf-16-le")
    reg = os.path.join(folder, "labels.reg")
    with open(reg, "w", encoding="utf-16") as f:
        f.write("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\brv\\Quarn]\r\n"
                "\"Spur\"=hex(7):%s\r\n" % ",".join("%02x" % b for b in data))
    return run(["wine", "regedit", "/S", windows_path(reg)], reg + ".out", reg + ".err", 120)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    # Ended from outside (with-rig's time limit), it still ends the simulator.
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))
    build = os.path.abspath(args.build)
    out = os.path.join(build, "read-plot")
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    if not expect(store_labels(out) == 0, "the labels could not be stored"):
        return 1
    profile = os.path.join(out, "trace.txt")
    with open(profile, "w") as f:
        f.write(PROFILE)
    sim_out = os.path.join(out, "sim.out")
    with open(sim_out, "wb") as o:
        sim = subprocess.Popen(["wine", os.path.join(build, "sim", "quarn-sim.exe"), "COM21", "--profile",
                                windows_path(profile), "--unplug-after", str(UNPLUG_AFTER), "--unplug-ms", "1500",
                                "--unplug-keeps-place", "--log", windows_path(os.path.join(out, "sim.log"))],
                               stdin=subprocess.DEVNULL, stdout=o, stderr=subprocess.STDOUT)
    svg = os.path.join(out, "trace.svg")
    csv = os.path.join(out, "trace.csv")
    try:
        driver.wait_serving(sim, os.path.join(os.environ["QUARN_RIG"], "cable", "com21"), "COM21, see " + sim_out, 60)
        code = run(["wine", os.path.join(build, "quarn-read.exe"), "COM1", "--watch", "--seconds", "8",
                    "--output", windows_path(csv), "--plot", windows_path(svg)],
                   os.path.join(out, "read.out"), os.path.join(out, "read.err"), 300)
    except driver.Failure as e:
        expect(False, str(e))
        return 1
    finally:
        sim.terminate()
        sim.wait(timeout=30)
    errors = open(os.path.join(out, "read.err"), "rb").read().decode("utf-8", "replace").strip()
    if not expect(code == 0, "the trace ends with exit %s, not 0: %s" % (code, errors)):
        return 1
    # The picture and the trace, and nothing else of the read-out's (no temporary file).
    made = {"labels.reg", "labels.reg.out", "labels.reg.err", "trace.txt", "sim.out", "sim.log", "read.out",
            "read.err", "trace.csv", "trace.svg"}
    expect(set(os.listdir(out)) == made, "the folder holds %s besides, and lacks %s" % (
        sorted(set(os.listdir(out)) - made), sorted(made - set(os.listdir(out)))))

    rows = [line.split(",") for line in open(csv, encoding="utf-8").read().splitlines()[1:]]
    counted = [int(r[1]) for r in rows if r[1]]
    expect(counted and any(r[1] == "" for r in rows) and all(r[3] == "" for r in rows),
           "the CSV has no rounds with and without answers: %s" % rows)

    try:
        root = ElementTree.parse(svg).getroot()
    except ElementTree.ParseError as e:
        expect(False, "the SVG does not parse as XML: %s" % e)
        return 1
    expect(root.tag == SVG + "svg", "the SVG's root is %s" % root.tag)
    panels = root.findall(SVG + "g[@class='panel']")
    expect(len(panels) == 3, "%d panels, expected one per value" % len(panels))
    if len(panels) != 3:
        return 1

    def texts(panel, kind):
        return [t.text for t in panel.findall(SVG + "text[@class='%s']" % kind)]

    def xs(element, name):
        return [float(p.split(",")[0]) for p in element.get(name).split()]

    for panel, label, low, high in [(panels[0], LABELS[0], min(counted or [0]), max(counted or [0])),
                                    (panels[1], LABELS[1], 7, 7)]:
        expect(texts(panel, "label") == [label], "%s: labelled %s" % (label, texts(panel, "label")))
        figures = texts(panel, "figure")
        expect("min %d" % low in figures and "max %d" % high in figures,
               "%s: minimum and maximum as text, found %s" % (label, figures))
        lines = panel.findall(SVG + "polyline[@class='value']")
        gaps = panel.findall(SVG + "rect[@class='dropout']")
        expect(len(lines) >= 2 and gaps, "%s: a line broken by a gap, found %d lines, %d gaps" % (
            label, len(lines), len(gaps)))
        points = [x for line in lines for x in xs(line, "points")]
        inside = [x for gap in gaps for x in points
                  if float(gap.get("x")) < x < float(gap.get("x")) + float(gap.get("width"))]
        expect(not inside, "%s: a line where it dropped out: %s" % (label, inside))
    silent = panels[2]
    expect(texts(silent, "label") == [LABELS[2]] and not silent.findall(SVG + "polyline") and
           texts(silent, "figure") == ["no answer"],
           "the silent value: its label and no line, found %s" % (texts(silent, "label") + texts(silent, "figure")))
    ticks = [t.text for t in root.findall(SVG + "text[@class='tick']")]
    expect(ticks and ticks[0] in ("0 s", "0.0 s") and all(t.endswith(" s") for t in ticks),
           "the time axis in seconds, found %s" % ticks)
    print("%d failures" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
