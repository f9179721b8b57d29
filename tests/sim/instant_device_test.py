#!/usr/bin/env python3
"""The benchmark's instant device (bench/instant_device.py) against quarn-sim.exe: both get the same
requests, and each answer must be the same byte, or no answer from both. The requests are a clean
connection with three polling rounds, then the same bytes with every seventh one replaced by a
seeded random byte (restarts, ignored requests, repeats, requests of the wrong phase); for a
device of one-byte items (sim/profiles/counting.txt) and one with two-byte items.

    instant_device_test.py --build BUILD --source SRC

Runs in a rig of its own (rig/with-rig): quarn-sim.exe serves COM21, this script is COM1's end of
the cable; the instant device runs on a pty pair of its own. Files go to BUILD/e2e/out/instant-device/.
"""

import argparse
import os
import random
import select
import subprocess
import sys
import termios
import tty

sys.dont_write_bytecode = True  # nothing written into the source tree
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "e2e"))
sys.path.insert(0, os.path.join(SOURCE, "bench"))
import driver  # noqa: E402
import instant_device  # noqa: E402
from driver import FAILURES, expect  # noqa: E402

WIDE = """name "Breit"
param8 A min 0 max 3 value 1
param16 B min 300 max 0x1234 value 0xABCD
value8 C count value 250 step 3
value16 D count value 0xFFF0 step 7
value16 E const 0x0102
"""
NO_ANSWER = 0.3  # both answer at once; a request unanswered by this time has none


def requests(profile):
    """A clean connection's requests, then three polling rounds."""
    name, params, values = instant_device.load(profile)
    p8 = sum(1 for p in params if not p[0])
    out = [0xD6, 0x02] + [0x64] * (1 + len(name)) + [0x01] * 5 + [0x64] * (2 * p8 + 4 * (len(params) - p8))
    for row, p in enumerate(params):
        out += [row] + ([0x64] if p[0] else [])
    for _ in range(3):
        for row, v in enumerate(values):
            out += [0x2D + row] + ([0x64] if v[0] else [])
    return out


def raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    termios.tcflush(fd, termios.TCIOFLUSH)
    return fd


def exchange(fd, byte):
    os.write(fd, bytes((byte,)))
    ready, _, _ = select.select([fd], [], [], NO_ANSWER)
    return os.read(fd, 1)[0] if ready else None


def compare(name, profile):
    sim = driver.Sim("COM21", profile[:-len(".txt")], tag=name)
    near = raw(os.path.join(os.environ["QUARN_RIG"], "cable", "com1"))
    master, slave = os.openpty()
    log = driver.out_file("instant-%s.log" % name)
    with open(driver.out_file("instant-%s.out" % name), "wb") as out:
        instant = subprocess.Popen([sys.executable, os.path.join(SOURCE, "bench", "instant_device.py"),
                                    os.ttyname(slave), profile, log], stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT)
    try:
        driver.wait_until("the instant device to serve", lambda: os.path.exists(log) or instant.poll() is not None,
                          10, interval=0.05)
        expect(instant.poll() is None, "%s: the instant device ended, see %s" % (name, out.name))
        clean = requests(profile)
        rng = random.Random(7)
        stream = clean + [rng.randrange(256) if i % 7 == 3 else b for i, b in enumerate(clean)]
        differ = []
        for i, byte in enumerate(stream):
            a, b = exchange(near, byte), exchange(master, byte)
            if a != b:
                differ.append("request %d (0x%02X): quarn-sim.exe %s, instant device %s" % (
                    i, byte, "none" if a is None else "0x%02X" % a, "none" if b is None else "0x%02X" % b))
        expect(not differ, "%s: %d of %d answers differ, first %s" % (name, len(differ), len(stream), differ[:5]))
        print("%s: %d requests, %d answers differ" % (name, len(stream), len(differ)), flush=True)
    finally:
        instant.kill()
        instant.wait(timeout=10)
        sim.stop()
        for fd in (near, master, slave):
            os.close(fd)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    driver.configure(args.build, args.source)
    out = driver.begin_scenario("instant-device")
    wide = os.path.join(out, "wide.txt")
    with open(wide, "w") as f:
        f.write(WIDE)
    try:
        compare("counting", os.path.join(driver.ARGS.source, "sim", "profiles", "counting.txt"))
        compare("wide", wide)
    except driver.Failure as e:
        expect(False, str(e))
    finally:
        driver.end_all()
    print("%d failures" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
