#!/usr/bin/env bash
# Regenerates docs/screenshot.png: builds what is needed, lays out the rig (a fresh Wine prefix
# on Xvfb, the virtual cables), stores labels for a few rows of the default device as a user's
# renaming leaves them, runs the program on COM1 against the simulated controller with the
# default profile, saves the dialog once its tables are filled and closes it with Esc.
#   QUARN_BUILD=build-x e2e/screenshot.sh [OUT.png]     (default: docs/screenshot.png)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$root/rig/lib.sh"
out=$(realpath -m "${1:-$root/docs/screenshot.png}")
rig_install
BUILD=$(rig_build_dir)
[ -f "$BUILD/CMakeCache.txt" ] || { cmake --preset mingw -B "$BUILD" >"$BUILD/configure.log" 2>&1 || {
    cat "$BUILD/configure.log"; exit 1; }; }
cmake --build "$BUILD" -j "$(nproc)" --target quarn quarn-sim quarn-inspect quarn-portreg >"$BUILD/screenshot-build.log" 2>&1 ||
    { tail -30 "$BUILD/screenshot-build.log"; exit 1; }
rig_up "$BUILD"
mkdir -p "$(dirname "$out")"
set +e
python3 "$here/e2e.py" --build "$BUILD" --source "$root" --screenshot "$out"
status=$?
rig_down
exit $status
