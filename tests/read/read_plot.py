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
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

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
    build = os.path.abspath(args.build)
    out = os.path.join(build, "read-plot")
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    failures = []

    def check(what, ok, detail=""):
        print("%-64s %s %s" % (what, "ok" if ok else "FAIL", detail))
        if not ok:
            failures.append(what)
        return ok

    if not check("labels stored", store_labels(out) == 0):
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
        # Until the simulator has its port open the greeting goes unanswered (4).
        code = 4
        for attempt in range(60):
            code = run(["wine", os.path.join(build, "quarn-read.exe"), "COM1", "--watch", "--seconds", "8",
                        "--output", windows_path(csv), "--plot", windows_path(svg)],
                       os.path.join(out, "read.out"), os.path.join(out, "read.err"), 300)
            if code != 4:
                break
    finally:
        sim.terminate()
        sim.wait(timeout=30)
    errors = open(os.path.join(out, "read.err"), "rb").read().decode("utf-8", "replace").strip()
    if not check("the trace ends with exit code 0", code == 0, "exit %s %s" % (code, errors)):
        return 1
    check("no temporary file is left", sorted(os.listdir(out)).count("trace.svg.tmp") == 0)

    rows = [line.split(",") for line in open(csv, encoding="utf-8").read().splitlines()[1:]]
    counted = [int(r[1]) for r in rows if r[1]]
    check("the CSV has rounds with and without answers",
          counted and any(r[1] == "" for r in rows) and all(r[3] == "" for r in rows), str(rows))

    try:
        root = ElementTree.parse(svg).getroot()
    except ElementTree.ParseError as e:
        check("the SVG parses as XML", False, str(e))
        return 1
    check("the SVG parses as XML", root.tag == SVG + "svg", root.tag)
    panels = root.findall(SVG + "g[@class='panel']")
    check("a panel per value", len(panels) == 3, str(len(panels)))
    if len(panels) != 3:
        return 1

    def texts(panel, kind):
        return [t.text for t in panel.findall(SVG + "text[@class='%s']" % kind)]

    def xs(element, name):
        return [float(p.split(",")[0]) for p in element.get(name).split()]

    for panel, label, low, high in [(panels[0], LABELS[0], min(counted or [0]), max(counted or [0])),
                                    (panels[1], LABELS[1], 7, 7)]:
        check("%s: its label" % label, texts(panel, "label") == [label], str(texts(panel, "label")))
        figures = texts(panel, "figure")
        check("%s: minimum and maximum as text" % label,
              "min %d" % low in figures and "max %d" % high in figures, str(figures))
        lines = panel.findall(SVG + "polyline[@class='value']")
        gaps = panel.findall(SVG + "rect[@class='dropout']")
        check("%s: a line broken by a gap" % label, len(lines) >= 2 and gaps, "%d lines, %d gaps" % (len(lines), len(gaps)))
        points = [x for line in lines for x in xs(line, "points")]
        inside = [x for gap in gaps for x in points
                  if float(gap.get("x")) < x < float(gap.get("x")) + float(gap.get("width"))]
        check("%s: no line where it dropped out" % label, not inside, str(inside))
    silent = panels[2]
    check("the silent value: its label and no line",
          texts(silent, "label") == [LABELS[2]] and not silent.findall(SVG + "polyline") and
          texts(silent, "figure") == ["no answer"], str(texts(silent, "label") + texts(silent, "figure")))
    ticks = [t.text for t in root.findall(SVG + "text[@class='tick']")]
    check("the time axis in seconds", ticks and ticks[0] in ("0 s", "0.0 s") and all(t.endswith(" s") for t in ticks),
          str(ticks))
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
