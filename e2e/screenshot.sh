#!/usr/bin/env bash
# Regenerates docs/screenshot.png: builds what is needed, lays out the rig (a fresh Wine prefix
# on Xvfb, the virtual cables), stores labels for a few rows of the default device as a user's
# renaming leaves them, runs the program on COM1 against the simulated controller with the
# default profile, saves the dialog once its tables are filled and closes it with Esc. With
# --trace, regenerates docs/trace.svg instead: quarn-read --watch --plot of the same device.
#   QUARN_BUILD=build-x e2e/screenshot.sh [OUT.png]          (default: docs/screenshot.png)
#   QUARN_BUILD=build-x e2e/screenshot.sh --trace [OUT.svg]  (default: docs/trace.svg)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$root/rig/lib.sh"
picture=(--screenshot)
default=$root/docs/screenshot.png
if [ "${1:-}" = --trace ]; then
    picture=(--trace-picture)
    default=$root/docs/trace.svg
    shift
fi
out=$(realpath -m "${1:-$default}")
rig_install
BUILD=$(rig_build_dir)
[ -f "$BUILD/CMakeCache.txt" ] || { cmake --preset mingw -B "$BUILD" >"$BUILD/configure.log" 2>&1 || {
    cat "$BUILD/configure.log"; exit 1; }; }
cmake --build "$BUILD" -j "$(nproc)" --target quarn quarn-read quarn-sim quarn-inspect quarn-portreg >"$BUILD/screenshot-build.log" 2>&1 ||
    { tail -30 "$BUILD/screenshot-build.log"; exit 1; }
rig_up "$BUILD"
mkdir -p "$(dirname "$out")"
set +e
python3 "$here/e2e.py" --build "$BUILD" --source "$root" "${picture[@]}" "$out"
status=$?
rig_down
exit $status
