#!/usr/bin/env python3
"""The Debian package as a user gets it: built by the release target, checked with lintian,
installed with apt-get on this machine, used, and removed again.

    package.py --build BUILD --source SOURCE

Needs root and a display (the rig's Xvfb under rig/test), and a machine where the package is not
installed and apt-get would add nothing but it (its dependencies are the rig's own packages);
otherwise it says why and is skipped. lintian must find no error (its warnings are printed), the
installed menu entry must pass desktop-file-validate, and the installed launcher must pass what
real_port.py and port_errors.py check of it. The package is purged at the end, and the set of
installed packages must then be the one before.
"""

import argparse
import fcntl
import hashlib
import os
import re
import signal
import subprocess
import sys

SKIP = 77
# Made before the install and removed after the purge, with the hash of the file list (and its
# sums) of the package installed: a package found with it whose list has that hash was installed by
# a run of this test that never came to its purge, not by the machine's owner (who may have
# installed a package of his own since a run left the marker behind).
MARKER = "/var/lib/quarn-test-installed"
INSTALLED_SUMS = "/var/lib/dpkg/info/quarn.md5sums"
LOCK = "/var/lock/quarn-test-package.lock"


def say(text):
    print(text, flush=True)


def sh(argv, log, check=True):
    with open(log, "ab") as out:
        out.write(("$ %s\n" % " ".join(argv)).encode())
        out.flush()
        rc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive")).returncode
    if check and rc != 0:
        raise SystemExit("failed (%d): %s, see %s" % (rc, " ".join(argv), log))
    return rc


def installed():
    return subprocess.run(["dpkg-query", "-W", "-f", "${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\\n"],
                          capture_output=True, text=True, check=True).stdout.splitlines()


def sums_hash(data):
    return hashlib.sha256(data).hexdigest()


def report(failures):
    for f in failures:
        say("FAIL: " + f)
    say("%d failures" % len(failures))
    return 1 if failures else 0


def main():
    # Ended from outside (with-rig's time limit), it still purges what it installed.
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    build, source = os.path.abspath(args.build), os.path.abspath(args.source)
    if os.geteuid() != 0:
        say("skipped: installing the package needs root")
        return SKIP
    if not os.environ.get("DISPLAY"):
        say("package: DISPLAY is not set; run inside the rig: QUARN_BUILD=<build> rig/test -R installed_package")
        return 2
    # The machine has one set of packages: a run from another checkout waits here until this one has
    # purged (CTest's resource lock holds only within one run).
    lock = open(LOCK, "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        say("waiting for installed_package of another checkout to end")
        fcntl.flock(lock, fcntl.LOCK_EX)
    if subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}", "quarn"], capture_output=True,
                      text=True).stdout.startswith("ii"):
        try:
            ours = open(MARKER).read().strip() == sums_hash(open(INSTALLED_SUMS, "rb").read())
        except OSError:
            ours = False
        if not ours:
            say("skipped: the package quarn is installed on this machine already, and would be removed")
            return SKIP
        # A run ended before its purge (a killed test, a machine shut down) left its own install.
        say("the package quarn is left from a run of this test that did not end; purging it first")
        if subprocess.run(["apt-get", "purge", "-y", "quarn"], stdin=subprocess.DEVNULL, capture_output=True,
                          env=dict(os.environ, DEBIAN_FRONTEND="noninteractive")).returncode != 0:
            say("package: the package quarn left by an earlier run could not be purged")
            return 1
        os.remove(MARKER)
    out = os.path.join(build, "e2e", "out", "installed_package")
    os.makedirs(out, exist_ok=True)
    log = os.path.join(out, "package.log")
    open(log, "w").close()
    version = re.search(r"project\(Quarn VERSION (\S+)", open(os.path.join(source, "CMakeLists.txt")).read()).group(1)
    deb = os.path.join(build, "dist", "quarn_%s_amd64.deb" % version)
    sh(["cmake", "--build", build, "--target", "release"], log)
    failures = []

    lint = subprocess.run(["lintian", deb], capture_output=True, text=True)
    for line in lint.stdout.splitlines():
        say("lintian: " + line)
    errors = [line for line in lint.stdout.splitlines() if line.startswith("E:")]
    if errors or lint.returncode not in (0, 1) or "E:" in lint.stderr:
        failures.append("lintian: %s %s" % (errors, lint.stderr.strip()))

    # apt-get would add nothing but the package: removing it leaves the machine as it was. A plan
    # that fails is the package's fault (a Depends that nothing satisfies); what lintian found
    # counts also when the rest is skipped.
    plan = subprocess.run(["apt-get", "install", "-s", "--no-install-recommends", deb], capture_output=True, text=True)
    adds = re.findall(r"^Inst (\S+)", plan.stdout, re.M)
    if plan.returncode != 0:
        failures.append("apt-get cannot install the package: %s" % (plan.stderr.strip() or plan.stdout.strip()))
        return report(failures)
    if adds != ["quarn"]:
        if failures:
            return report(failures)
        say("skipped: apt-get would install %s, not just quarn" % adds)
        return SKIP
    sums = subprocess.run(["dpkg-deb", "--info", deb, "md5sums"], capture_output=True)
    if sums.returncode != 0 or not sums.stdout:
        failures.append("the package holds no md5sums: %s" % sums.stderr.decode(errors="replace").strip())
        return report(failures)
    before = installed()
    try:
        with open(MARKER, "w") as marker:
            marker.write(sums_hash(sums.stdout) + "\n")
        sh(["apt-get", "install", "-y", "--no-install-recommends", deb], log)
        say("installed %s" % deb)
        if subprocess.run(["which", "quarn"], capture_output=True, text=True).stdout.strip() != "/usr/bin/quarn":
            failures.append("quarn is not /usr/bin/quarn on the PATH")
        with open("/usr/lib/quarn/quarn.exe", "rb") as a, open(os.path.join(build, "quarn.exe"), "rb") as b:
            if a.read() != b.read():
                failures.append("the installed quarn.exe is not the build's")
        valid = subprocess.run(["desktop-file-validate", "/usr/share/applications/quarn.desktop"],
                               capture_output=True, text=True)
        say("desktop-file-validate: %s" % (valid.stdout.strip() or "no remarks"))
        if valid.returncode != 0 or valid.stdout.strip():
            failures.append("desktop-file-validate: %s" % valid.stdout.strip())
        here = os.path.dirname(os.path.abspath(__file__))
        python = sys.executable
        errors = [python, os.path.join(here, "port_errors.py"), "--source", source, "--launcher", "/usr/bin/quarn"]
        for name, argv in (("port_errors", errors), ("port_errors_permissions", errors + ["--permissions"]),
                           ("real_port", [python, os.path.join(here, "real_port.py"), "--build", build,
                                          "--source", source, "--launcher", "/usr/bin/quarn"])):
            say("--- %s with the installed launcher" % name)
            if subprocess.run(argv, stdin=subprocess.DEVNULL).returncode != 0:
                failures.append("%s with the installed launcher failed" % name)
    finally:
        if sh(["apt-get", "purge", "-y", "quarn"], log, check=False) == 0 and os.path.exists(MARKER):
            os.remove(MARKER)
        after = installed()
        if after != before:
            failures.append("after the purge the installed packages differ: %s"
                            % sorted(set(before) ^ set(after)))
        for left in ("/usr/bin/quarn", "/usr/lib/quarn", "/usr/share/applications/quarn.desktop"):
            if os.path.lexists(left):
                failures.append("%s is left after the purge" % left)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
