#!/usr/bin/env python3
"""Black-box scenarios of the shipped quarn.exe against quarn-sim.exe.

Runs inside the rig (rig/test, or rig/shell for one run by hand), which exports WINEPREFIX, DISPLAY
and QUARN_RIG and lays the cables COM1<->COM21 and COM2<->COM22. The program is started as a user
starts it (`wine quarn.exe`), driven only with X input (xdotool) and read only from outside:
quarn-inspect.exe for the windows, `import` for screenshots, `wine reg export` for the registry
once the program has ended, and its exit code.

    e2e.py --build BUILD --source SOURCE [-k NAME] [--list] [--screenshot PNG] [--trace-picture SVG]

GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX in the environment run a share of the scenarios as a
GoogleTest program runs a share of its tests (every TOTAL-th, from INDEX on), so that CTest runs
the shares side by side, each in a rig of its own.

Every scenario writes into BUILD/e2e/out/NAME/: screenshots, the simulators' request logs, the
quarn-inspect's readings and the registry exports; a failing scenario names that folder.

The driver (processes under Wine, quarn-inspect, input, the registry, output folders) is in
driver.py, the steps several scenarios share in steps.py, the scenarios in scenarios/.
"""

import argparse
import os
import signal
import sys
import time
import traceback

sys.dont_write_bytecode = True  # nothing written into the source tree

import driver  # noqa: E402
from driver import Failure, end_all, log, reset_registry, screenshot  # noqa: E402
import readme_screenshot  # noqa: E402
from scenarios import cable, devices, editing, read_out, session, window  # noqa: E402

SCENARIOS = [
    ("first_run", devices.scenario_first_run),
    ("rename_and_restart", editing.scenario_rename_and_restart),
    ("label_typed_at_close", editing.scenario_label_typed_at_close),
    ("switch_devices", devices.scenario_switch_devices),
    ("layout_and_restart", window.scenario_layout_and_restart),
    ("maximized_and_restart", window.scenario_maximized_and_restart),
    ("minimized_and_restart", window.scenario_minimized_and_restart),
    ("silent_device", devices.scenario_silent_device),
    ("silent_mid_poll", devices.scenario_silent_mid_poll),
    ("f5_held", devices.scenario_f5_held),
    ("end_session", session.scenario_end_session),
    ("end_session_silent", session.scenario_end_session_silent),
    ("cable_pulled", cable.scenario_cable_pulled),
    ("read_cable_pulled", read_out.scenario_read_cable_pulled),
    ("read_cable_pulled_files", read_out.scenario_read_cable_pulled_files),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("-k", dest="only", action="append", help="run only scenarios whose name contains this")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--screenshot", metavar="PNG", help="save a screenshot of the program instead")
    parser.add_argument("--trace-picture", metavar="SVG", help="save quarn-read's picture of a trace instead")
    args = parser.parse_args()
    driver.configure(args.build, args.source)
    chosen = [(n, f) for n, f in SCENARIOS if not args.only or any(o in n for o in args.only)]
    if args.screenshot:
        target = os.path.abspath(args.screenshot)
        chosen = [("screenshot", lambda: readme_screenshot.take_screenshot(target))]
    if args.trace_picture:
        picture = os.path.abspath(args.trace_picture)
        chosen = [("trace-picture", lambda: readme_screenshot.take_trace_picture(picture))]
    try:
        total = int(os.environ.get("GTEST_TOTAL_SHARDS", "1"))
        index = int(os.environ.get("GTEST_SHARD_INDEX", "0"))
    except ValueError:
        total = index = -1
    if total < 1 or not 0 <= index < total:
        print("e2e: GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX must be whole numbers with 0 <= index < total")
        return 2
    if not args.screenshot and not args.trace_picture:
        chosen = chosen[index::total]
    if args.list:
        for name, fn in chosen:
            print("%-24s %s" % (name, " ".join(fn.__doc__.split())))
        return 0
    for var in ("WINEPREFIX", "DISPLAY", "QUARN_RIG"):
        if not os.environ.get(var):
            print("e2e: %s is not set; run inside the rig: QUARN_BUILD=<build> rig/test -R e2e" % var)
            return 2
    signal.signal(signal.SIGTERM, lambda *a: (end_all(), sys.exit(143)))
    failed = []
    for name, fn in chosen:
        out = driver.begin_scenario(name)
        log("scenario %s" % name)
        t0 = time.monotonic()
        try:
            reset_registry()
            fn()
            log("  passed (%.1f s)" % (time.monotonic() - t0))
        except Exception as e:  # a failing scenario must not stop the others
            try:
                screenshot("failure")
            except Exception:
                pass
            detail = str(e) if isinstance(e, Failure) else traceback.format_exc()
            log("  FAILED: %s" % detail)
            log("  screenshots, simulator logs and readings: %s" % out)
            failed.append(name)
        finally:
            end_all()
    log("%d of %d scenarios passed%s" % (len(chosen) - len(failed), len(chosen),
                                         "; failed: " + ", ".join(failed) if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
